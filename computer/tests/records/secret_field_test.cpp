/*
 * Tests is_secret_field, which decides from a field's role, type, autocomplete and label texts
 * whether the field holds a secret. It also tests the helpers normalized_label and
 * is_text_entry_role. A secure or password role or type marks a field on its own, while label
 * words count only on a text-entry role.
 */
#include "records/secret_field.h"

#include <gtest/gtest.h>

namespace orv::computer::safety {
namespace {

FieldDescription textbox() {
  FieldDescription f;
  f.role = "textbox";
  return f;
}

TEST(SecretField, RoleAndType) {
  for (auto role : {"AXSecureTextField", "axsecuretextfield", "password", " Password "}) {
    FieldDescription f;
    f.role = role;
    f.name = "Nickname";
    // A secret role wins whatever the name, and is matched regardless of case and surrounding
    // spaces.
    EXPECT_TRUE(is_secret_field(f)) << role;
  }
  FieldDescription f;
  f.role = "button";
  f.type = "Password";
  // type alone is enough, even on a button.
  EXPECT_TRUE(is_secret_field(f));
  f.type = "AXSecureTextField";
  EXPECT_TRUE(is_secret_field(f));
}

TEST(SecretField, Autocomplete) {
  auto f = textbox();
  // Autocomplete is matched by token, so cc-number after shipping counts, and case is ignored.
  f.autocomplete = "shipping cc-number";
  EXPECT_TRUE(is_secret_field(f));
  f.autocomplete = "username";
  EXPECT_FALSE(is_secret_field(f));
  f.autocomplete = "One-Time-Code";
  EXPECT_TRUE(is_secret_field(f));
}

TEST(SecretField, LabelsTable) {
  auto named = [](std::optional<std::string> role, std::optional<std::string> name) {
    FieldDescription f;
    f.role = std::move(role);
    f.name = std::move(name);
    return f;
  };
  struct Row {
    FieldDescription field;
    bool secret;
    const char* why;
  };
  FieldDescription placeholder = textbox();
  placeholder.placeholder = "One-time code";
  FieldDescription identifier = textbox();
  identifier.identifier = "userPassword";
  FieldDescription description = textbox();
  description.description = "Your IBAN, please";
  FieldDescription label_only = textbox();
  label_only.label = "Mot de passe";
  FieldDescription pin_code = textbox();
  pin_code.identifier = "PINCode";
  FieldDescription empty = textbox();
  empty.name = "";

  // Label words match only as whole words after normalization, so Passport, Spin and Pinterest
  // stay plain. They count only on a text-entry role, which is trimmed and lower-cased first. Any
  // of name, placeholder, identifier, description or label can carry them.
  const std::vector<Row> rows = {
      {named("textbox", "Password"), true, "whole word"},
      {named("textbox", "Passport"), false, "no secret word"},
      {named("button", "Password"), false, "not a text-entry role"},
      {named(std::nullopt, "Password"), false, "no role"},
      {placeholder, true, "one time code"},
      {named("textbox", "Enter PIN"), true, "pin as a word"},
      {named("textbox", "Spin speed"), false, "pin inside spin"},
      {named("textbox", "Pinterest"), false, "pin inside Pinterest"},
      {identifier, true, "camel case user password"},
      {description, true, "iban in description"},
      {label_only, true, "mot de passe fragment"},
      {pin_code, true, "PINCode gives pin code"},
      {named("textbox", "パスワード"), true, "Japanese fragment"},
      {named("textbox", "ПАРОЛЬ"), true, "Russian fragment after lower-casing"},
      {named("AXTextField ", "Card number:"), true, "role trimmed"},
      {named("axtextfield", "cardNumber"), true, "camel case card number"},
      {named("axtextfield", "card_number"), true, "underscore"},
      {named("axtextfield", "CARD-NUMBER"), true, "hyphen upper case"},
      {named("combobox", "Search"), false, "plain label"},
      {empty, false, "no label texts"},
      {named("textbox", "CONTRASEÑA"), true, "Spanish fragment with Ñ lower-cased"},
  };
  for (const auto& row : rows) EXPECT_EQ(is_secret_field(row.field), row.secret) << row.why;
}

TEST(SecretField, NormalizedLabel) {
  auto label = [](std::string name) {
    FieldDescription f;
    f.name = std::move(name);
    return normalized_label(f);
  };
  // Words are split at case changes, including an acronym run before a capital. Digits stay with
  // the word before them, and punctuation becomes a space. The result is lower-case with one space
  // at each end.
  EXPECT_EQ(label("cardNumber"), " card number ");
  EXPECT_EQ(label("PINCode"), " pin code ");
  EXPECT_EQ(label("Pin2Code"), " pin2 code ");
  EXPECT_EQ(label("  Your card number: "), " your card number ");
  EXPECT_EQ(label(""), "  ");
  FieldDescription f;
  f.name = "a";
  f.autocomplete = "cc-name";
  f.label = "b";
  // Texts are joined in the order name, label, autocomplete, and the hyphen in autocomplete
  // becomes a space.
  EXPECT_EQ(normalized_label(f), " a b cc name ");
}

TEST(TextEntryRole, ExactLowerCase) {
  // No trimming or lower-casing happens here, so the role must already be normalized, as
  // is_secret_field does before calling it.
  EXPECT_TRUE(is_text_entry_role("axtextarea"));
  EXPECT_FALSE(is_text_entry_role("AXTextArea"));
  EXPECT_FALSE(is_text_entry_role("textarea"));
}

}  // namespace
}  // namespace orv::computer::safety
