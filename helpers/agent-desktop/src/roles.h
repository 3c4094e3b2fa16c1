// Accessibility roles and states in the words the service's safety rules read. Those rules were
// written for the Mac's accessibility names (AXButton, AXTextField, AXSecureTextField, ...), so
// every AT-SPI role is reported as the Mac name of the same kind of control. A field that hides
// what is typed is always AXSecureTextField, whatever else it claims to be: the rules refuse to
// type into it, and a secret must never pass as an ordinary text field. Pure: AT-SPI's constants
// only, no bus.
#pragma once

#include <atspi/atspi-constants.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_desktop {

struct RoleFacts {
  AtspiRole role = ATSPI_ROLE_UNKNOWN;
  std::string role_name;    // AT-SPI's own name of the role ("push button"), for roles not in the table
  bool multi_line = false;  // the MULTI_LINE state
  std::string input_type;   // a web field's input type ("password", "search", "email"), when given
  std::string xml_roles;    // the ARIA roles a web page gave it ("searchbox"), when given
};

struct AxRole {
  std::string role;                    // e.g. "AXTextField"
  std::optional<std::string> subrole;  // e.g. "AXSecureTextField", "AXSearchField"
};

[[nodiscard]] AxRole ax_role(const RoleFacts& facts);

// Whether a control of this role is something to act on (it gets a ref in a window's snapshot);
// actions and focusability make any node one.
[[nodiscard]] bool is_control_role(std::string_view ax_role);

// Whether the role is one that takes typed text (the AX text-entry roles).
[[nodiscard]] bool is_text_entry_role(std::string_view ax_role);

// A state's name as reported ("focused", "multi-line", ...); empty for states not reported.
[[nodiscard]] std::string_view state_name(AtspiStateType state);
// The state of that name; none for names this helper doesn't know.
[[nodiscard]] std::optional<AtspiStateType> state_from_name(std::string_view name);

// The states a node reports, in AT-SPI's order, with "disabled" added for a control that is
// neither enabled nor sensitive.
[[nodiscard]] std::vector<std::string> state_names(const std::vector<AtspiStateType>& states, bool control);

}  // namespace agent_desktop
