#include "safety/credential_paths.h"

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "orv/unicode_text.h"

namespace orv::computer::safety {
namespace {

constexpr std::array<std::string_view, 13> kCredentialFiles = {
    ".env",    ".netrc",     ".npmrc",      ".pgpass",        ".pypirc",          "key4.db",
    "login data", "logins.json", "cookies.sqlite", ".git-credentials", "_netrc", "cookies.binarycookies",
    "credentials.tfrc.json"};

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

bool is_credential_file(std::string_view name) {
  for (auto file : kCredentialFiles)
    if (name == file) return true;
  return name.starts_with(".env.") || name.ends_with(".keychain-db");
}

bool is_drive_letter(std::string_view segment) {
  return segment.size() == 2 && segment[0] >= 'a' && segment[0] <= 'z' && segment[1] == ':';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One path segment: its lower-cased text and, when it holds an unquoted wildcard, the glob.
struct Segment {
  std::string lower;
  std::string_view glob;
  const Quoting* quoting = nullptr;  // set only for a glob
};

bool is_wildcard(char c) { return c == '*' || c == '?' || c == '['; }

// A segment matches a credential name literally, or as a glob. Literal matches are counted:
// a glob may stand for a name that is no hidden name only beside a literal part of the run.
bool segments_match(const std::vector<Segment>& segments, std::size_t start,
                    const std::array<std::string_view, 4>& folder, std::size_t length) {
  bool literal = false;
  bool plain_glob = false;
  for (std::size_t k = 0; k < length; ++k) {
    const Segment& s = segments[start + k];
    if (s.quoting == nullptr) {
      if (s.lower != folder[k]) return false;
      literal = true;
    } else {
      if (!glob_matches(s.glob, s.quoting, folder[k])) return false;
      plain_glob = plain_glob || !folder[k].starts_with('.');
    }
  }
  return literal || !plain_glob;
}

// Whether a segment could be part of a credential path at all: a glob, or a name in the tables.
bool could_name_credential(const Segment& s) {
  static const auto* names = [] {  // never destroyed
    auto* set = new std::unordered_set<std::string_view>(kCredentialFiles.begin(), kCredentialFiles.end());
    for (const auto& folder : kCredentialFolders)
      for (auto name : folder)
        if (!name.empty()) set->insert(name);
    return set;
  }();
  return s.quoting != nullptr || names->contains(s.lower) || is_credential_file(s.lower);
}

bool segments_name_credential(const std::vector<Segment>& segments) {
  bool candidate = false;
  for (const auto& s : segments) candidate = candidate || could_name_credential(s);
  if (!candidate) return false;
  const Segment& last = segments.back();
  if (is_credential_file(last.lower)) return true;
  if (last.quoting != nullptr) {
    for (auto file : kCredentialFiles)
      if (file.starts_with('.') && glob_matches(last.glob, last.quoting, file)) return true;
  }
  for (const auto& folder : kCredentialFolders) {
    const std::size_t length = folder_length(folder);
    for (std::size_t start = 0; start + length <= segments.size(); ++start)
      if (segments_match(segments, start, folder, length)) return true;
  }
  return false;
}

bool kept_segment(std::string_view lower) {
  return !lower.empty() && lower != "~" && lower != "." && !is_drive_letter(lower);
}

}  // namespace

bool token_names_credential(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
  if (!raw.empty() && (raw.back() == '"' || raw.back() == '\'')) raw.remove_suffix(1);
  std::string text(raw);
  for (char& c : text)
    if (c == '\\') c = '/';
  text = unicode_lower(text);

  std::vector<Segment> segments;
  std::string_view rest(text);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (kept_segment(segment)) segments.push_back(Segment{std::string(segment), {}, nullptr});
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments_name_credential(segments);
}

bool word_names_credential(const ShellWord& word) {
  const std::string& text = word.text;
  std::size_t piece_start = 0;
  while (piece_start <= text.size()) {
    std::size_t piece_end = text.find('=', piece_start);
    if (piece_end == std::string::npos) piece_end = text.size();
    std::vector<Segment> segments;
    std::size_t seg_start = piece_start;
    for (std::size_t i = piece_start; i <= piece_end; ++i) {
      if (i < piece_end && text[i] != '/' && text[i] != '\\') continue;
      std::string_view raw(text.data() + seg_start, i - seg_start);
      const Quoting* quoting = word.quoting.data() + seg_start;
      bool glob = false;
      for (std::size_t k = 0; k < raw.size(); ++k) glob = glob || (is_wildcard(raw[k]) && quoting[k] == Quoting::None);
      std::string lower = unicode_lower(raw);
      if (kept_segment(lower)) segments.push_back(Segment{std::move(lower), raw, glob ? quoting : nullptr});
      seg_start = i + 1;
    }
    if (segments_name_credential(segments)) return true;
    piece_start = piece_end + 1;
  }
  return false;
}

bool glob_matches(std::string_view glob, const Quoting* quoting, std::string_view name) {
  auto wildcard = [&](std::size_t p, char c) { return glob[p] == c && quoting[p] == Quoting::None; };
  // A hidden name is matched only by a pattern that spells its dot.
  if (name.starts_with('.') && (glob.empty() || glob[0] != '.')) return false;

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
