// get_window_state: one window's controls with element tokens, its tree as text, its picture.
#include "engine/window_state.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/desktop_focus.h"
#include "engine/desktop_listings.h"
#include "engine/engine_text.h"
#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {
namespace {

// Caps on the listed elements and on the characters of the tree text.
constexpr std::size_t kMaxElements = 600;
constexpr std::size_t kTreeTextChars = 40000;

// A missing or null value becomes empty, so it adds nothing to the search text.
std::string text_or_empty(const Json* v) { return v == nullptr || v->is_null() ? std::string() : json_to_cli_arg(v); }

// How many of n kept nodes the list holds.
std::size_t element_count(const Json& args, std::size_t n) {
  double v = json_number_arg(json_object_get(args, "max_elements"));
  // A max_elements of 0 or NaN means the default of 600; larger values are capped at 600.
  double limit = (v == 0 || std::isnan(v)) ? double(kMaxElements) : std::min(v, double(kMaxElements));
  // A non-negative limit keeps the first entries, its fraction cut off; for example, 2.7 keeps 2.
  if (limit >= 0) return std::min(static_cast<std::size_t>(std::trunc(limit)), n);
  double drop = std::trunc(-limit);
  // A negative limit drops that many from the end: -3 of 10 keeps 7, and -12 of 10 keeps 0.
  return drop >= double(n) ? 0 : n - static_cast<std::size_t>(drop);
}

Json element_of(const Json& node, std::size_t index, std::string token) {
  Json e = Json::object();
  // The index is the position in the filtered, trimmed list, not in the tree.
  e["element_index"] = index;
  e["element_token"] = std::move(token);
  if (const Json* role = json_object_get(node, "role")) e["role"] = *role;
  const Json* name = json_object_get(node, "name");
  const Json* description = json_object_get(node, "description");
  // The label is the name, else the description, else the empty string.
  if (name != nullptr && !name->is_null()) {
    e["label"] = json_to_cli_arg(name);
  } else if (description != nullptr && !description->is_null()) {
    e["label"] = json_to_cli_arg(description);
  } else {
    e["label"] = "";
  }
  if (const Json* value = json_object_get(node, "value")) e["value"] = *value;
  const Json* actions = json_object_get(node, "available_actions");
  // Missing actions become an empty array.
  e["actions"] = actions != nullptr ? *actions : Json::array();
  const Json* states = json_object_get(node, "states");
  if (states != nullptr && states->is_array()) {
    for (const Json& s : *states) {
      // "enabled" is set only when a "disabled" state is found; otherwise the key is absent.
      if (s == Json("disabled")) {
        e["enabled"] = false;
        break;
      }
    }
  }
  return e;
}

}  // namespace

ToolOutput get_window_state(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  const Json* window_id = json_object_get(args, "window_id");
  // The helper's window reference is "w-" followed by the argument's CLI text. The same string is
  // matched against the window list further down.
  std::string reference = "w-" + json_to_cli_arg(window_id);
  Envelope reply = engine.run_desktop_command({"snapshot", "--window-id", reference, "--session", "orvanta"}, cancel);
  if (!envelope_succeeded(reply)) return failed_reply(reply);

  const Json& data = reply.data;
  const Json* tree = json_object_get(data, "tree");
  // A null tree counts as none, which gives no elements and no lines.
  if (tree != nullptr && tree->is_null()) tree = nullptr;
  const Json* query_arg = json_object_get(args, "query");
  // The query is lowercased once and matched against the lowercased "name value" of each node.
  std::string query = query_arg != nullptr && query_arg->is_string() ? unicode_lower(query_arg->get<std::string>()) : "";

  Json elements = Json::array();
  std::string text;
  std::uint32_t read_id = 0;
  {
    // The state mutex is held across the whole read, so the read from begin_window_read, the
    // element list and the tree text all belong to one read.
    std::lock_guard lock(engine.state().mutex);
    AgentDesktopState& state = engine.state().state;
    ReadTokens read = begin_window_read(state);
    read_id = read.read_id;

    std::vector<const Json*> nodes;
    collect_ref_nodes(tree, nodes);
    if (!query.empty()) {
      std::erase_if(nodes, [&](const Json* node) {
        std::string haystack = unicode_lower(fmt::format("{} {}", text_or_empty(json_object_get(*node, "name")),
                                                         text_or_empty(json_object_get(*node, "value"))));
        return haystack.find(query) == std::string::npos;
      });
    }
    // This can only shrink the list, because element_count never exceeds its size argument.
    nodes.resize(element_count(args, nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // The ref_id is a non-empty string here, because collect_ref_nodes kept only such nodes.
      const std::string& ref = json_object_get(*nodes[i], "ref_id")->get_ref<const std::string&>();
      elements.push_back(element_of(*nodes[i], i, lookup_element_token(read, ref, state.token_store)));
    }

    std::vector<std::string> lines;
    std::size_t room = kTreeTextChars;
    // The tree has its own room budget. truncate_chars then also caps the joined text, line breaks
    // included.
    if (tree != nullptr) render_tree_node(*tree, state.token_store, read, 0, lines, room);
    text = truncate_chars(fmt::format("{}", fmt::join(lines, "\n")), kTreeTextChars);
  }

  Json structured = Json::object();
  if (const Json* app = json_object_get(data, "app")) structured["app_name"] = *app;
  if (const Json* window = json_object_get(data, "window")) {
    if (const Json* title = json_object_get(*window, "title")) structured["window_title"] = *title;
  }
  if (const Json* pid = json_object_get(args, "pid")) structured["pid"] = *pid;
  if (window_id != nullptr) structured["window_id"] = *window_id;
  // The snapshot id is "s" plus the read id; for example, read 7 gives "s7".
  structured["snapshot_id"] = fmt::format("s{}", read_id);
  structured["elements"] = std::move(elements);

  const Json* include = json_object_get(args, "include_screenshot");
  // Only an explicit false skips the picture; a missing key or any other value takes one.
  if (include != nullptr && *include == Json(false)) {
    ToolOutput out = text_output(std::move(text));
    out.structured = std::move(structured);
    return out;
  }

  std::optional<std::string> app_name;
  if (const Json* app = json_object_get(data, "app"); app != nullptr && app->is_string()) app_name = app->get<std::string>();
  // The windows are listed by app name to find this window's bounds for the screenshot.
  auto windows = list_windows(engine, WindowAppHint::by_name(app_name), cancel);
  std::string reason;
  if (!windows) {
    reason = fmt::format("the Mac's window list didn't answer ({})", error_message_or_default(windows.error().error));
  } else {
    const WindowInfo* target = nullptr;
    for (const auto& w : *windows) {
      if (w.id == reference) {
        target = &w;
        break;
      }
    }
    if (target == nullptr || !target->bounds) {
      reason = "this window wasn't in the Mac's window list";
    } else {
      double largest = json_number_arg(json_object_get(args, "max_image_dimension"));
      // A max_image_dimension of 0 or NaN means the default largest side.
      if (largest == 0 || std::isnan(largest)) largest = kLargestPictureSide;
      auto picture = capture_screenshot(engine, {"--window-id", reference}, reference, *target->bounds, largest, cancel);
      if (picture) {
        ToolOutput out = text_output(std::move(text));
        out.image = std::move(picture);
        out.structured = std::move(structured);
        return out;
      }
      reason = "the screenshot couldn't be taken";
    }
  }
  // Without a picture the controls are still returned, flagged as having no screenshot, with the
  // reason added to the text.
  structured["screenshot_unavailable"] = true;
  ToolOutput out = text_output(fmt::format(
      "{}\n\n(No picture this time: {}. The controls above are current; read the window again for a picture.)", text,
      reason));
  out.structured = std::move(structured);
  return out;
}

}  // namespace orv::computer::engine
