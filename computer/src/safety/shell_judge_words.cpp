// What a word or a path is, as the shell judge (shell_judge.h) asks.
#include "safety/shell_judge.h"

#include <algorithm>
#include <array>

#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv::computer::safety {

// Returns where the "=" (or the "+" of "+=") stands after an unquoted name that begins the word,
// and 0 when there is none; 0 can mean "none" because a name has at least one character. For
// "FOO+=x", i stops at 3 on '+', so 3 is returned. A word such as "1A=x" gives 0 because its first
// character can't start a name.
std::size_t assignment_name(const ShellWord& word) {
  const std::string& t = word.text;
  std::size_t i = 0;
  while (i < t.size() && is_identifier_char(t[i]) && word.quoting[i] == Quoting::None) ++i;
  if (i == 0 || !is_identifier_start(t[0])) return 0;
  if (i < t.size() && t[i] == '=' && word.quoting[i] == Quoting::None) return i;
  if (i + 1 < t.size() && t[i] == '+' && t[i + 1] == '=' && word.quoting[i] == Quoting::None) return i;
  return 0;
}

// A "$" or backtick is active unless single-quoted, so double quotes don't make it plain; glob,
// brace and tilde characters count only when unquoted.
bool all_literal_or_plain(const ShellWord& word) {
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    const char c = word.text[i];
    if (word.quoting[i] != Quoting::Literal && (c == '$' || c == '`')) return false;
    if (word.quoting[i] == Quoting::None && (c == '*' || c == '?' || c == '[' || c == '{' || c == '~')) return false;
  }
  return true;
}

// A "$" at the end of the word, or before a character outside the listed set (as in "$/"), stays
// plain text, so "a$" has no expansion.
bool has_expansion(const ShellWord& word) {
  if (!word.scripts.empty()) return true;
  const std::string& t = word.text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (word.quoting[i] == Quoting::Literal) continue;
    if (t[i] == '`') return true;
    if (t[i] != '$' || i + 1 >= t.size()) continue;
    // "$" before a name, a brace, a parenthesis, a digit or a special parameter.
    const char next = t[i + 1];
    if (next == '_' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
        std::string_view("{(@*#?-$!").find(next) != std::string_view::npos)
      return true;
  }
  return false;
}

// Narrower than has_expansion: only parameters ($name, ${...}, $1, $@, $*) count, not "$(", "$?",
// backticks or the word's scripts.
bool has_parameter(const ShellWord& word) {
  const std::string& t = word.text;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '$' || word.quoting[i] == Quoting::Literal) continue;
    const char next = t[i + 1];
    if (next == '{' || next == '_' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
        (next >= '0' && next <= '9') || next == '@' || next == '*')
      return true;
  }
  return false;
}

// Whether the text, written out bare, reads back as this same single word. Kind 1 characters are
// special even when quoted in the output; kind 2 ones were plain here only if quoted, so written
// bare they would turn special. A leading "#", a lone brace and "function" would read as a comment
// or syntax.
bool reads_back_the_same(const ShellWord& w) {
  // 1: never plain; 2: plain only where it was unquoted.
  static constexpr auto kKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (char c : std::string_view(" \t\n;&|<>()'\"\\$`")) kinds[static_cast<unsigned char>(c)] = 1;
    for (char c : std::string_view("*?[]~={},!^")) kinds[static_cast<unsigned char>(c)] = 2;
    return kinds;
  }();
  const std::string& t = w.text;
  if (t.empty() || !w.scripts.empty() || t.front() == '#') return false;
  if (t.size() == 1 && (t[0] == '{' || t[0] == '}')) return false;
  if (t.size() == 8 && t == "function") return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::uint8_t kind = kKinds[static_cast<unsigned char>(t[i])];
    if (kind == 1 || (kind == 2 && w.quoting[i] != Quoting::None)) return false;
  }
  return true;
}

// Unquoted "$", backtick or kUnknown may split into several words; inside double quotes, "$@" and
// "[@]" still give one word per element.
bool may_split(const ShellWord& w) {
  for (std::size_t k = 0; k < w.text.size(); ++k) {
    if ((w.text[k] == '$' || w.text[k] == '`' || w.text[k] == kUnknown) && w.quoting[k] == Quoting::None) return true;
    if (w.quoting[k] == Quoting::Double && (w.text.compare(k, 2, "$@") == 0 || w.text.compare(k, 3, "[@]") == 0))
      return true;
  }
  return false;
}

ShellWord plain_word(std::string_view text, Quoting q) {
  ShellWord w;
  for (char c : text) w.append(c, q);
  return w;
}

ShellWord unknown_word() { return plain_word(std::string_view(&kUnknown, 1), Quoting::None); }

// The name's characters are Literal, so a "*" in it is never read as a glob.
ShellWord within(const ShellWord& folder, std::string_view name) {
  ShellWord out = folder;
  out.append('/', Quoting::Literal);
  for (char c : name) out.append(c, Quoting::Literal);
  return out;
}

// Each run of one quoting is written in that quoting. A single quote inside a Literal run closes,
// escapes and reopens: Literal "it's" becomes 'it'\''s'.
std::string quoted(const ShellWord& w) {
  std::string out;
  std::size_t i = 0;
  while (i < w.text.size()) {
    const Quoting q = w.quoting[i];
    std::size_t j = i;
    while (j < w.text.size() && w.quoting[j] == q) ++j;
    std::string_view run(w.text.data() + i, j - i);
    if (q == Quoting::Literal) {
      out += '\'';
      for (char c : run) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out += c;
        }
      }
      out += '\'';
    } else if (q == Quoting::Double) {
      out += '"';
      for (char c : run) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += run;
    }
    i = j;
  }
  // An empty word still has to stand as one word when read back.
  if (w.text.empty()) out = "''";
  return out;
}

std::string normal_path(std::string_view path) {
  std::string out;
  normal_path_into(out, path);
  return out;
}

// Every result begins with "/"; ".." drops the last part and stops at the root. For "a/./b/../c":
// "/a", then "/a/b", then "/a", giving "/a/c". Looping to at == size reads the last part too.
void normal_path_into(std::string& out, std::string_view path) {
  // Built in place, part by part: paths are made normal for every name looked up, so this
  // makes no lists of parts.
  out.clear();
  out.reserve(path.size() + 1);
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For "/a", rfind gives 0, so the result is empty and becomes "/" below.
      if (!out.empty()) out.resize(out.rfind('/'));
      continue;
    }
    out += '/';
    out += part;
  }
  if (out.empty()) out.push_back('/');
}

std::string folded(std::string_view path) {
  std::string out;
  folded_into(out, path);
  return out;
}

// Any byte of 0x80 or above hands the whole path to unicode_lower; otherwise only ASCII A to Z are
// lowered, byte by byte.
void folded_into(std::string& out, std::string_view path) {
  normal_path_into(out, path);
  if (std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out = unicode_lower(out);
    return;
  }
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace orv::computer::safety
