/*
 * Unicode-aware text helpers built on ICU: decoding and encoding code points, trimming and
 * splitting on the White_Space property, root-locale lower-casing, and a normal form for matching.
 * ASCII bytes take fast paths that agree with the Unicode answers for them. Anything else goes
 * through next_code_point, which turns an ill-formed sequence into U+FFFD, and U+FFFD is never
 * white space.
 */
#include "orv/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orv {

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t pos = static_cast<std::int32_t>(i);
  const std::int32_t len = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  // U8_NEXT moves pos past one code point, or past the ill-formed bytes it rejects, so the
  // caller's i always advances; i must be below text.size().
  U8_NEXT(s, pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(cp), error);
  // ICU flags surrogates and values past U+10FFFF, which get U+FFFD instead.
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

namespace {

// Space plus tab, line feed, vertical tab, form feed and carriage return, the ASCII members of
// White_Space.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the text's leading white space ends.
std::size_t white_space_prefix(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto c = static_cast<unsigned char>(text[start]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      ++start;
      continue;
    }
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  return start;
}

// Where the text's trailing white space begins (not before from), walking back from the end.
std::size_t white_space_suffix(std::string_view text, std::size_t from) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t end = text.size();
  while (end > from) {
    const auto c = s[end - 1];
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      --end;
      continue;
    }
    std::int32_t at = static_cast<std::int32_t>(end);
    UChar32 cp = 0;
    // U8_PREV steps back over one code point but never below from, so the walk cannot reach into
    // leading white space already counted; an ill-formed tail gives a negative cp and stops the
    // trim.
    U8_PREV(s, static_cast<std::int32_t>(from), at, cp);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    end = static_cast<std::size_t>(at);
  }
  return end;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const std::size_t start = white_space_prefix(text);
  // Passing start as the floor makes an all-white text give an empty view: for two spaces, start
  // is 2 and the end stays 2.
  return text.substr(start, white_space_suffix(text, start) - start);
}

std::string_view trim_white_space_end(std::string_view text) { return text.substr(0, white_space_suffix(text, 0)); }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Any run of White_Space ends a word, so words are never empty and leading or trailing space adds
// nothing; "a  b " gives a and b.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    bool space = is_white_space(next_code_point(text, i));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the mapping free of language-specific rules such as the Turkish dotted
  // I.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string text_for_matching(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (is_white_space(cp)) {
      // White space only sets a pending space, and only once something has been written, so
      // leading and trailing white space vanish and inner runs collapse to one space.
      space = !out.empty();
      continue;
    }
    // Default-ignorable code points such as U+200B are dropped without ending a white-space run,
    // so a, space, U+200B, space, b becomes "a b".
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    if (space) out += ' ';
    space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string trim_lower(std::string_view text) { return unicode_lower(trim_white_space(text)); }

bool is_uppercase(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }
bool is_lowercase(char32_t cp) { return u_isULowercase(static_cast<UChar32>(cp)); }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }
bool is_numeric(char32_t cp) {
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace orv
