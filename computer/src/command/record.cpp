#include "command/record.h"

#include <array>

#include "command/tool_table.h"
#include "common/cli_json.h"
#include "orv/computer/markers.h"
#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv::computer {
namespace {

constexpr std::array<std::string_view, 9> kForbiddenArgs = {
    "urls", "session", "file_path", "image_path", "debug_image_out", "screenshot_out_file",
    "additional_arguments", "webkit_inspector_port", "creates_new_application_instance"};

constexpr std::size_t kMaxCommandUnits = 20000;
constexpr std::size_t kMaxCwdUnits = 1000;
constexpr std::int64_t kMaxTimeoutSeconds = 300;
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// 8 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_id_text(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An integer literal with no fraction or exponent (the JSON reader keeps those as floats)
// within [low, high]; low is at least 1, so no literal with a sign passes.
std::optional<std::uint64_t> plain_integer(const Json& value, std::uint64_t low, std::uint64_t high) {
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
  auto n = value.get<std::uint64_t>();
  if (n < low || n > high) return std::nullopt;
  return n;
}

bool only_keys(const Json& args, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (auto name : allowed) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

// A value a helper could read as a command-line option: it begins with "-" (after white
// space) and is more than the minus key itself.
bool reads_as_option(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  return trimmed.size() > 1 && trimmed.front() == '-';
}


std::optional<Url> parse_http_url(const Json* value) {
  auto url = Url::parse(json_to_cli_arg(value));
  if (!url || !is_http_scheme(*url)) return std::nullopt;
  return url;
}

}  // namespace

std::expected<Json, std::string> parse_key_args(Tool tool, const Json& args) {
  constexpr std::string_view kMessage = "A key name can't begin with \"-\".";
  // The floor and the guard read key names as text only, while the helper would press any
  // value as it prints (["q"] as q, 5 as 5): a key given as another kind is refused here.
  constexpr std::string_view kNotText = "A key name must be text.";
  // A helper gets its keys as C strings, cut at the first NUL: the rules must see all of it.
  constexpr std::string_view kNul = "A key name can't hold a NUL character.";
  auto not_text = [](const Json& key) { return !key.is_string() && !key.is_null(); };
  auto has_nul = [](const Json& key) {
    return key.is_string() && key.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  // Modifiers given beside the keys would reach a helper that reads them unjudged, or be
  // dropped by one that doesn't: they are written into the combination itself.
  if (json_object_get(args, "modifiers") != nullptr) {
    return std::unexpected(std::string(tool == Tool::PressKey ? "press_key takes its modifiers in key, such as cmd+shift+k."
                                                              : "hotkey takes its modifiers in keys, such as cmd, shift, k."));
  }
  if (tool == Tool::PressKey) {
    if (const Json* key = json_object_get(args, "key"); key && not_text(*key)) return std::unexpected(std::string(kNotText));
    if (const Json* key = json_object_get(args, "key"); key && has_nul(*key)) return std::unexpected(std::string(kNul));
    if (auto key = json_get_string(args, "key"); key && reads_as_option(*key)) return std::unexpected(std::string(kMessage));
  } else if (const Json* keys = json_object_get(args, "keys"); keys && !keys->is_array() && !keys->is_null()) {
    // The floor and the guard judge only a list of keys; a helper might press a text such as
    // "ctrl+cmd+q" given in its place.
    return std::unexpected(std::string("hotkey takes a list of key names."));
  } else if (keys && keys->is_array()) {
    for (const auto& key : *keys)
      if (not_text(key)) return std::unexpected(std::string(kNotText));
    for (const auto& key : *keys)
      if (has_nul(key)) return std::unexpected(std::string(kNul));
    for (const auto& key : *keys)
      if (key.is_string() && reads_as_option(key.get_ref<const std::string&>())) return std::unexpected(std::string(kMessage));
  }
  return args;
}

std::string_view tool_name(Tool tool) { return tool_spec(tool).name; }

std::optional<Tool> tool_from_name(std::string_view name) {
  if (const ToolSpec* plan = tool_spec(name)) return plan->tool;
  return std::nullopt;
}

std::expected<RelayCommand, CommandRejection> parse_relay_command(Json command, bool browser_page_allowed) {
  CommandRejection rejection;
  auto reject = [&](std::string message) {
    rejection.message = std::move(message);
    return std::unexpected(std::move(rejection));
  };
  if (!command.is_object()) return reject("Malformed command.");

  const Json* id = json_object_get(command, "id");
  if (id && id->is_string()) rejection.id = id->get<std::string>();
  if (const Json* claim = json_object_get(command, "claimGeneration"))
    rejection.claim_generation = plain_integer(*claim, 1, kMaxSafeInteger);

  if (!rejection.id || !is_id_text(*rejection.id)) return reject("Malformed command id.");

  const Json* tool_value = json_object_get(command, "tool");
  std::optional<Tool> tool;
  if (tool_value && tool_value->is_string()) tool = tool_from_name(tool_value->get_ref<const std::string&>());
  if (tool == Tool::BrowserPage && !browser_page_allowed) tool.reset();
  if (!tool) return reject("This version of the desktop app can't do " + json_to_cli_arg(tool_value) + ".");

  const Json* args = json_object_get(command, "args");
  if (args == nullptr || !args->is_object()) return reject("Malformed arguments.");

  const Json* deadline = json_object_get(command, "deadlineAt");
  std::optional<std::int64_t> deadline_ms;
  if (deadline && deadline->is_number()) deadline_ms = json_saturating_i64(*deadline);
  if (!deadline_ms) return reject("Malformed deadline.");

  if (json_object_get(command, "claimGeneration") && !rejection.claim_generation)
    return reject("Malformed claim generation.");

  std::optional<std::string> approved_target;
  if (const Json* approved = json_object_get(command, "approvedTarget"); approved && !approved->is_null()) {
    bool ok = approved->is_string() && approved->get_ref<const std::string&>().size() == 64;
    if (ok)
      for (char c : approved->get_ref<const std::string&>()) ok = ok && is_lower_hex(c);
    if (!ok) return reject("Malformed approval.");
    approved_target = approved->get<std::string>();
  }

  std::optional<CallOrigin> call_origin;
  if (const Json* origin = json_object_get(command, "callOrigin"); origin && !origin->is_null()) {
    if (!origin->is_string() || origin->get_ref<const std::string&>() != "phone") return reject("Malformed call origin.");
    call_origin = CallOrigin::Phone;
  }

  if (auto forbidden = find_forbidden_arg(*args)) return reject("This computer doesn't allow " + *forbidden + ".");

  const ToolSpec& plan = tool_spec(*tool);
  auto call = plan.parse_args != nullptr
                  ? plan.parse_args(*tool, *args)
                  : std::expected<ToolCall, std::string>(ToolCall{*tool, std::move(command["args"])});
  if (!call) return reject(call.error());

  return RelayCommand{*rejection.id,      std::move(*call),           *deadline_ms, rejection.claim_generation,
                      std::move(approved_target), call_origin};
}

std::optional<std::string> find_forbidden_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  // Object keys are kept in byte order, so the first hit is the lowest key.
  for (const auto& [key, value] : args.items())
    for (auto name : kForbiddenArgs)
      if (key == name) return key;
  return std::nullopt;
}

std::optional<std::string> read_string_arg(const Json& args, std::string_view key) {
  auto value = json_get_string(args, key);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

std::expected<std::optional<std::int64_t>, std::string> read_integer_arg(const Json& args, std::string_view key,
                                                                       std::string_view message) {
  const Json* value = json_object_get(args, key);
  if (value == nullptr) return std::optional<std::int64_t>();
  auto n = json_whole_number(*value);
  if (!n) return std::unexpected(std::string(message));
  return n;
}

bool is_element_token(std::string_view text) {
  if (text.size() < 11 || text[0] != 's' || text[9] != ':') return false;
  for (std::size_t i = 1; i < 9; ++i)
    if (!is_lower_hex(text[i])) return false;
  for (std::size_t i = 10; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool is_http_scheme(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

std::expected<OpenAppArgs, std::string> parse_open_app_args(const Json& args) {
  const std::string message = "open_app takes an app name or bundle id.";
  if (!only_keys(args, {"name", "bundle_id"})) return std::unexpected(message);
  OpenAppArgs parsed{read_string_arg(args, "name"), read_string_arg(args, "bundle_id")};
  if (!parsed.name && !parsed.bundle_id) return std::unexpected(message);
  // The desktop helpers take the app on their command line; an option there must not come
  // from the service.
  if ((parsed.name && reads_as_option(*parsed.name)) || (parsed.bundle_id && reads_as_option(*parsed.bundle_id)))
    return std::unexpected("An app name or bundle id can't begin with \"-\".");
  return parsed;
}

std::expected<Url, std::string> parse_open_url_args(const Json& args) {
  auto url = parse_http_url(json_object_get(args, "url"));
  if (!url) return std::unexpected("Only http and https links can be opened.");
  return std::move(*url);
}

std::expected<RunCommandArgs, std::string> parse_run_command_args(const Json& args) {
  if (!only_keys(args, {"command", "cwd", "timeout_seconds"}))
    return std::unexpected("run_command takes command, cwd and timeout_seconds.");
  RunCommandArgs parsed;
  auto command = json_get_string(args, "command");
  if (!command || is_blank(*command) || utf16_length(*command) > kMaxCommandUnits)
    return std::unexpected("run_command needs a command (up to " + std::to_string(kMaxCommandUnits) + " characters).");
  // The shell gets the command as a C string, cut at the first NUL: the floor must judge all
  // that runs, so a NUL is refused before it.
  if (command->find('\0') != std::string::npos) return std::unexpected("A command can't hold a NUL character.");
  parsed.command = std::move(*command);
  if (const Json* cwd = json_object_get(args, "cwd")) {
    if (!cwd->is_string() || utf16_length(cwd->get_ref<const std::string&>()) > kMaxCwdUnits ||
        cwd->get_ref<const std::string&>().find('\0') != std::string::npos)
      return std::unexpected("Malformed cwd.");
    parsed.cwd = cwd->get<std::string>();
  }
  if (const Json* timeout = json_object_get(args, "timeout_seconds")) {
    auto seconds = json_whole_number(*timeout);
    if (!seconds || *seconds < 1 || *seconds > kMaxTimeoutSeconds)
      return std::unexpected("timeout_seconds is 1-" + std::to_string(kMaxTimeoutSeconds) + ".");
    parsed.timeout_seconds = static_cast<std::uint16_t>(*seconds);
  }
  return parsed;
}

std::expected<VaultFillArgs, std::string> parse_vault_fill_args(const Json& args) {
  if (!only_keys(args, {"ticket", "element_token", "pid", "window_id", "delivery_mode"}))
    return std::unexpected("vault_fill takes a ticket and where to type only.");
  VaultFillArgs parsed;
  auto ticket = json_get_string(args, "ticket");
  if (!ticket || !is_vault_ticket(*ticket)) return std::unexpected("Malformed vault ticket.");
  parsed.ticket = std::move(*ticket);
  auto token = json_get_string(args, "element_token");
  if (!token || !is_element_token(*token)) return std::unexpected("vault_fill needs an element_token.");
  parsed.element_token = std::move(*token);
  auto pid = read_integer_arg(args, "pid", "Malformed pid.");
  if (!pid) return std::unexpected(pid.error());
  parsed.pid = *pid;
  auto window_id = read_integer_arg(args, "window_id", "Malformed window_id.");
  if (!window_id) return std::unexpected(window_id.error());
  parsed.window_id = *window_id;
  if (const Json* mode = json_object_get(args, "delivery_mode")) {
    std::string_view text = mode->is_string() ? std::string_view(mode->get_ref<const std::string&>()) : "";
    if (text == "background") {
      parsed.delivery_mode = DeliveryMode::Background;
    } else if (text == "foreground") {
      parsed.delivery_mode = DeliveryMode::Foreground;
    } else {
      return std::unexpected("Malformed delivery_mode.");
    }
  }
  return parsed;
}

std::expected<DownloadFileArgs, std::string> parse_download_file_args(const Json& args) {
  if (!only_keys(args, {"url", "file_name"})) return std::unexpected("download_file takes url and file_name.");
  auto name = json_get_string(args, "file_name");
  bool plain = name && !name->empty() && utf16_length(*name) <= 200 && name->front() != '.' &&
               name->find_first_of(std::string_view("\0\"*/:<>?\\|", 10)) == std::string::npos;
  if (!plain) return std::unexpected("download_file needs a plain file name.");

  const std::string link_message = "download_file only fetches a ticketed Orvanta file link.";
  auto url = Url::parse(json_to_cli_arg(json_object_get(args, "url")));
  if (!url) return std::unexpected(link_message);
  bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && url->host() == "localhost");
  if (!scheme_ok || url->path() != "/api/computer/file") return std::unexpected(link_message);
  bool ticketed = false;
  for (const auto& [key, value] : url->query_pairs()) {
    if (key != "t") continue;
    ticketed = is_vault_ticket(value);
    break;
  }
  if (!ticketed) return std::unexpected(link_message);
  return DownloadFileArgs{std::move(*url), std::move(*name)};
}

std::expected<VoiceAttestArgs, std::string> parse_voice_attest_args(const Json& args) {
  auto id = json_get_string(args, "request_id");
  if (args.size() != 1 || !id || !is_id_text(*id)) return std::unexpected("voice_attest_for_phone takes request_id only.");
  return VoiceAttestArgs{std::move(*id)};
}

std::expected<Json, std::string> parse_browser_page_args(const Json& args) {
  if (!only_keys(args, {"op", "view", "action", "target", "text", "url", "direction", "amount", "tab"}))
    return std::unexpected("browser_page takes op, view, action, target, text, url, direction, amount and tab.");
  auto op = json_get_string(args, "op");
  if (!op || (*op != "read" && *op != "act")) return std::unexpected("browser_page needs op read or act.");
  auto one_of = [](const Json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_string()) return false;
    for (auto name : names)
      if (value.get_ref<const std::string&>() == name) return true;
    return false;
  };
  if (const Json* view = json_object_get(args, "view"); view && !one_of(*view, {"snapshot", "screenshot", "tabs"}))
    return std::unexpected("browser_page reads a snapshot, a screenshot or the tabs.");
  if (const Json* action = json_object_get(args, "action");
      action && !one_of(*action, {"click", "fill", "type", "press", "select", "scroll", "back", "forward", "reload",
                                  "navigate", "tab_new", "tab_close", "tab_switch"}))
    return std::unexpected("Unknown page action.");
  for (std::string_view key : {"target", "text", "direction", "tab"}) {
    const Json* value = json_object_get(args, key);
    // The browser helper takes these on its command line, cut at a NUL.
    if (value && (!value->is_string() || value->get_ref<const std::string&>().find('\0') != std::string::npos))
      return std::unexpected("Malformed " + std::string(key) + ".");
  }
  if (const Json* amount = json_object_get(args, "amount"); amount && !plain_integer(*amount, 1, 10000))
    return std::unexpected("Malformed amount.");
  if (const Json* url = json_object_get(args, "url"); url && (!url->is_string() || !parse_http_url(url)))
    return std::unexpected("Only http and https links can be opened.");
  return args;
}

}  // namespace orv::computer
