// Unicode-aware text helpers for the safety rules and the command checks: trimming and
// splitting at White_Space, full lower-case mapping, and character classes. Invalid UTF-8
// never throws: a byte that is not part of a valid sequence reads as U+FFFD.
// Thread-safety: every function here is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// The next code point of text starting at byte i (advancing i); U+FFFD for an invalid byte.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

[[nodiscard]] bool is_white_space(char32_t cp);
// The text without leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// White space removed from the end only.
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);
// Empty, or White_Space characters only.
[[nodiscard]] bool is_blank(std::string_view text);
// The maximal runs of characters that are not White_Space, in order.
[[nodiscard]] std::vector<std::string_view> white_space_words(std::string_view text);
// Full Unicode lower-case mapping (locale independent).
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Text as a person reads it, for matching only: each run of White_Space characters is one
// space, none at either end, and invisible characters (Default_Ignorable_Code_Point: soft
// hyphens, zero-width spaces and joiners, ...) are gone.
[[nodiscard]] std::string text_for_matching(std::string_view text);
// trim_white_space followed by unicode_lower: how names, roles and keys are compared.
[[nodiscard]] std::string trim_lower(std::string_view text);

[[nodiscard]] bool is_uppercase(char32_t cp);   // Unicode Uppercase property
[[nodiscard]] bool is_lowercase(char32_t cp);   // Unicode Lowercase property
[[nodiscard]] bool is_numeric(char32_t cp);     // general categories Nd, Nl and No
[[nodiscard]] bool is_alphabetic(char32_t cp);  // Unicode Alphabetic property

}  // namespace orv
