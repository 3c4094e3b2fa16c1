// A window's accessibility tree as the agent reads it (indented text lines with element
// tokens), and the description of the focused control with its fingerprint.
//
// Thread-safety: render_tree_node mints tokens, so the caller holds the engine's state mutex
// (one window read at a time). The other functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/element_tokens.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::size_t kTreeIndentLevels = 12;
inline constexpr std::size_t kTreeValueChars = 200;

// Every node with a non-empty string "ref_id", in document order (pre-order, depth first).
void collect_ref_nodes(const Json* node, std::vector<const Json*>& out);

// One line per node with a name, a value or a reference:
//   <2 blanks per depth, at most 12 levels>- <role>[ "<name>"][ [<token>]][: <value>]
// Nodes without any of the three add no line and do not indent their children. Lines stop once
// room (characters, a line break each included) is used up: no token is minted for a line that
// would not be shown, so a read never pushes its own shown tokens out of the store.
void render_tree_node(const Json& node, TokenStore& store, ReadTokens& read, std::size_t depth,
                      std::vector<std::string>& lines, std::size_t& room);

// What a focus read knows about the focused control and its window.
struct FocusedElement {
  std::string window_id;  // the helper's window id as text
  std::string app_name;
  std::string window_title;
  std::string role;
  std::string name;
  std::string description;
  std::string ref_id;  // the helper's reference of the field ("" when none); not fingerprinted
  std::vector<std::string> states;
  std::optional<std::string> bundle_id;
  std::optional<Json> pid;
  std::optional<Json> field_type;
  std::optional<Json> native_id;
  std::optional<Json> bounds;
};

// {"focused": {role, name, description, field_type, native_id, bounds, states},
//  "window": {window_id, pid, app_name, bundle_id, title}}
[[nodiscard]] Json fingerprint_source(const FocusedElement& element);

// The source object plus "fingerprint": the compact JSON text of the source itself.
[[nodiscard]] Json window_fingerprint(const FocusedElement& element);

}  // namespace orv::computer::engine
