/*
 * Walks a window's accessibility tree JSON to gather the nodes that carry references and to render
 * the tree as indented text lines. Shown references get element tokens minted through
 * lookup_element_token. It also builds the focused-element fingerprint. render_tree_node recurses
 * depth first and shares a room budget with its caller, so output stops once the character limit
 * is used up.
 */
#include "engine/tree_text.h"

#include <algorithm>

#include "engine/engine_text.h"
#include "orv/text.h"

namespace orv::computer::engine {
namespace {

const std::string* nonempty_string(const Json& node, std::string_view key) {
  const Json* v = json_object_get(node, key);
  // Missing, non-string and empty values all count as absent.
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

// An empty optional becomes JSON null, so the key is still present in the fingerprint.
Json optional_json(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

}  // namespace

void collect_ref_nodes(const Json* node, std::vector<const Json*>& out) {
  if (node == nullptr || !node->is_object()) return;
  // A node is added before its children, giving pre-order.
  if (nonempty_string(*node, "ref_id") != nullptr) out.push_back(node);
  if (const Json* children = json_object_get(*node, "children"); children != nullptr && children->is_array()) {
    for (const Json& child : *children) collect_ref_nodes(&child, out);
  }
}

void render_tree_node(const Json& node, TokenStore& store, ReadTokens& read, std::size_t depth,
                      std::vector<std::string>& lines, std::size_t& room) {
  // Checking room before reading the node means nothing after the limit mints a token.
  if (!node.is_object() || room == 0) return;
  const std::string* name = nonempty_string(node, "name");
  const std::string* ref = nonempty_string(node, "ref_id");
  const Json* value = json_object_get(node, "value");
  std::size_t child_depth = depth;
  if (name != nullptr || ref != nullptr || value != nullptr) {
    const Json* role = json_object_get(node, "role");
    // The indent is capped at 12 levels (24 spaces); deeper nodes share that indent.
    std::string line(std::min(depth, kTreeIndentLevels) * 2, ' ');
    line += "- ";
    // A missing or null role shows as "element".
    line += role == nullptr || role->is_null() ? std::string("element") : json_to_cli_arg(role);
    if (name != nullptr) line += " \"" + *name + "\"";
    if (ref != nullptr) {
      line += " [";
      line += lookup_element_token(read, *ref, store);
      line += ']';
    }
    // An empty string value is left out; any other value is cut to kTreeValueChars characters.
    bool empty_text = value != nullptr && value->is_string() && value->get_ref<const std::string&>().empty();
    if (value != nullptr && !empty_text) {
      line += ": ";
      line += truncate_chars(json_to_cli_arg(value), kTreeValueChars);
    }
    // Each line costs its length plus one line break. min keeps room from wrapping below zero:
    // with room 10 and a 15-character line, room becomes 0 and that line is still kept.
    room -= std::min(room, line.size() + 1);
    lines.push_back(std::move(line));
    // Only a node that adds a line indents its children; any other node passes its own depth down.
    child_depth = depth + 1;
  }
  if (const Json* children = json_object_get(node, "children"); children != nullptr && children->is_array()) {
    for (const Json& child : *children) {
      if (room == 0) break;
      render_tree_node(child, store, read, child_depth, lines, room);
    }
  }
}

Json fingerprint_source(const FocusedElement& e) {
  Json states = Json::array();
  for (const auto& s : e.states) states.push_back(s);
  Json focused = {{"role", e.role},
                  {"name", e.name},
                  {"description", e.description},
                  {"field_type", optional_json(e.field_type)},
                  {"native_id", optional_json(e.native_id)},
                  {"bounds", optional_json(e.bounds)},
                  {"states", std::move(states)}};
  Json window = {{"window_id", trailing_number(e.window_id)},
                 {"pid", optional_json(e.pid)},
                 {"app_name", e.app_name},
                 {"bundle_id", e.bundle_id ? Json(*e.bundle_id) : Json(nullptr)},
                 {"title", e.window_title}};
  return Json{{"focused", std::move(focused)}, {"window", std::move(window)}};
}

Json window_fingerprint(const FocusedElement& element) {
  Json source = fingerprint_source(element);
  // The text is taken before "fingerprint" is added, so it covers only the source object.
  std::string text = to_compact(source);
  source["fingerprint"] = std::move(text);
  return source;
}

}  // namespace orv::computer::engine
