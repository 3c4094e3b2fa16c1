#include "safety/credential_paths.h"

#include <array>
#include <string>
#include <unordered_set>

#include "orv/unicode_text.h"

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

constexpr std::array<std::array<std::string_view, 4>, 26> kCredentialFolders = {{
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
}};

std::size_t folder_length(const std::array<std::string_view, 4>& folder) {
  std::size_t n = 0;
  while (n < folder.size() && !folder[n].empty()) ++n;
  return n;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
  return path(text, quoting_.data(), false);
}

bool CredentialPaths::word(const ShellWord& word) {
  std::vector<ShellWord> words = brace_expansion(word, kMaxBraceWords);
  bool wide = false;
  ShellWord widened;
  if (words.empty()) {
    // More words than are expanded: every list of alternatives stands for any text.
    auto w = braces_as_wildcards(word);
    if (!w) return true;  // a list holds a "/": it may stand for any path at all
    widened = std::move(*w);
    wide = true;
  }
  auto judge = [&](const ShellWord& w) {
    const std::string& text = w.text;
    std::size_t piece_start = 0;
    while (piece_start <= text.size()) {
      std::size_t piece_end = text.find('=', piece_start);
      if (piece_end == std::string::npos) piece_end = text.size();
      if (path(std::string_view(text).substr(piece_start, piece_end - piece_start), w.quoting.data() + piece_start,
               wide))
        return true;
      piece_start = piece_end + 1;
    }
    return false;
  };
  if (wide) return judge(widened);
  for (const ShellWord& w : words)
    if (judge(w)) return true;
  return false;
}

std::string_view CredentialPaths::lower_of(const Segment& s) const {
  if (s.lowered == std::string::npos) return s.text;
  return std::string_view(lowered_).substr(s.lowered, s.lowered_size);
}

const CredentialPaths::Segment& CredentialPaths::add_segment(std::string_view raw, const Quoting* quoting) {
  Segment s;
  s.text = raw;
  // Only a segment with an unquoted wildcard is matched as a glob.
  for (std::size_t k = 0; k < raw.size(); ++k)
    if (is_wildcard(raw[k]) && quoting[k] == Quoting::None) {
      s.quoting = quoting;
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
  return segments_.emplace_back(s);
}

bool CredentialPaths::path(std::string_view text, const Quoting* quoting, bool dot_wildcards) {
  segments_.clear();
  lowered_.clear();
  bool candidate = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    std::string_view raw = text.substr(start, i - start);
    const Quoting* q = quoting + start;
    start = i + 1;
    if (!kept_segment(raw)) continue;
    const Segment& s = add_segment(raw, q);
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

// A segment stands for the name: literally (in any case) or as a glob. With decoys, a glob
// that also stands for an ordinary name of the same shape does not count.
bool CredentialPaths::segment_is(const Segment& s, std::string_view name, bool dot_wildcards, bool decoys,
                                 bool by_extension) const {
  if (s.quoting == nullptr) return iequals(lower_of(s), name);
  if (!glob_matches(s.text, s.quoting, name, dot_wildcards)) return false;
  return !decoys || !glob_matches(s.text, s.quoting, decoy(name, !by_extension), dot_wildcards);
}

bool CredentialPaths::segments_name_credential(bool dot_wildcards, bool decoys) const {
  const Segment& last = segments_.back();
  if (last.quoting == nullptr) {
    if (is_credential_file(lower_of(last))) return true;
  } else {
    for (auto file : kCredentialFiles) {
      // Without decoys only the hidden names count: a wildcard stands for no leading dot.
      if (!decoys && !dot_wildcards && !file.starts_with('.')) continue;
      if (segment_is(last, file, dot_wildcards, decoys)) return true;
    }
    if (segment_is(last, kEnvFileExample, dot_wildcards, decoys)) return true;
    // A keychain is one by its ending: its decoy has another.
    if (decoys && segment_is(last, kKeychainExample, dot_wildcards, true, true)) return true;
  }
  for (const auto& folder : kCredentialFolders) {
    const std::size_t length = folder_length(folder);
    for (std::size_t start = 0; start + length <= segments_.size(); ++start) {
      // A glob may stand for a name that is no hidden name only beside a literal part of the
      // run (or where its shape is checked against a decoy).
      bool literal = false, plain_glob = false, match = true;
      for (std::size_t k = 0; k < length && match; ++k) {
        const Segment& s = segments_[start + k];
        match = segment_is(s, folder[k], dot_wildcards, decoys);
        if (s.quoting == nullptr) {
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
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !(whole_path && text[i] == '/')) continue;
    std::string_view raw = std::string_view(text).substr(start, i - start);
    const Quoting* q = quoting_.data() + start;
    start = i + 1;
    if (!kept_segment(raw)) continue;
    add_segment(raw, q);
  }
  if (segments_.empty()) return false;
  if (segments_name_credential(true, true)) return true;
  // A name test finds a credential folder of one segment wherever it lies.
  if (!whole_path) {
    for (const auto& folder : kCredentialFolders)
      if (folder_length(folder) == 1 && segment_is(segments_.back(), folder[0], true, true)) return true;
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
    if (!glob) {
      if (last.size() > extension.size() && iends_with(last, extension)) return true;
      continue;
    }
    std::string name = "qqqq" + std::string(extension);
    if (glob_matches(last, q, name) && !glob_matches(last, q, decoy(name, false))) return true;
  }
  return false;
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
