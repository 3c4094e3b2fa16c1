// AT-SPI roles in the Mac's words, which the service's safety rules read.
#include "roles.h"

#include <gtest/gtest.h>

namespace agent_desktop {
namespace {

// Checks the role mapping against AT-SPI: ax_role turns a RoleFacts into a Mac role and optional
// subrole, is_text_entry_role and is_control_role sort those words, and state_names and
// state_from_name convert between AT-SPI states and their names. Each test calls these functions
// directly with fixed inputs and compares the words returned; the tests share no state.
TEST(Roles, ReportedInTheWordsTheSafetyRulesRead) {
  struct Case {
    RoleFacts facts;
    const char* role;
    const char* subrole;  // "" for none
  };
  // Cases run in table order. The input type is matched without regard to case ("password" and
  // "PASSWORD" both give a secret field), and the third fact set to true turns a plain text role
  // into AXTextArea instead of AXTextField.
  const Case cases[] = {
      {{ATSPI_ROLE_PASSWORD_TEXT, "", false, "", ""}, "AXSecureTextField", "AXSecureTextField"},
      // A web field that says it takes a password is a secret field, whatever its role.
      {{ATSPI_ROLE_ENTRY, "", false, "password", ""}, "AXSecureTextField", "AXSecureTextField"},
      {{ATSPI_ROLE_TEXT, "", false, "PASSWORD", ""}, "AXSecureTextField", "AXSecureTextField"},
      {{ATSPI_ROLE_TEXT, "", false, "", ""}, "AXTextField", ""},
      {{ATSPI_ROLE_ENTRY, "", false, "email", ""}, "AXTextField", ""},
      {{ATSPI_ROLE_TEXT, "", true, "", ""}, "AXTextArea", ""},
      {{ATSPI_ROLE_ENTRY, "", false, "search", ""}, "AXTextField", "AXSearchField"},
      {{ATSPI_ROLE_ENTRY, "", false, "", "combobox searchbox"}, "AXTextField", "AXSearchField"},
      {{ATSPI_ROLE_COMBO_BOX, "", false, "", ""}, "AXComboBox", ""},
      {{ATSPI_ROLE_PUSH_BUTTON, "", false, "", ""}, "AXButton", ""},
      {{ATSPI_ROLE_CHECK_BOX, "", false, "", ""}, "AXCheckBox", ""},
      {{ATSPI_ROLE_RADIO_BUTTON, "", false, "", ""}, "AXRadioButton", ""},
      {{ATSPI_ROLE_LINK, "", false, "", ""}, "AXLink", ""},
      {{ATSPI_ROLE_LABEL, "", true, "", ""}, "AXStaticText", ""},
      {{ATSPI_ROLE_SCROLL_PANE, "", false, "", ""}, "AXScrollArea", ""},
      {{ATSPI_ROLE_LIST_ITEM, "", false, "", ""}, "AXRow", ""},
      {{ATSPI_ROLE_FRAME, "", false, "", ""}, "AXWindow", ""},
      {{ATSPI_ROLE_DOCUMENT_WEB, "", false, "", ""}, "AXWebArea", ""},
      {{ATSPI_ROLE_TERMINAL, "", false, "", ""}, "AXTextArea", ""},
      // Roles with no Mac word keep AT-SPI's meaning in the same form.
      {{ATSPI_ROLE_INFO_BAR, "info bar", false, "", ""}, "AXGroup", ""},
      {{ATSPI_ROLE_RATING, "rating", false, "", ""}, "AXRating", ""},
      {{ATSPI_ROLE_DESCRIPTION_TERM, "description term", false, "", ""}, "AXDescriptionTerm", ""},
      {{ATSPI_ROLE_UNKNOWN, "", false, "", ""}, "AXUnknown", ""},
  };
  for (const auto& c : cases) {
    // The loop makes failures look alike, so each one is labelled with its role number and input
    // type.
    SCOPED_TRACE(testing::Message() << "role " << c.facts.role << " type " << c.facts.input_type);
    AxRole r = ax_role(c.facts);
    EXPECT_EQ(r.role, c.role);
    // A missing subrole reads as "", so it matches the cases that write "" for none.
    EXPECT_EQ(r.subrole.value_or(""), c.subrole);
  }
}

TEST(Roles, TextEntryAndControlRoles) {
  // A combo box counts as text entry, since text can be typed into it.
  for (const char* r : {"AXTextField", "AXTextArea", "AXSecureTextField", "AXComboBox"})
    EXPECT_TRUE(is_text_entry_role(r)) << r;
  for (const char* r : {"AXButton", "AXStaticText", "AXGroup", ""}) EXPECT_FALSE(is_text_entry_role(r)) << r;
  // A scroll area counts as a control, but static text and groups do not.
  EXPECT_TRUE(is_control_role("AXButton"));
  EXPECT_TRUE(is_control_role("AXScrollArea"));
  EXPECT_FALSE(is_control_role("AXStaticText"));
  EXPECT_FALSE(is_control_role("AXGroup"));
}

TEST(Roles, StatesInOrderWithDisabledControls) {
  // Names come back sorted, not in input order: FOCUSED, ENABLED, SENSITIVE give enabled, focused,
  // sensitive.
  EXPECT_EQ(state_names({ATSPI_STATE_FOCUSED, ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE}, true),
            (std::vector<std::string>{"enabled", "focused", "sensitive"}));
  // For a control with no ENABLED state, "disabled" is added after the sorted names.
  EXPECT_EQ(state_names({ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE}, true),
            (std::vector<std::string>{"showing", "visible", "disabled"}));
  // Not a control: nothing to be disabled.
  EXPECT_EQ(state_names({ATSPI_STATE_SHOWING}, false), (std::vector<std::string>{"showing"}));
  EXPECT_EQ(state_from_name("focused"), ATSPI_STATE_FOCUSED);
  EXPECT_EQ(state_from_name("multi-line"), ATSPI_STATE_MULTI_LINE);
  // "disabled" is only ever derived, so it has no AT-SPI state to map back to.
  EXPECT_FALSE(state_from_name("disabled").has_value());
  EXPECT_FALSE(state_from_name("bogus").has_value());
}

}  // namespace
}  // namespace agent_desktop
