// The tools the relay carries out itself: reading the clipboard after the person agreed,
// opening a link, downloading a ticketed file, and typing a saved secret from the vault.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "command/device_token.h"
#include "command/executor.h"
#include "command/own_tools.h"
#include "command/relay_state.h"
#include "orv/log.h"

namespace orv::computer {
namespace {

constexpr int kMaxNumberedNames = 9999;

std::string numbered_name(const std::string& name, int n) {
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
  }
  return fmt::format("{} ({})", name, n);
}

// Creates the file new (never replacing one); gives the open descriptor and the name used.
std::expected<std::pair<int, std::string>, std::string> create_download_file(const std::filesystem::path& dir,
                                                                              const std::string& name) {
  for (int n = 0; n <= kMaxNumberedNames; ++n) {
    std::string candidate = n == 0 ? name : numbered_name(name, n);
    int fd = ::open((dir / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, candidate};
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("no free file name"));
}

ToolOutput vault_fill_result(std::string text, unsigned fill, bool failed) {
  return ToolOutput{std::move(text), std::nullopt, Json{{"fill", fill}}, failed};
}

Json vault_type_request(const VaultFillArgs& args, const std::string& secret, std::optional<DeliveryMode> mode) {
  Json j = {{"element_token", args.element_token}, {"text", secret}};
  if (args.pid) j["pid"] = *args.pid;
  if (args.window_id) j["window_id"] = *args.window_id;
  if (mode) j["delivery_mode"] = *mode == DeliveryMode::Foreground ? "foreground" : "background";
  return j;
}

enum class Recording { No, Yes, Unknown };

Recording recording_state(RelayShared& shared, std::stop_token step) {
  auto answer = shared.engine->perform("get_recording_state", Json::object(), step);
  if (!answer) return Recording::Unknown;
  if (answer->structured && answer->structured->is_object()) {
    const Json* enabled = json_object_get(*answer->structured, "enabled");
    if (enabled != nullptr && enabled->is_boolean()) return enabled->get<bool>() ? Recording::Yes : Recording::No;
  }
  static const char* const kYes[3] = {"true", "yes", "on"};
  static const char* const kNo[3] = {"false", "no", "off"};
  if (recording_enabled(answer->text, kYes)) return Recording::Yes;
  if (recording_enabled(answer->text, kNo)) return Recording::No;
  return Recording::Unknown;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool recording_enabled(std::string_view text, const char* const (&words)[3]) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view kKey = "enabled";
  for (std::size_t at = lower.find(kKey); at != std::string::npos; at = lower.find(kKey, at + 1)) {
    std::size_t gap_start = at + kKey.size();
    for (std::size_t gap = 0; gap <= 4 && gap_start + gap <= lower.size(); ++gap) {
      if (gap > 0 && is_word_char(lower[gap_start + gap - 1])) break;
      std::string_view rest = std::string_view(lower).substr(gap_start + gap);
      for (const char* w : words) {
        std::string_view word(w);
        if (rest.substr(0, word.size()) == word && (rest.size() == word.size() || !is_word_char(rest[word.size()]))) {
          return true;
        }
      }
    }
  }
  return false;
}

StepOutcome clipboard_read(StepContext& ctx) {
  // The host's question ends with the step's token.
  auto answer = ctx.shared->host.ask_clipboard_read(ctx.step.get_token());
  if (ctx.stop.stop_requested()) return stopped_by_person();
  // A question cut short by the step's time is unanswered, whatever the host gave back for it
  // (a host answers Deny when the token ends its question): nobody refused anything.
  if (!answer || ctx.step.stop_requested()) {
    return StepFailed{
        "Nobody answered the question on the person's computer about reading the clipboard, so it wasn't read."};
  }
  if (*answer == ClipboardAnswer::Deny) {
    return StepFailed{"The person didn't allow reading the clipboard on this computer."};
  }
  return desktop_path(ctx);
}

StepOutcome open_url(StepContext& ctx) {
  if (!acting_pre_check(ctx)) return stopped_by_person();
  const auto& url = std::get<Url>(ctx.command.tool.payload);
  if (auto opened = ctx.shared->host.open_url(url.href()); !opened) return StepFailed{std::move(opened.error())};
  return text_output("Opened in the default browser.");
}

StepOutcome download_file(StepContext& ctx) {
  const auto& args = std::get<DownloadFileArgs>(ctx.command.tool.payload);
  RelayShared& shared = *ctx.shared;
  constexpr std::string_view kCannotSave = "The file couldn't be saved in Downloads.";

  StepOutcome outcome = StepFailed{std::string(kCannotSave)};
  bool saved = false;
  std::error_code ec;
  std::filesystem::create_directories(shared.downloads_dir, ec);
  if (ec) {
    log_warn(kRelayTarget, "computer-download-create error={}", ec.message());
  } else if (auto file = create_download_file(shared.downloads_dir, args.file_name); !file) {
    log_warn(kRelayTarget, "computer-download-create error={}", file.error());
  } else {
    auto [fd, name] = *file;
    auto written = shared.transport->download(args.url.href(), fd, shared.download_limit, ctx.step.get_token());
    if (written) {
      log_info(kRelayTarget, "computer-download-saved bytes={}", *written);
      outcome = ToolOutput{fmt::format("Saved {} to Downloads.", name), std::nullopt,
                           Json{{"fileName", name}, {"bytes", *written}}, false};
      saved = true;
    } else {
      log_warn(kRelayTarget, "computer-download-failed error={}", written.error());
      std::filesystem::remove(shared.downloads_dir / name, ec);
      outcome = StepFailed{"The file couldn't be downloaded (the link may have expired)."};
    }
  }
  // A file that was completely written stays and is reported as saved, even when a stop
  // arrived meanwhile: answering with a failure would leave a file the service doesn't know of.
  if (saved) return outcome;
  if (ctx.stop.stop_requested()) return stopped_by_person();
  if (ctx.step.stop_requested()) return StepFailed{std::string(kTookTooLong)};
  return outcome;
}

StepOutcome vault_fill(StepContext& ctx) {
  if (!acting_pre_check(ctx)) return stopped_by_person();
  RelayShared& shared = *ctx.shared;
  const auto& args = std::get<VaultFillArgs>(ctx.command.tool.payload);
  std::stop_token step = ctx.step.get_token();

  ToolOutput output = [&]() -> ToolOutput {
    if (recording_state(shared, step) != Recording::No) {
      return vault_fill_result("This computer is recording its actions, so nothing was typed.", 0, true);
    }
    std::string token = shared.tokens.current_or_last(step);
    auto response = shared.transport->send_json(RelayRequest{{AuthKind::Device, token}, std::chrono::seconds(20),
                                                             Json{{"ticket", args.ticket}}, step, Endpoint::Vault});
    const Json* value = response ? json_object_get(response->body, "value") : nullptr;
    if (!response || response->status < 200 || response->status > 299 || value == nullptr || !value->is_string()) {
      return vault_fill_result("The saved secret couldn't be fetched (it may have expired or already been used).", 0,
                               true);
    }
    // The secret lives only in these arguments; it reaches the engine and no log line.
    Json typing = vault_type_request(args, value->get<std::string>(), args.delivery_mode);
    auto typed = shared.engine->perform("type_text", typing, step);
    if (typed && typed->failed && args.delivery_mode != DeliveryMode::Foreground) {
      typing["delivery_mode"] = "foreground";
      typed = shared.engine->perform("type_text", typing, step);
    }
    if (!typed) return vault_fill_result("The secret couldn't be typed.", 0, true);
    if (typed->failed) return vault_fill_result("The field didn't accept typing.", 0, true);
    return vault_fill_result("Filled 1 field.", 1, false);
  }();
  log_info(kRelayTarget, "computer-vault-fill ok={}", !output.failed);
  if (ctx.stop.stop_requested()) return stopped_by_person();
  return output;
}

}  // namespace orv::computer
