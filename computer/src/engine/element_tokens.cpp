#include "engine/element_tokens.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/engine_text.h"

namespace orv::computer::engine {
namespace {

// A text as a floating-point number: trimmed; empty gives 0; unreadable gives NaN.
double text_number(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return std::nan("");
  double value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nan("");
  return value;
}

std::optional<Json> optional_value(const Json& object, std::string_view key) {
  const Json* v = json_object_get(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

double json_number_arg(const Json* v) {
  if (v == nullptr) return std::nan("");
  if (v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return text_number(v->get_ref<const std::string&>());
  return std::nan("");
}

ReadTokens begin_window_read(AgentDesktopState& state) {
  state.read_counter += 1;  // unsigned: wraps from 4294967295 to 0
  return ReadTokens{state.read_counter, {}};
}

std::string lookup_element_token(ReadTokens& read, const std::string& ref, TokenStore& store) {
  if (auto it = read.tokens.find(ref); it != read.tokens.end()) return it->second;
  std::string token = fmt::format("s{:08x}:{}", read.read_id, read.tokens.size() + 1);
  read.tokens.emplace(ref, token);
  auto [it, inserted] = store.refs.insert_or_assign(token, ref);
  (void)it;
  if (inserted) store.order.push_back(token);
  if (store.refs.size() > kTokenStoreLimit) {
    store.refs.erase(store.order.front());
    store.order.pop_front();
  }
  return token;
}

std::optional<std::string> resolve_token(EngineState& state, const Json* token) {
  std::lock_guard lock(state.mutex);
  const auto& refs = state.state.token_store.refs;
  auto it = refs.find(json_to_cli_arg(token));
  if (it == refs.end()) return std::nullopt;
  return it->second;
}

ToolOutput stale_token_message() { return error_output(std::string(kStaleTokenText)); }

Json trailing_number(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == text.size()) return nullptr;
  std::uint64_t value = 0;
  auto r = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (r.ec != std::errc()) return nullptr;  // does not fit in 64 bits
  return value;
}

ScreenPoint parse_window_ref(EngineState& state, const Json& args) {
  WindowFrame frame;
  {
    std::lock_guard lock(state.mutex);
    const auto& frames = state.state.window_frames;
    std::string key = "screen";
    if (const Json* id = json_object_get(args, "window_id")) key = "w-" + json_to_cli_arg(id);
    auto it = frames.find(key);
    if (it == frames.end()) it = frames.find("screen");
    if (it != frames.end()) frame = it->second;
  }
  auto map = [](double origin, double value, double scale) { return std::floor(origin + value * scale + 0.5); };
  return ScreenPoint{map(frame.origin_x, json_number_arg(json_object_get(args, "x")), frame.scale),
                     map(frame.origin_y, json_number_arg(json_object_get(args, "y")), frame.scale)};
}

std::optional<Rect> parse_bounds(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  Rect r;
  double* fields[] = {&r.x, &r.y, &r.width, &r.height};
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Json* v = json_object_get(*value, keys[i]);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    *fields[i] = v->get<double>();
  }
  return r;
}

std::vector<WindowInfo> parse_window_list(const Json& data) {
  std::vector<WindowInfo> out;
  if (!data.is_array()) return out;
  for (const Json& item : data) {
    WindowInfo w;
    w.id = json_to_cli_arg(json_object_get(item, "id"));
    if (item.is_object()) {
      w.pid = optional_value(item, "pid");
      w.app_name = optional_value(item, "app_name");
      w.title = optional_value(item, "title");
      const Json* visible = json_object_get(item, "visible");
      w.visible = visible != nullptr && *visible == Json(true);
      w.is_focused = json_truthy(json_object_get(item, "is_focused"));
      w.bounds = parse_bounds(json_object_get(item, "bounds"));
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> delivery_mode_args(const Json& args) {
  const Json* mode = json_object_get(args, "delivery_mode");
  if (mode != nullptr && *mode == Json("foreground")) return {"--headed"};
  return {};
}

std::vector<std::string> build_press_args(std::string_view combination, const PressTarget& target) {
  std::string combo(combination);
  switch (target.kind) {
    case PressTarget::Kind::App: return {"press", combo, "--force", "--app", target.value};
    case PressTarget::Kind::Window: return {"press", combo, "--force", "--window-id", target.value};
    case PressTarget::Kind::None: break;
  }
  return {"--headed", "press", combo, "--force"};
}

std::vector<std::string> to_owned_args(std::initializer_list<std::string_view> args) {
  return std::vector<std::string>(args.begin(), args.end());
}

}  // namespace orv::computer::engine
