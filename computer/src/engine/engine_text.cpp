/*
 * Trims Unicode white space from both ends of UTF-8 text and returns a view into the input.
 * Characters are decoded by hand; an undecodable sequence stops trimming at that end instead of
 * being removed.
 */
#include "engine/engine_text.h"


namespace orv::computer::engine {
namespace {

bool is_white_space(char32_t c) {
  // These are the code points with the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the valid UTF-8 character starting at i; 0 length for an invalid one.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The leading byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A
  // continuation byte or any other byte gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return n;
}

// Length of the white-space character ending at end (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Starts 1 to 3 bytes back are tried, since the longest white-space character is 3 bytes. The
  // first start whose character ends exactly at end decides. For "a\xE3\x80\x80" with end 4: the
  // 1- and 2-byte starts land on continuation bytes, and the 3-byte start decodes U+3000, giving
  // 3.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    char32_t cp = 0;
    if (decode_at(s, end - n, cp) == n) return is_white_space(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space_end(std::string_view text) {
  while (std::size_t n = white_space_before(text, text.size())) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    char32_t cp = 0;
    std::size_t n = decode_at(text, 0, cp);
    // An undecodable byte ends trimming at the front, just as a visible character does.
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  return trim_white_space_end(text);
}

}  // namespace orv::computer::engine
