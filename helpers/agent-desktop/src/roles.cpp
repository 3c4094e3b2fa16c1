/*
 * Translates AT-SPI roles and states into Mac accessibility words. ax_role settles a role in three
 * steps: password and text roles by rule, then the role table, then a camel-cased AT-SPI role name
 * as a fallback. The control and text-entry lists classify the word it returns. The state table
 * serves both directions, name to state and state to name, and its row order sets the order of
 * state_names output.
 */
#include "roles.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "cli.h"

namespace agent_desktop {
namespace {

// One AT-SPI role and the AX word shown for it; several roles may share one word.
struct RoleRow {
  AtspiRole role;
  std::string_view ax;
};

// Password and plain text roles are absent because ax_role decides them before it scans this
// table. The lookup is linear, and the first row with the role wins.
constexpr auto kRoles = std::to_array<RoleRow>({
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXTextField"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_DIAL, "AXSlider"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_LIST_ITEM, "AXRow"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TREE_ITEM, "AXRow"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_ROW_HEADER, "AXCell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "AXCell"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_ACCELERATOR_LABEL, "AXStaticText"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_DESKTOP_ICON, "AXImage"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_TOOL_TIP, "AXHelpTag"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_ALERT, "AXWindow"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXWindow"},
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "AXWebArea"},
    {ATSPI_ROLE_TERMINAL, "AXTextArea"},
    {ATSPI_ROLE_DATE_EDITOR, "AXDateField"},
    {ATSPI_ROLE_COLOR_CHOOSER, "AXColorWell"},
    {ATSPI_ROLE_CALENDAR, "AXGroup"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_FORM, "AXGroup"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup"},
    {ATSPI_ROLE_BLOCK_QUOTE, "AXGroup"},
    {ATSPI_ROLE_ARTICLE, "AXGroup"},
    {ATSPI_ROLE_LANDMARK, "AXGroup"},
    {ATSPI_ROLE_VIEWPORT, "AXGroup"},
    {ATSPI_ROLE_STATUS_BAR, "AXGroup"},
    {ATSPI_ROLE_INFO_BAR, "AXGroup"},
    {ATSPI_ROLE_NOTIFICATION, "AXGroup"},
    {ATSPI_ROLE_DRAWING_AREA, "AXGroup"},
    {ATSPI_ROLE_CANVAS, "AXGroup"},
    {ATSPI_ROLE_HEADER, "AXGroup"},
    {ATSPI_ROLE_FOOTER, "AXGroup"},
    {ATSPI_ROLE_ROOT_PANE, "AXGroup"},
    {ATSPI_ROLE_LAYERED_PANE, "AXGroup"},
    {ATSPI_ROLE_GLASS_PANE, "AXGroup"},
    {ATSPI_ROLE_INTERNAL_FRAME, "AXGroup"},
    {ATSPI_ROLE_OPTION_PANE, "AXGroup"},
    {ATSPI_ROLE_DIRECTORY_PANE, "AXGroup"},
    {ATSPI_ROLE_EMBEDDED, "AXGroup"},
});

// AX words that is_control_role accepts; only state_names with control set adds "disabled".
constexpr auto kControlRoles = std::to_array<std::string_view>({
    "AXButton",      "AXMenuButton", "AXCheckBox",  "AXRadioButton",
    "AXComboBox",    "AXTextField",  "AXTextArea",  "AXSecureTextField",
    "AXSearchField", "AXSlider",     "AXScrollBar", "AXScrollArea",
    "AXLink",        "AXList",       "AXRow",       "AXTable",
    "AXOutline",     "AXCell",       "AXMenuItem",  "AXMenuBar",
    "AXTabGroup",    "AXDateField",  "AXColorWell", "AXIncrementor",
    "AXWebArea",
});

// AXComboBox counts as text entry here alongside the text fields.
constexpr auto kTextEntryRoles = std::to_array<std::string_view>({
    "AXTextField",
    "AXTextArea",
    "AXSecureTextField",
    "AXSearchField",
    "AXComboBox",
});

struct StateRow {
  AtspiStateType state;
  std::string_view name;
};

// Row order is the order state_names reports states in. The names are the exact, case-sensitive
// words state_from_name accepts; ATSPI_STATE_IS_DEFAULT is spelled "default".
constexpr auto kStates = std::to_array<StateRow>({
    {ATSPI_STATE_ACTIVE, "active"},
    {ATSPI_STATE_ARMED, "armed"},
    {ATSPI_STATE_BUSY, "busy"},
    {ATSPI_STATE_CHECKED, "checked"},
    {ATSPI_STATE_COLLAPSED, "collapsed"},
    {ATSPI_STATE_DEFUNCT, "defunct"},
    {ATSPI_STATE_EDITABLE, "editable"},
    {ATSPI_STATE_ENABLED, "enabled"},
    {ATSPI_STATE_EXPANDABLE, "expandable"},
    {ATSPI_STATE_EXPANDED, "expanded"},
    {ATSPI_STATE_FOCUSABLE, "focusable"},
    {ATSPI_STATE_FOCUSED, "focused"},
    {ATSPI_STATE_HORIZONTAL, "horizontal"},
    {ATSPI_STATE_ICONIFIED, "iconified"},
    {ATSPI_STATE_MODAL, "modal"},
    {ATSPI_STATE_MULTI_LINE, "multi-line"},
    {ATSPI_STATE_MULTISELECTABLE, "multiselectable"},
    {ATSPI_STATE_PRESSED, "pressed"},
    {ATSPI_STATE_RESIZABLE, "resizable"},
    {ATSPI_STATE_SELECTABLE, "selectable"},
    {ATSPI_STATE_SELECTED, "selected"},
    {ATSPI_STATE_SENSITIVE, "sensitive"},
    {ATSPI_STATE_SHOWING, "showing"},
    {ATSPI_STATE_SINGLE_LINE, "single-line"},
    {ATSPI_STATE_VERTICAL, "vertical"},
    {ATSPI_STATE_VISIBLE, "visible"},
    {ATSPI_STATE_INDETERMINATE, "indeterminate"},
    {ATSPI_STATE_REQUIRED, "required"},
    {ATSPI_STATE_INVALID_ENTRY, "invalid-entry"},
    {ATSPI_STATE_IS_DEFAULT, "default"},
    {ATSPI_STATE_VISITED, "visited"},
    {ATSPI_STATE_CHECKABLE, "checkable"},
    {ATSPI_STATE_HAS_POPUP, "has-popup"},
    {ATSPI_STATE_READ_ONLY, "read-only"},
});

// Only single spaces separate words, and runs of them are skipped. For example, "textbox
// searchbox" contains "searchbox", but "searchboxes" does not.
bool contains_word(std::string_view list, std::string_view word) {
  // ARIA role lists are blank-separated.
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    // A whole-word comparison, so a prefix never matches.
    if (list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// "info bar" -> "AXInfoBar": roles this helper has no Mac word for keep AT-SPI's meaning.
std::string camel_ax(std::string_view name) {
  // Blanks, hyphens and underscores start a new capitalised word. Other non-alphanumeric
  // characters are dropped without starting one, and later letters keep their case. For example,
  // "tearoff_menu item" becomes "AXTearoffMenuItem".
  std::string out = "AX";
  bool upper = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) continue;
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  // An empty name, or one with no letters or digits, becomes "AXUnknown".
  return out == "AX" ? "AXUnknown" : out;
}

}  // namespace

AxRole ax_role(const RoleFacts& facts) {
  // Both inputs are lower-cased so that "Password" or "SearchBox" still match.
  const std::string type = ascii_lower(facts.input_type);
  const std::string xml = ascii_lower(facts.xml_roles);
  // Checked first, so a password input type outranks every other rule, even on a text or entry
  // role.
  if (facts.role == ATSPI_ROLE_PASSWORD_TEXT || type == "password")
    return {"AXSecureTextField", std::string("AXSecureTextField")};
  if (facts.role == ATSPI_ROLE_TEXT || facts.role == ATSPI_ROLE_ENTRY || facts.role == ATSPI_ROLE_AUTOCOMPLETE ||
      facts.role == ATSPI_ROLE_EDITBAR) {
    // A search field reads as AXTextField with AXSearchField as the second value. The search test
    // comes before multi_line, so a multi-line search box still gets AXTextField.
    if (type == "search" || contains_word(xml, "searchbox")) return {"AXTextField", std::string("AXSearchField")};
    if (facts.multi_line) return {"AXTextArea", std::nullopt};
    return {"AXTextField", std::nullopt};
  }
  for (const auto& row : kRoles)
    if (row.role == facts.role) return {std::string(row.ax), std::nullopt};
  // A role missing from the table keeps its AT-SPI name in AX form rather than failing.
  return {camel_ax(facts.role_name), std::nullopt};
}

// Exact, case-sensitive match against the control list.
bool is_control_role(std::string_view ax) {
  return std::find(kControlRoles.begin(), kControlRoles.end(), ax) != kControlRoles.end();
}

bool is_text_entry_role(std::string_view ax) {
  return std::find(kTextEntryRoles.begin(), kTextEntryRoles.end(), ax) != kTextEntryRoles.end();
}

// An empty view stands for a state with no name here, so callers can skip it.
std::string_view state_name(AtspiStateType state) {
  for (const auto& row : kStates)
    if (row.state == state) return row.name;
  return {};
}

// Exact match only, so "Enabled" or "disabled" give none.
std::optional<AtspiStateType> state_from_name(std::string_view name) {
  for (const auto& row : kStates)
    if (row.name == name) return row.state;
  return std::nullopt;
}

// Output follows kStates order, not the order of the input. A state repeated in the input gives
// one name, and states missing from the table are left out.
std::vector<std::string> state_names(const std::vector<AtspiStateType>& states, bool control) {
  std::vector<std::string> out;
  bool enabled = false;
  for (const auto& row : kStates) {
    if (std::find(states.begin(), states.end(), row.state) == states.end()) continue;
    out.emplace_back(row.name);
    // AT-SPI has no disabled state, so a missing enabled or sensitive state is what marks a
    // control as disabled.
    if (row.state == ATSPI_STATE_ENABLED || row.state == ATSPI_STATE_SENSITIVE) enabled = true;
  }
  // For example, a control whose only state is focusable gives ["focusable", "disabled"], while a
  // non-control never gets "disabled".
  if (control && !enabled) out.emplace_back("disabled");
  return out;
}

}  // namespace agent_desktop
