/*
 * UTF-8 helpers over raw bytes: counting characters and UTF-16 units, cutting to a character
 * count, validating, and replacing or escaping bad bytes, plus debug quoting and a plain split.
 * Each walker takes the ASCII run ahead with ascii_run, then one sequence with utf8_seq_len, where
 * a length of 0 means one invalid byte that is counted, replaced or escaped on its own.
 */
#include "orv/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace orv {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid there.
std::size_t utf8_seq_len(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = 0;
  char32_t v = 0;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose continuation bytes would run past the end is invalid, so a sequence cut off
  // at the end counts as separate bad bytes.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, surrogates and values past U+10FFFF; C0, C1 and
  // F5 and above were refused as lead bytes already. For example, E2 82 AC builds 0x2, then 0x82,
  // then 0x20AC, a valid three-byte sequence.
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  if (cp) *cp = v;
  return n;
}

// How many bytes from s[i] on are ASCII (each one character, one UTF-16 unit), looked at eight
// at a time: texts are mostly ASCII, and megabytes of them are counted and cut.
std::size_t ascii_run(std::string_view s, std::size_t i) {
  std::size_t start = i;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t block = 0;
    std::memcpy(&block, s.data() + i, 8);
    // The mask tests the high bit of all eight bytes; the first block that holds a non-ASCII byte
    // is finished byte by byte below.
    if (block & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

}  // namespace

std::size_t utf8_char_length(std::string_view text, std::size_t at) { return utf8_seq_len(text, at); }

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // The ASCII run is capped at the characters still wanted, so the cut can land inside it.
    std::size_t ascii = std::min(ascii_run(text, i), n - count);
    i += ascii;
    count += ascii;
    if (ascii > 0) continue;
    std::size_t len = utf8_seq_len(text, i);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::size_t count_chars(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    std::size_t ascii = ascii_run(text, i);
    i += ascii;
    count += ascii;
    if (i == text.size()) break;
    std::size_t len = utf8_seq_len(text, i);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t i = 0, units = 0;
  while (i < text.size()) {
    std::size_t ascii = ascii_run(text, i);
    i += ascii;
    units += ascii;
    if (i == text.size()) break;
    std::size_t len = utf8_seq_len(text, i);
    // Four-byte sequences are U+10000 and above and take a surrogate pair, while an invalid byte
    // counts as one unit; for example, a plus one emoji gives 3.
    units += len == 4 ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return units;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    i += ascii_run(bytes, i);
    if (i == bytes.size()) break;
    std::size_t len = utf8_seq_len(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t ascii = ascii_run(bytes, i)) {
      out.append(bytes.substr(i, ascii));
      i += ascii;
      continue;
    }
    std::size_t len = utf8_seq_len(bytes, i);
    if (len == 0) {
      // Each invalid byte gets its own U+FFFD, so a truncated E2 82 becomes two replacement
      // characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_seq_len(text, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string debug_optional(const std::string* text) {
  if (text == nullptr) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    // Only quotes and backslashes are escaped, and every other byte, controls included, is copied
    // as it is, so a"b gives Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// Always gives at least one piece and keeps empty ones: an empty text gives one empty piece, and
// a,,b gives a, an empty piece, then b. The views point into text, which must outlive them.
std::vector<std::string_view> collect_split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace orv
