// One accessibility node as AT-SPI describes it (role, states, interfaces, attributes, actions,
// value) and as the helper reports it (NodeInfo, in the AX words of roles.h). The bus reader
// fills NodeFacts; the words are made here, once.
#pragma once

#include <atspi/atspi-constants.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "desktop_api.h"
#include "roles.h"

namespace agent_desktop {

inline constexpr int kMaxActions = 16;
inline constexpr int kMaxTextChars = 2000;
inline constexpr int kMaxChildren = 10000;
// What one node's texts may take; a program may give a control a name of any length.
inline constexpr std::size_t kMaxNameBytes = 2000;
inline constexpr std::size_t kMaxActionBytes = 200;
// All of a tree's texts together, well inside what the engine reads of a reply.
inline constexpr std::size_t kMaxTreeTextBytes = 6 * 1024 * 1024;

// The AT-SPI interfaces that matter here.
enum Interface : std::uint32_t {
  kHasAction = 1,
  kHasComponent = 2,
  kHasEditableText = 4,
  kHasText = 8,
  kHasValue = 16,
};
[[nodiscard]] std::uint32_t interface_flag(std::string_view dbus_name);

struct NodeFacts {
  AtspiRole role = ATSPI_ROLE_UNKNOWN;
  std::string name;
  std::string description;
  std::vector<AtspiStateType> states;  // sorted
  std::uint32_t interfaces = 0;
  std::string input_type;  // text roles: a web field's input type
  std::string xml_roles;   // text roles: the ARIA roles a page gave it
  std::vector<std::string> actions;
  Json value;  // null when the control shows none
};

[[nodiscard]] bool has(const std::vector<AtspiStateType>& states, AtspiStateType s);
// The states of AT-SPI's 64-bit state word, sorted.
[[nodiscard]] std::vector<AtspiStateType> states_of_bits(std::uint64_t bits);
[[nodiscard]] bool is_window_role(AtspiRole r);
// Roles whose attributes say what kind of field they are (and whose text is their value).
[[nodiscard]] bool is_text_role(AtspiRole r);
// Takes a text role's input type and ARIA roles from its attributes.
void take_attributes(NodeFacts& facts, const std::map<std::string, std::string>& attributes);

[[nodiscard]] AxRole ax_role_of(const NodeFacts& facts);

// Where a node's value comes from once its role, states and attributes are known. What a secret
// field holds is never read.
enum class ValueSource { None, Text, Checked, Number };
[[nodiscard]] ValueSource value_source(const NodeFacts& facts);

// The node in the helper's words (everything but identity, place and bounds).
[[nodiscard]] NodeInfo node_info(NodeFacts facts);

// Cuts a text to at most max bytes, at a character boundary.
[[nodiscard]] std::string cut(std::string s, std::size_t max);

}  // namespace agent_desktop
