/*
 * Turns what the AT-SPI reader gathered about a node into NodeInfo. ax_role_of passes the role,
 * the multi-line state, the input type and the ARIA roles to ax_role. value_source picks where the
 * value comes from, and node_info combines both with the node's interfaces and states. State lists
 * stay sorted, as states_of_bits builds them, because has() searches them by bisection.
 */
#include "glib/atspi_node.h"

#include <atspi/atspi.h>

#include <algorithm>

namespace agent_desktop {
namespace {

bool is_toggle_role(AtspiRole r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_RADIO_BUTTON ||
         r == ATSPI_ROLE_CHECK_MENU_ITEM || r == ATSPI_ROLE_RADIO_MENU_ITEM;
}

}  // namespace

// Steps back over UTF-8 continuation bytes, so "abé" cut to 3 bytes gives "ab".
std::string cut(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// Matches exact names only; any other interface gives 0, so OR-ing the flags of a whole list
// ignores it.
std::uint32_t interface_flag(std::string_view dbus_name) {
  if (dbus_name == "org.a11y.atspi.Action") return kHasAction;
  if (dbus_name == "org.a11y.atspi.Component") return kHasComponent;
  if (dbus_name == "org.a11y.atspi.EditableText") return kHasEditableText;
  if (dbus_name == "org.a11y.atspi.Text") return kHasText;
  if (dbus_name == "org.a11y.atspi.Value") return kHasValue;
  return 0;
}

// Needs the states sorted in ascending order; an unsorted list can miss a state it holds.
bool has(const std::vector<AtspiStateType>& states, AtspiStateType s) {
  return std::binary_search(states.begin(), states.end(), s);
}

// Walks the bits from low to high, so the list comes out sorted. Bits at or past
// ATSPI_STATE_LAST_DEFINED are dropped. Bits 0b1010 give states 1 and 3.
std::vector<AtspiStateType> states_of_bits(std::uint64_t bits) {
  std::vector<AtspiStateType> out;
  for (int i = 0; i < 64 && i < ATSPI_STATE_LAST_DEFINED; ++i)
    if ((bits >> i) & 1U) out.push_back(static_cast<AtspiStateType>(i));
  return out;
}

bool is_window_role(AtspiRole r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT ||
         r == ATSPI_ROLE_FILE_CHOOSER;
}

bool is_text_role(AtspiRole r) {
  return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_PASSWORD_TEXT ||
         r == ATSPI_ROLE_AUTOCOMPLETE || r == ATSPI_ROLE_EDITBAR || r == ATSPI_ROLE_SPIN_BUTTON ||
         r == ATSPI_ROLE_TERMINAL || r == ATSPI_ROLE_DOCUMENT_TEXT;
}

void take_attributes(NodeFacts& facts, const std::map<std::string, std::string>& attributes) {
  // text-input-type is looked at first, and input_type is only filled while it is empty, so it
  // wins over input-type and over any type already set.
  for (const char* key : {"text-input-type", "input-type"})
    if (auto it = attributes.find(key); it != attributes.end() && facts.input_type.empty())
      facts.input_type = cut(it->second, kMaxActionBytes);
  if (auto it = attributes.find("xml-roles"); it != attributes.end()) facts.xml_roles = cut(it->second, kMaxActionBytes);
}

AxRole ax_role_of(const NodeFacts& facts) {
  RoleFacts r;
  r.role = facts.role;
  r.multi_line = has(facts.states, ATSPI_STATE_MULTI_LINE);
  r.input_type = facts.input_type;
  r.xml_roles = facts.xml_roles;
  // The role name comes back as an allocated copy and is freed once it has been copied.
  if (gchar* name = atspi_role_get_name(facts.role)) {
    r.role_name = name;
    g_free(name);
  }
  return ax_role(r);
}

ValueSource value_source(const NodeFacts& facts) {
  // Checked first, so a password field never takes the text path even though it has a text role.
  if (ax_role_of(facts).role == "AXSecureTextField") return ValueSource::None;
  // A text role or an editable combo box shows its text, but only with the Text interface. A
  // toggle shows its checked state. Anything else shows a number, but only with the Value
  // interface.
  if (is_text_role(facts.role) || (facts.role == ATSPI_ROLE_COMBO_BOX && has(facts.states, ATSPI_STATE_EDITABLE)))
    return (facts.interfaces & kHasText) != 0 ? ValueSource::Text : ValueSource::None;
  if (is_toggle_role(facts.role)) return ValueSource::Checked;
  return (facts.interfaces & kHasValue) != 0 ? ValueSource::Number : ValueSource::None;
}

NodeInfo node_info(NodeFacts facts) {
  NodeInfo n;
  AxRole ax = ax_role_of(facts);
  n.role = ax.role;
  n.subrole = ax.subrole;
  if (!facts.input_type.empty() && ax.role != "AXSecureTextField") n.type = facts.input_type;
  if (ax.role == "AXSecureTextField") n.type = "password";
  n.name = std::move(facts.name);
  n.description = std::move(facts.description);
  n.actions = std::move(facts.actions);
  n.editable_text = (facts.interfaces & kHasEditableText) != 0;
  n.defunct = has(facts.states, ATSPI_STATE_DEFUNCT);
  // A toggle's value is 1 or 0, taken from the CHECKED state whatever facts.value holds.
  if (value_source(facts) == ValueSource::Checked)
    n.value = has(facts.states, ATSPI_STATE_CHECKED) ? 1 : 0;
  else if (value_source(facts) != ValueSource::None)
    n.value = std::move(facts.value);
  // A node counts as a control by its role, or when it has actions, can take focus or can be
  // edited; state_names is given this too.
  n.control = is_control_role(n.role) || !n.actions.empty() || has(facts.states, ATSPI_STATE_FOCUSABLE) ||
              has(facts.states, ATSPI_STATE_EDITABLE);
  n.states = state_names(facts.states, n.control);
  return n;
}

}  // namespace agent_desktop
