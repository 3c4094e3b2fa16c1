/*
 * Decides from a field's description whether it is a secret field. is_secret_field tries in turn:
 * a password or secure-text type or role, then requires a text-entry role, then secret
 * autocomplete tokens, then whole secret words in the normalized label, then secret fragments
 * anywhere in it. normalized_label joins the label texts, splits camel case and collapses
 * separators, so "currentPassword" and "current_password" both become " current password ".
 */
#include "records/secret_field.h"

#include <array>

#include "orv/unicode_text.h"

namespace orv::computer::safety {
namespace {

// Compared exactly, so the role must already be lower-cased and carry the "ax" prefix where it has
// one.
constexpr std::array<std::string_view, 10> kTextEntryRoles = {
    "textbox",     "combobox",    "password",      "searchbox",     "spinbutton",
    "axtextarea",  "axcombobox",  "axtextfield",   "axsearchfield", "axsecuretextfield"};

constexpr std::array<std::string_view, 5> kSecretAutocomplete = {
    "cc-csc", "cc-number", "new-password", "one-time-code", "current-password"};

constexpr std::array<std::string_view, 42> kSecretWords = {
    "password",       "pass word",         "passwd",         "passcode",       "pass code",
    "passphrase",     "pass phrase",       "pwd",            "secret",         "api key",
    "private key",    "access token",      "auth token",     "refresh token",  "otp",
    "totp",           "one time code",     "one time password", "verification code", "security code",
    "sms code",       "recovery code",     "backup code",    "2fa",            "mfa code",
    "seed phrase",    "recovery phrase",   "mnemonic",       "card number",    "credit card",
    "debit card",     "cvv",               "cvc",            "account number", "routing number",
    "sort code",      "iban",              "social security", "ssn",           "tax id",
    "pin",            "pin code"};

// Matched as plain substrings with no word boundary, e.g. "benutzerpasswort" holds "passwort".
constexpr std::array<std::string_view, 15> kSecretFragments = {
    "password", "passcode", "passphrase", "contraseña", "senha",
    "mot de passe", "passwort", "kennwort", "wachtwoord", "パスワード",
    "密码", "密碼", "验证码", "비밀번호", "пароль"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  for (auto item : list)
    if (item == text) return true;
  return false;
}

// An absent value reads as an empty string.
std::string_view text_of(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

}  // namespace

bool is_text_entry_role(std::string_view role) { return contains(kTextEntryRoles, role); }

std::string normalized_label(const FieldDescription& field) {
  std::string joined;
  for (const auto* part : {&field.name, &field.label, &field.placeholder, &field.identifier, &field.description,
                           &field.autocomplete}) {
    if (!*part || (*part)->empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += **part;
  }

  std::vector<char32_t> chars;
  // Decoded into code points so the camel-case test sees whole characters, not UTF-8 bytes.
  for (std::size_t i = 0; i < joined.size();) chars.push_back(next_code_point(joined, i));

  // Camel case split, then runs of characters that are neither letters nor digits become one
  // space (none at the ends).
  std::string spaced;
  bool pending_space = false;
  auto emit = [&](char32_t cp) {
    if (!(is_alphabetic(cp) || is_numeric(cp))) {
      // A separator only arms a space when text was already emitted, and the space is written only
      // before the next letter or digit, so there are none at either end.
      pending_space = !spaced.empty();
      return;
    }
    if (pending_space) spaced += ' ';
    pending_space = false;
    append_utf8(spaced, cp);
  };
  for (std::size_t k = 0; k < chars.size(); ++k) {
    char32_t cp = chars[k];
    // Example: "APIKey" splits before 'K' (uppercase after uppercase, lowercase next) giving "api
    // key"; "pin2Code" splits before 'C' after the digit.
    if (k > 0 && is_uppercase(cp)) {
      char32_t before = chars[k - 1];
      bool after_lower = k + 1 < chars.size() && is_lowercase(chars[k + 1]);
      // The inserted space is a separator, so it only arms pending_space.
      if (is_lowercase(before) || is_numeric(before) || (is_uppercase(before) && after_lower)) emit(U' ');
    }
    emit(cp);
  }
  // The padding lets the whole-word test match a word at either end of the label.
  return " " + unicode_lower(spaced) + " ";
}

bool is_secret_field(const FieldDescription& field) {
  std::string type = trim_lower(text_of(field.type));
  // A secure type decides alone, whatever the role says.
  if (type == "axsecuretextfield" || type == "password") return true;

  std::string role = trim_lower(text_of(field.role));
  if (role == "password" || role == "axsecuretextfield") return true;
  // Any other role, such as a button labeled "Password", is never a secret field.
  if (!is_text_entry_role(role)) return false;

  std::string autocomplete = unicode_lower(text_of(field.autocomplete));
  // Example: "section-billing cc-number" splits on white space and "cc-number" matches.
  for (auto token : white_space_words(autocomplete))
    if (contains(kSecretAutocomplete, token)) return true;

  std::string label = normalized_label(field);
  for (auto word : kSecretWords) {
    // Whole words only: "pin" matches " enter pin " but not " spinner ".
    std::string whole = " " + std::string(word) + " ";
    if (label.find(whole) != std::string::npos) return true;
  }
  for (auto fragment : kSecretFragments)
    if (label.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace orv::computer::safety
