#include "safety/credential_paths.h"

#include <array>
#include <bit>
#include <memory>
#include <string>
#include <unordered_set>

#include "orv/unicode_text.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

constexpr std::array<std::string_view, 19> kCredentialFiles = {
    ".env",       ".netrc",      ".npmrc",         ".pgpass",          ".pypirc",      "key4.db",
    "login data", "logins.json", "cookies.sqlite", ".git-credentials", "_netrc",       "cookies.binarycookies",
    "credentials.tfrc.json",
    // Private keys, by the names ssh-keygen gives them.
    "id_rsa", "id_ecdsa", "id_ed25519", "id_dsa", "id_ecdsa_sk", "id_ed25519_sk"};

// Stand-ins for the files named by their beginning or their end.
constexpr std::string_view kEnvFileExample = ".env.local";
constexpr std::string_view kKeychainExample = "login.keychain-db";

constexpr std::array<std::array<std::string_view, 4>, 30> kCredentialFolders = {{
    {".ssh"},
    {".aws"},
    {".config", "gcloud"},
    {".kube"},
    {".gnupg"},
    {".azure"},
    {".docker"},
    {".config", "gh"},
    {".local", "share", "keyrings"},
    {"library", "keychains"},
    {"library", "application support", "google", "chrome"},
    {"library", "application support", "firefox"},
    {"library", "safari"},
    {"library", "cookies"},
    {".config", "google-chrome"},
    {".mozilla", "firefox"},
    {"appdata", "local", "google", "chrome"},
    {"appdata", "roaming", "mozilla"},
    {"microsoft", "credentials"},
    {"microsoft", "protect"},
    {"windows", "system32", "config"},
    {"1password"},
    {"bitwarden"},
    {"keepass"},
    {"library", "application support", "orvanta"},
    {"appdata", "roaming", "orvanta"},
    // The browser profiles of Linux desktops, beside Chrome's and Firefox's above.
    {".config", "chromium"},
    {".config", "bravesoftware"},
    {".config", "vivaldi"},
    {".config", "microsoft-edge"},
}};

std::size_t folder_length(const std::array<std::string_view, 4>& folder) {
  std::size_t n = 0;
  while (n < folder.size() && !folder[n].empty()) ++n;
  return n;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// text equals lower (already lower case), ignoring ASCII case.
bool iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && iequals(text.substr(0, lower.size()), lower);
}

bool iends_with(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && iequals(text.substr(text.size() - lower.size()), lower);
}

// A credential file name, given in any case.
bool is_credential_file(std::string_view name) {
  for (auto file : kCredentialFiles)
    if (iequals(name, file)) return true;
  return istarts_with(name, ".env.") || iends_with(name, ".keychain-db");
}

// Every name of the tables, for a quick first look at a segment.
const std::unordered_set<std::string_view>& table_names() {
  static const auto* names = [] {  // never destroyed
    auto* set = new std::unordered_set<std::string_view>(kCredentialFiles.begin(), kCredentialFiles.end());
    for (const auto& folder : kCredentialFolders)
      for (auto name : folder)
        if (!name.empty()) set->insert(name);
    return set;
  }();
  return *names;
}

// The longest name of the tables: a longer segment is none of them.
constexpr std::size_t kLongestName = 32;

bool is_table_name(std::string_view lower) { return table_names().contains(lower); }

// An ordinary name of the same shape as a credential name: its letters and digits replaced,
// its leading dot and its extension kept ("logins.json" -> "qqqqqq.json"). A pattern that
// matches both matches by shape, not by the credential's name. With keep_extension false the
// extension is replaced too (for names that are credentials by their extension).
std::string decoy(std::string_view name, bool keep_extension = true) {
  std::string out(name);
  std::size_t extension = name.rfind('.');
  if (!keep_extension || extension == 0 || extension == std::string_view::npos) extension = name.size();
  for (std::size_t i = 0; i < extension; ++i) {
    const char c = out[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out[i] = 'q';
  }
  return out;
}

bool is_drive_letter(std::string_view segment) {
  return segment.size() == 2 && ((segment[0] >= 'a' && segment[0] <= 'z') || (segment[0] >= 'A' && segment[0] <= 'Z')) &&
         segment[1] == ':';
}

bool is_wildcard(char c) { return c == '*' || c == '?' || c == '['; }

// Segments that name nothing: empty, "~", "." and drive letters. ".." stays.
bool kept_segment(std::string_view segment) {
  return !segment.empty() && segment != "~" && segment != "." && !is_drive_letter(segment);
}

}  // namespace

// Whether a segment (a glob, with unquoted braces when braces) can spell a name: the names
// each choice of its alternatives and wildcards stands for, matched against one name in one
// pass of bit sets over the name's positions, never listing the alternatives' product. Exactly:
// without a wildcard. Whole: the name itself; Prefix: the name and more; Suffix: more and the
// name. A wildcard stands for no leading "." unless dots.
class SegmentSpeller {
 public:
  using Kind = SpellingKind;
  struct Masks {
    std::uint64_t exact = 0;  // name positions reached without a wildcard
    std::uint64_t any = 0;    // reached at all
  };

  // The pattern's shape (where its bracket expressions and brace lists close) is read once, for
  // every name it is asked about.
  SegmentSpeller(std::string_view pattern, const Quoting* quoting, bool braces)
      : p_(pattern), q_(quoting), braces_(braces) {
    // Where each bracket expression may close: the first "]" at or after each position.
    close_.assign(p_.size() + 1, std::string_view::npos);
    for (std::size_t i = p_.size(); i-- > 0;) close_[i] = p_[i] == ']' ? i : close_[i + 1];
    if (!braces_) return;
    // Each list's end, and each alternative's end (the next comma of its list, or the end), in
    // one pass: a stack of the braces still open.
    next_.assign(p_.size(), std::string_view::npos);
    std::vector<std::size_t> open;  // a "{" or the last comma of its list
    for (std::size_t i = 0; i < p_.size(); ++i) {
      if (!active(i)) continue;
      if (p_[i] == '{') {
        open.push_back(i > 0 && p_[i - 1] == '$' ? std::string_view::npos : i);
      } else if (p_[i] == ',' && !open.empty() && open.back() != std::string_view::npos) {
        next_[open.back()] = i;
        open.back() = i;
      } else if (p_[i] == '}' && !open.empty()) {
        if (open.back() != std::string_view::npos) next_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  [[nodiscard]] Masks spell(std::string_view name, bool dots, Kind kind) {
    name_ = name;
    dots_ = dots;
    kind_ = kind;
    if (name_.size() >= 64) return {};
    return run(0, p_.size(), {1, 1}, 0);
  }
  [[nodiscard]] std::uint64_t end() const { return std::uint64_t{1} << name_.size(); }

 private:
  static constexpr int kMaxDepth = 16;

  bool active(std::size_t i) const { return q_[i] == Quoting::None; }
  bool consumable(std::size_t pos) const { return !(pos == 0 && name_[0] == '.' && !dots_); }

  // Each position in m moved past one character that passes test.
  template <typename Test>
  std::uint64_t step(std::uint64_t m, Test test, bool wildcard) const {
    std::uint64_t out = 0;
    for (m &= end() - 1; m != 0; m &= m - 1) {
      const auto pos = static_cast<std::size_t>(std::countr_zero(m));
      if ((!wildcard || consumable(pos)) && test(ascii_lower(name_[pos]))) out |= std::uint64_t{1} << (pos + 1);
    }
    return out;
  }

  // Each position in m, and every one after it that a run of any characters reaches.
  std::uint64_t closure(std::uint64_t m) const {
    if (m == 0) return 0;
    const std::uint64_t upto_end = (end() << 1) - 1;  // positions 0 to the name's end
    auto from = [&](std::uint64_t bits) {
      return bits == 0 ? 0 : upto_end & ~((std::uint64_t{1} << std::countr_zero(bits)) - 1);
    };
    // A hidden name's leading dot is no character a wildcard stands for.
    if ((m & 1) != 0 && !consumable(0)) return 1 | from(m & ~std::uint64_t{1});
    return from(m);
  }

  // The end of the brace list opening at i (its matching "}"), and where its alternatives
  // begin; nothing when unclosed or beyond to.
  std::optional<std::size_t> closing(std::size_t i, std::size_t to, std::vector<std::size_t>& starts) const {
    starts.clear();
    std::size_t k = i;
    while (k < to && k != std::string_view::npos && p_[k] != '}') {
      starts.push_back(k + 1);
      k = next_[k];
    }
    if (k >= to || k == std::string_view::npos) return std::nullopt;
    return k;
  }

  Masks run(std::size_t from, std::size_t to, Masks cur, int depth) const {
    std::size_t i = from;
    while (i < to && (cur.any | cur.exact) != 0) {
      const char c = p_[i];
      Masks next;
      bool wildcard = false;
      std::size_t advance = 1;
      std::vector<std::size_t> starts;
      std::optional<std::size_t> close;
      if (active(i) && c == '*') {
        wildcard = true;
        next.any = closure(cur.any);
      } else if (active(i) && c == '?') {
        wildcard = true;
        next.any = step(cur.any, [](char) { return true; }, true);
      } else if (active(i) && c == '[' && (advance = bracket(i, to)) > 0) {
        wildcard = true;
        next.any = step(cur.any, [&](char n) { return in_bracket(i, n); }, true);
      } else if (braces_ && active(i) && c == '{' && !(i > 0 && p_[i - 1] == '$') &&
                 (close = closing(i, to, starts))) {
        advance = *close + 1 - i;
        if (depth >= kMaxDepth) {
          // Lists nested deeper than are spelt: any text, a leading dot too.
          const std::uint64_t m = cur.any | cur.exact;
          next.any = m == 0 ? 0 : ((end() << 1) - 1) & ~((std::uint64_t{1} << std::countr_zero(m)) - 1);
          next.exact = next.any;
        } else if (starts.size() > 1) {
          for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : *close;
            Masks m = run(starts[k], end, cur, depth + 1);
            next.exact |= m.exact;
            next.any |= m.any;
          }
        } else if (auto items = brace_sequence(p_.substr(i + 1, *close - i - 1), 64)) {
          if (items->empty()) {  // more numbers than are listed: any run of digits
            wildcard = true;
            std::uint64_t m = step(cur.any, [](char n) { return (n >= '0' && n <= '9') || n == '-'; }, false);
            next.any = m;
            while (m != 0) next.any |= (m = step(m, [](char n) { return n >= '0' && n <= '9'; }, false));
          }
          for (const std::string& item : *items) {
            Masks m = cur;
            for (char ch : item) {
              m.exact = step(m.exact, [&](char n) { return n == ascii_lower(ch); }, false);
              m.any = step(m.any, [&](char n) { return n == ascii_lower(ch); }, false);
            }
            next.exact |= m.exact;
            next.any |= m.any;
          }
        } else {
          advance = 1;
          next.exact = step(cur.exact, [&](char n) { return n == ascii_lower(c); }, false);
          next.any = step(cur.any, [&](char n) { return n == ascii_lower(c); }, false);
        }
      } else {
        if (advance == 0) advance = 1;  // an unclosed "[" is itself
        next.exact = step(cur.exact, [&](char n) { return n == ascii_lower(c); }, false);
        next.any = step(cur.any, [&](char n) { return n == ascii_lower(c); }, false);
      }
      // More text around the name (Prefix: after it; Suffix: before it) may stand for anything.
      const std::uint64_t keep = kind_ == Kind::Prefix ? end() : kind_ == Kind::Suffix ? 1 : 0;
      next.any |= cur.any & keep;
      if (!wildcard) next.exact |= cur.exact & keep;
      cur = next;
      i += advance;
    }
    if (i < to) return {};
    return cur;
  }

  // The length of the bracket expression at i, or 0 when it is unclosed.
  std::size_t bracket(std::size_t i, std::size_t to) const {
    std::size_t k = i + 1;
    if (k < to && (p_[k] == '!' || p_[k] == '^')) ++k;
    if (k + 1 > p_.size()) return 0;
    const std::size_t end = close_[k + 1];  // a "]" right after the opening is itself
    return end < to ? end + 1 - i : 0;
  }
  bool in_bracket(std::size_t i, char c) const {
    std::size_t k = i + 1;
    const bool negate = p_[k] == '!' || p_[k] == '^';
    if (negate) ++k;
    const std::size_t first = k;
    bool hit = false;
    for (; k < p_.size(); ++k) {
      if (p_[k] == ']' && k > first) break;
      const char lo = ascii_lower(p_[k]);
      if (k + 2 < p_.size() && p_[k + 1] == '-' && p_[k + 2] != ']') {
        hit = hit || (c >= lo && c <= ascii_lower(p_[k + 2]));
        k += 2;
      } else {
        hit = hit || c == lo;
      }
    }
    return hit != negate;
  }

  std::string_view p_;
  const Quoting* q_;
  bool braces_;
  // The name asked about.
  bool dots_ = false;
  std::string_view name_;
  Kind kind_ = Kind::Whole;
  std::vector<std::size_t> next_;   // at a "{" or a list's comma: the list's next comma, or its "}"
  std::vector<std::size_t> close_;  // the first "]" at or after each position
};

CredentialPaths::CredentialPaths() = default;
CredentialPaths::~CredentialPaths() = default;

bool token_names_credential(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
  if (!raw.empty() && (raw.back() == '"' || raw.back() == '\'')) raw.remove_suffix(1);
  thread_local CredentialPaths paths;
  return paths.literal_path(raw);
}

bool text_may_name_credential(std::string_view text) {
  if (!is_ascii(text)) return true;
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  for (auto name : table_names())
    if (lower.find(name) != std::string::npos) return true;
  return lower.find(".keychain-db") != std::string::npos || lower.find(".env.") != std::string::npos;
}

bool CredentialPaths::literal_path(std::string_view text) {
  // Backslashes separate segments as slashes do (path() splits at both).
  quoting_.assign(text.size(), Quoting::Literal);
  return path(text, quoting_.data(), false, false);
}

bool CredentialPaths::word(const ShellWord& word) {
  // Unquoted braces, and whether a list holds a "/" (then its words are listed).
  bool braces = false, slash_in_list = false;
  int depth = 0;
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    if (!word.active(i)) continue;
    const char c = word.text[i];
    if (c == '{' && !(i > 0 && word.text[i - 1] == '$')) {
      braces = true;
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (c == '/' && depth > 0) {
      slash_in_list = true;
    }
  }
  // Each piece between "=" (outside braces) is a path.
  auto judge = [&](const ShellWord& w, bool spell_braces) {
    const std::string& text = w.text;
    std::size_t piece_start = 0;
    int open = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size()) {
        if (spell_braces && w.active(i) && text[i] == '{') ++open;
        if (spell_braces && w.active(i) && text[i] == '}' && open > 0) --open;
        if (text[i] != '=' || open > 0) continue;
      }
      if (path(std::string_view(text).substr(piece_start, i - piece_start), w.quoting.data() + piece_start, false,
               spell_braces))
        return true;
      piece_start = i + 1;
    }
    return false;
  };
  if (!braces) return judge(word, false);
  // The alternatives of each segment are spelt in place; a list that holds a "/" may stand for
  // other segments, and is listed (beyond kMaxBraceWords it may stand for any path).
  if (!slash_in_list) return judge(word, true);
  std::vector<ShellWord> words = brace_expansion(word, kMaxBraceWords);
  if (words.empty()) return true;
  for (const ShellWord& w : words)
    if (judge(w, true)) return true;
  return false;
}

std::string_view CredentialPaths::lower_of(const Segment& s) const {
  if (s.lowered == std::string::npos) return s.text;
  return std::string_view(lowered_).substr(s.lowered, s.lowered_size);
}

const CredentialPaths::Segment& CredentialPaths::add_segment(std::string_view raw, const Quoting* quoting,
                                                             bool braces) {
  Segment s;
  s.text = raw;
  // Only a segment with an unquoted wildcard (or, when read, a brace) is matched as a glob.
  for (std::size_t k = 0; k < raw.size(); ++k)
    if ((is_wildcard(raw[k]) || (braces && raw[k] == '{')) && quoting[k] == Quoting::None) {
      s.quoting = quoting;
      s.braces = braces;
      break;
    }
  if (is_ascii(raw)) {
    s.lowered = std::string::npos;
  } else {
    std::string lower = unicode_lower(raw);
    s.lowered = lowered_.size();
    s.lowered_size = lower.size();
    lowered_ += lower;
  }
  spellers_.emplace_back();
  return segments_.emplace_back(s);
}

bool CredentialPaths::path(std::string_view text, const Quoting* quoting, bool dot_wildcards, bool braces) {
  segments_.clear();
  lowered_.clear();
  spellers_.clear();
  bool candidate = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    std::string_view raw = text.substr(start, i - start);
    const Quoting* q = quoting + start;
    start = i + 1;
    if (!kept_segment(raw)) continue;
    const Segment& s = add_segment(raw, q, braces);
    if (!candidate) {
      if (s.quoting != nullptr) {
        candidate = true;
      } else if (s.lowered != std::string::npos) {
        std::string_view lower = lower_of(s);
        candidate = is_table_name(lower) || is_credential_file(lower);
      } else if (raw.size() <= kLongestName) {
        char buffer[kLongestName];
        for (std::size_t k = 0; k < raw.size(); ++k) buffer[k] = ascii_lower(raw[k]);
        candidate = is_table_name(std::string_view(buffer, raw.size())) || is_credential_file(raw);
      } else {
        candidate = is_credential_file(raw);
      }
    }
  }
  if (!candidate || segments_.empty()) return false;
  return segments_name_credential(dot_wildcards, false);
}

// How a segment stands for a name: not at all, exactly (literally in any case, or a choice of
// its brace alternatives), or through a wildcard. With decoys, a wildcard that also stands for
// an ordinary name of the same shape does not count.
CredentialPaths::Spelling CredentialPaths::spelling(const Segment& s, std::string_view name, bool dot_wildcards,
                                                   bool decoys, bool by_extension, SpellingKind kind) const {
  if (s.quoting == nullptr) {
    const std::string_view lower = lower_of(s);
    const bool hit = kind == SpellingKind::Whole    ? iequals(lower, name)
                     : kind == SpellingKind::Prefix ? istarts_with(lower, name)
                                                     : iends_with(lower, name);
    return hit ? Spelling::Exactly : Spelling::No;
  }
  auto& speller = spellers_[static_cast<std::size_t>(&s - segments_.data())];
  if (!speller) speller = std::make_unique<SegmentSpeller>(s.text, s.quoting, s.braces);
  const SegmentSpeller::Masks m = speller->spell(name, dot_wildcards, kind);
  if ((m.exact & speller->end()) != 0) return Spelling::Exactly;
  if ((m.any & speller->end()) == 0) return Spelling::No;
  if (decoys) {
    const std::string other = decoy(name, !by_extension);
    if ((speller->spell(other, dot_wildcards, kind).any & speller->end()) != 0) return Spelling::No;
  }
  return Spelling::ByWildcard;
}

bool CredentialPaths::segments_name_credential(bool dot_wildcards, bool decoys) const {
  const Segment& last = segments_.back();
  // Without decoys a wildcard stands for no hidden name's dot, so only those count through one.
  auto counts = [&](Spelling sp, std::string_view name) {
    return sp == Spelling::Exactly ||
           (sp == Spelling::ByWildcard && (decoys || dot_wildcards || name.starts_with('.')));
  };
  if (last.quoting == nullptr) {
    if (is_credential_file(lower_of(last))) return true;
  } else {
    for (auto file : kCredentialFiles)
      if (counts(spelling(last, file, dot_wildcards, decoys), file)) return true;
    if (counts(spelling(last, ".env.", dot_wildcards, decoys, false, SpellingKind::Prefix), ".env.")) return true;
    // A keychain is one by its ending: its decoy has another.
    const Spelling keychain = spelling(last, ".keychain-db", dot_wildcards, decoys, true, SpellingKind::Suffix);
    if (keychain == Spelling::Exactly || (decoys && keychain == Spelling::ByWildcard)) return true;
  }
  for (const auto& folder : kCredentialFolders) {
    const std::size_t length = folder_length(folder);
    for (std::size_t start = 0; start + length <= segments_.size(); ++start) {
      // A glob may stand for a name that is no hidden name only beside a literal part of the
      // run (or where its shape is checked against a decoy).
      bool literal = false, plain_glob = false, match = true;
      for (std::size_t k = 0; k < length && match; ++k) {
        const Segment& s = segments_[start + k];
        const Spelling sp = spelling(s, folder[k], dot_wildcards, decoys);
        match = sp != Spelling::No;
        if (sp == Spelling::Exactly) {
          literal = true;
        } else {
          plain_glob = plain_glob || !folder[k].starts_with('.');
        }
      }
      if (match && (literal || !plain_glob || decoys || dot_wildcards)) return true;
    }
  }
  return false;
}

bool CredentialPaths::find_pattern(std::string_view pattern, bool whole_path) {
  // find's own wildcards are active whatever the shell's quoting was; "\" makes the next
  // character plain.
  std::string text;
  quoting_.clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      text += pattern[++i];
      quoting_.push_back(Quoting::Literal);
    } else {
      text += pattern[i];
      quoting_.push_back(Quoting::None);
    }
  }
  segments_.clear();
  lowered_.clear();
  spellers_.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !(whole_path && text[i] == '/')) continue;
    std::string_view raw = std::string_view(text).substr(start, i - start);
    const Quoting* q = quoting_.data() + start;
    start = i + 1;
    if (!kept_segment(raw)) continue;
    add_segment(raw, q, false);
  }
  if (segments_.empty()) return false;
  if (segments_name_credential(true, true)) return true;
  // A name test finds a credential folder of one segment wherever it lies.
  if (!whole_path) {
    for (const auto& folder : kCredentialFolders)
      if (folder_length(folder) == 1 && spelling(segments_.back(), folder[0], true, true) != Spelling::No) return true;
  }
  return false;
}

bool names_key_extension(std::string_view text, const Quoting* quoting) {
  std::size_t slash = text.find_last_of('/');
  std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view last = text.substr(from);
  const Quoting* q = quoting + from;
  bool glob = false;
  for (std::size_t k = 0; k < last.size(); ++k) glob = glob || (is_wildcard(last[k]) && q[k] == Quoting::None);
  for (std::string_view extension : {".pem", ".key"}) {
    if (last.size() <= extension.size() || !iends_with(last, extension)) {
      if (!glob) continue;
    } else if (extension == ".pem" && names_certificate(last.substr(0, last.size() - extension.size()))) {
      continue;  // a certificate, or a public key
    }
    if (!glob) return true;
    std::string name = "qqqq" + std::string(extension);
    if (glob_matches(last, q, name) && !glob_matches(last, q, decoy(name, false))) return true;
  }
  return false;
}

bool names_certificate(std::string_view stem) {
  std::string word;
  auto marks = [&] {
    const bool hit = word == "ca" || word.starts_with("pub") || word.find("cert") != std::string::npos ||
                     word.find("crt") != std::string::npos || word.find("chain") != std::string::npos ||
                     word.find("bundle") != std::string::npos;
    word.clear();
    return hit;
  };
  for (char c : stem) {
    const char l = ascii_lower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      word += l;
    } else if (marks()) {
      return true;
    }
  }
  return marks();
}

bool glob_matches(std::string_view glob, const Quoting* quoting, std::string_view name, bool dot_wildcards) {
  auto wildcard = [&](std::size_t p, char c) { return glob[p] == c && quoting[p] == Quoting::None; };
  // A hidden name is matched only by a pattern that spells its dot.
  if (!dot_wildcards && name.starts_with('.') && (glob.empty() || glob[0] != '.')) return false;

  // The length of the bracket expression at p and whether it holds c; 0 when it is unclosed.
  auto bracket = [&](std::size_t p, char c, bool& hit) -> std::size_t {
    std::size_t k = p + 1;
    bool negate = k < glob.size() && (glob[k] == '!' || glob[k] == '^');
    if (negate) ++k;
    const std::size_t first = k;
    hit = false;
    for (; k < glob.size(); ++k) {
      if (glob[k] == ']' && k > first) {
        hit = hit != negate;
        return k + 1 - p;
      }
      char lo = ascii_lower(glob[k]);
      if (k + 2 < glob.size() && glob[k + 1] == '-' && glob[k + 2] != ']') {
        char hi = ascii_lower(glob[k + 2]);
        hit = hit || (c >= lo && c <= hi);
        k += 2;
      } else {
        hit = hit || c == lo;
      }
    }
    return 0;
  };

  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < glob.size() && wildcard(p, '*')) {
      star = p++;
      star_n = n;
      continue;
    }
    if (p < glob.size()) {
      const char c = ascii_lower(name[n]);
      if (wildcard(p, '?')) {
        ++p;
        ++n;
        continue;
      }
      bool hit = false;
      std::size_t length = wildcard(p, '[') ? bracket(p, c, hit) : 0;
      if (length > 0 ? hit : ascii_lower(glob[p]) == c) {
        p += length > 0 ? length : 1;
        ++n;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    n = ++star_n;
  }
  while (p < glob.size() && wildcard(p, '*')) ++p;
  return p == glob.size();
}

}  // namespace orv::computer::safety
