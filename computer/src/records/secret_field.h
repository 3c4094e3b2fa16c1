// The secret-field test: is this field a password, code or card field? Orvants never type
// into one (the floor and the guard both ask). The test reads only what the accessibility
// tree or the page says about the field: its role, input type, autocomplete hint and labels,
// in English and a fixed set of other languages.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::computer::safety {

// What is known of a field; an absent text counts as empty.
struct FieldDescription {
  std::optional<std::string> role;
  std::optional<std::string> type;  // input type or accessibility subrole
  std::optional<std::string> autocomplete;
  // Label texts, joined in this order for the word test.
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> placeholder;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
};

// Exactly one of the text-entry roles; callers lower-case the role first.
[[nodiscard]] bool is_text_entry_role(std::string_view role);
[[nodiscard]] bool is_secret_field(const FieldDescription& field);
// The label texts joined, camel case split, non-alphanumeric runs made single spaces,
// lower-cased, with one space on each side (" card number ").
[[nodiscard]] std::string normalized_label(const FieldDescription& field);

}  // namespace orv::computer::safety
