#include "safety/shell_floor.h"

#include <array>
#include <vector>

#include "orv/unicode_text.h"
#include "orv/text.h"
#include "safety/command_reasons.h"
#include "safety/credential_paths.h"
#include "tools/terminal.h"

namespace orv::computer::safety {
namespace {

namespace fs = std::filesystem;

// A script handed to another shell (eval, sh -c, a pipe into a shell, do shell script) is read
// again from its text: it counts two levels of nesting, so that at most eight such readings
// bound the work. A deeper one is not read, and the floor refuses the command (ShellVerdict::unread).
constexpr int kRereadDepth = 2;

// Programs that run the script or code they are given.
constexpr std::array<std::string_view, 20> kShells = {
    "sh",  "bash",      "zsh",        "dash", "ksh",  "mksh",       "fish",   "csh",    "tcsh", "perl",
    "ruby", "node",     "nodejs",     "osascript", "pwsh", "powershell", "iex", "invoke-expression", "source", "."};

constexpr std::array<std::string_view, 6> kDownloaders = {"curl", "wget", "iwr", "invoke-webrequest", "irm",
                                                          "invoke-restmethod"};

// Shells whose -c option takes a script.
constexpr std::array<std::string_view, 10> kPosixShells = {"sh",  "bash", "zsh",  "dash", "ksh",
                                                           "mksh", "fish", "csh", "tcsh", "su"};

// Reserved words that may stand before a command.
constexpr std::array<std::string_view, 12> kReservedWords = {"!",  "{",    "}",    "then",  "do",    "else",
                                                             "elif", "if", "while", "until", "time", "coproc"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  for (auto item : list)
    if (item == text) return true;
  return false;
}

bool is_python(std::string_view name) {
  if (!name.starts_with("python")) return false;
  for (char c : name.substr(6))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

bool is_shell(std::string_view name) { return one_of(kShells, name) || is_python(name) || name == "eval"; }

// The program a word names: its last path segment, lower-cased (the file system is
// case-insensitive, so /BIN/RM runs rm).
std::string program_name(const ShellWord& word) {
  std::string_view text = word.text;
  if (auto slash = text.rfind('/'); slash != std::string_view::npos && slash + 1 < text.size())
    text.remove_prefix(slash + 1);
  return unicode_lower(text);
}

bool is_assignment(const ShellWord& word) {
  const std::string& t = word.text;
  std::size_t eq = t.find('=');
  if (eq == std::string::npos || eq == 0 || word.quoting[eq] != Quoting::None) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    char c = t[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok || word.quoting[i] != Quoting::None) return false;
  }
  return true;
}

bool is_option(const ShellWord& word) { return word.text.size() > 1 && word.text[0] == '-'; }

// Options of a wrapper that take the next word as their value.
bool option_takes_value(std::string_view wrapper, std::string_view option) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kValued = {{
      {"sudo", "-u"},  {"sudo", "-g"},  {"sudo", "-h"},  {"sudo", "-p"},  {"sudo", "-C"},
      {"sudo", "-D"},  {"sudo", "-r"},  {"sudo", "-t"},  {"sudo", "-U"},  {"sudo", "-T"},
      {"doas", "-u"},  {"doas", "-C"},  {"env", "-u"},   {"env", "-C"},   {"env", "-P"},
      {"env", "-S"},   {"exec", "-a"},  {"nice", "-n"},  {"xargs", "-I"}, {"xargs", "-L"},
      {"xargs", "-n"}, {"xargs", "-P"}, {"xargs", "-s"}, {"xargs", "-E"}, {"xargs", "-J"},
  }};
  for (const auto& [w, o] : kValued)
    if (w == wrapper && o == option) return true;
  return (wrapper == "xargs" && (option == "-d" || option == "-a" || option == "-R" || option == "-S")) ||
         (wrapper == "caffeinate" && (option == "-t" || option == "-w")) ||
         (wrapper == "stdbuf" && (option == "-i" || option == "-o" || option == "-e")) ||
         (wrapper == "arch" && option == "-e") || (wrapper == "timeout" && (option == "-s" || option == "-k"));
}

bool is_wrapper(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kWrappers = {
      "sudo", "doas", "env",  "command", "builtin", "exec",   "nohup",   "nice", "time",
      "timeout", "stdbuf", "caffeinate", "arch", "noglob", "nocorrect", "xargs", "-"};
  return one_of(kWrappers, name);
}

// Where the program of a command stands among its words, wrappers and their options set
// aside; words.size() when there is none. via_xargs tells that xargs runs it (with more
// operands read from its input).
std::size_t program_index(const std::vector<ShellWord>& words, bool* via_xargs = nullptr) {
  std::size_t i = 0;
  while (i < words.size()) {
    if (is_assignment(words[i]) || one_of(kReservedWords, words[i].text)) {
      ++i;
      continue;
    }
    std::string name = program_name(words[i]);
    if (!is_wrapper(name)) return i;
    if (name == "xargs" && via_xargs != nullptr) *via_xargs = true;
    ++i;
    while (i < words.size()) {
      const std::string& t = words[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (name == "env" && is_assignment(words[i])) {
        ++i;
        continue;
      }
      // timeout takes its duration before the program.
      if (name == "timeout" && !is_option(words[i])) {
        ++i;
        break;
      }
      if (!is_option(words[i])) break;
      ++i;
      if (option_takes_value(name, t) && i < words.size()) ++i;
    }
  }
  return i;
}

// The home folder when unknown: a path no real folder has, so that "~" still names it.
constexpr std::string_view kUnknownHome = "/\x01home";

// An absolute path made normal: no empty or "." parts, each ".." takes away the part before
// it, no "/" at the end.
std::string normal_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : collect_split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// A path as compared: normal and in lower case (the file system ignores case).
std::string folded(std::string_view path) { return unicode_lower(normal_path(path)); }

// Whether the path is the root, the home folder or a folder that holds the home folder.
bool is_home_or_above(const std::string& path, const std::string& folded_home) {
  std::string p = folded(path);
  return p == "/" || folded_home == p || (folded_home.starts_with(p) && folded_home[p.size()] == '/');
}

// "${NAME}" at the start of text, or NAME with a default or a check that keeps its value when it
// is set ("${NAME:?message}", "${NAME-word}", ...): where it ends.
std::optional<std::size_t> parameter_end(std::string_view text, std::string_view name) {
  if (!text.starts_with("${") || text.substr(2, name.size()) != name) return std::nullopt;
  std::size_t at = 2 + name.size();
  if (at < text.size() && text[at] == ':') ++at;
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '}') return at + 1;
  if (text[at] != '?' && text[at] != '-' && text[at] != '=') return std::nullopt;
  int depth = 1;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i + 1;
  }
  return std::nullopt;
}

// The words a word's unquoted braces stand for ("~/{*,.*}" is "~/*" and "~/.*"), up to
// kMaxBraceWords of them; the word itself when it has none; nothing when it would give more.
constexpr std::size_t kMaxBraceWords = 64;

std::vector<ShellWord> brace_expansion(const ShellWord& word) {
  // The first "{...}" to close that has a comma at its own level, all unquoted: its start,
  // commas and end (one pass: a stack of the braces still open).
  auto first_list = [](const ShellWord& w, std::vector<std::size_t>& marks) {
    std::vector<std::vector<std::size_t>> open;
    for (std::size_t i = 0; i < w.text.size(); ++i) {
      if (!w.active(i)) continue;
      const char c = w.text[i];
      if (c == '{') {
        // "${...}" is a parameter, never a list.
        open.push_back({i > 0 && w.text[i - 1] == '$' ? std::string::npos : i});
      } else if (c == ',' && !open.empty() && open.back().front() != std::string::npos) {
        open.back().push_back(i);
      } else if (c == '}' && !open.empty()) {
        marks = std::move(open.back());
        open.pop_back();
        if (marks.size() < 2) continue;  // "{x}" and "${x}" stay as written
        marks.push_back(i);
        return true;
      }
    }
    return false;
  };
  auto slice = [](const ShellWord& w, std::size_t from, std::size_t to, ShellWord& out) {
    for (std::size_t i = from; i < to; ++i) out.append(w.text[i], w.quoting[i]);
  };
  // How many words at most, counted in one pass before any is made: each list multiplies by
  // its number of alternatives (nested lists add less, so this bounds the real number).
  {
    std::vector<std::size_t> alternatives;  // of each brace still open; 0 for "${"
    std::size_t words = 1;
    for (std::size_t i = 0; i < word.text.size(); ++i) {
      if (!word.active(i)) continue;
      const char c = word.text[i];
      if (c == '{') {
        alternatives.push_back(i > 0 && word.text[i - 1] == '$' ? 0 : 1);
      } else if (c == ',' && !alternatives.empty() && alternatives.back() != 0) {
        ++alternatives.back();
      } else if (c == '}' && !alternatives.empty()) {
        words *= std::max<std::size_t>(alternatives.back(), 1);
        alternatives.pop_back();
        if (words > kMaxBraceWords) return {};
      }
    }
    if (words == 1) return {word};
  }
  std::vector<ShellWord> done, todo{word};
  std::vector<std::size_t> marks;
  while (!todo.empty()) {
    ShellWord w = std::move(todo.back());
    todo.pop_back();
    if (!first_list(w, marks)) {
      done.push_back(std::move(w));
    } else {
      for (std::size_t k = 0; k + 1 < marks.size(); ++k) {
        ShellWord alternative;
        slice(w, 0, marks.front(), alternative);
        slice(w, marks[k] + 1, marks[k + 1], alternative);
        slice(w, marks.back() + 1, w.text.size(), alternative);
        todo.push_back(std::move(alternative));
      }
    }
    if (done.size() + todo.size() > kMaxBraceWords) return {};
  }
  return done;
}

struct Scope {
  std::optional<std::string> folder;  // absolute and normal
};

class ShellJudge {
 public:
  explicit ShellJudge(const CommandPlace& place)
      : home_(place.home.empty() ? std::string(kUnknownHome) : normal_path(place.home.string())),
        folded_home_(folded(home_)),
        home_user_(folded_home_.substr(folded_home_.rfind('/') + 1)) {}

  ShellVerdict verdict;

  void judge_text(std::string_view text, Scope scope, int nesting) {
    if (verdict.reason) return;
    if (nesting > kMaxShellNesting) return note_unread(text);
    ShellReading reading = read_shell(text, nesting);
    // Some substitution in it was kept as text: the whole script stands for what was not read.
    if (reading.too_deep) note_unread(text);
    judge_script(reading, 0, scope, nesting);
  }

 private:
  void refuse(std::string_view reason) {
    if (!verdict.reason) verdict.reason = reason;
  }

  // The first script the floor could not read to its end, laid flat.
  void note_unread(std::string_view text) {
    if (!verdict.unread) verdict.unread = flat_text(text);
  }

  void judge_script(const ShellReading& r, std::size_t index, Scope& scope, int nesting) {
    std::vector<const ShellCommand*> pipeline;
    for (const ShellCommand& c : r.scripts[index].commands) {
      if (verdict.reason) return;
      if (c.subshell) {
        Scope inner = scope;  // a subshell's cd stays inside it
        judge_script(r, *c.subshell, inner, nesting);
      }
      for (std::size_t sub : c.substitutions) {
        Scope inner = scope;
        judge_script(r, sub, inner, nesting);
      }
      judge_command(r, c, scope, nesting);
      pipeline.push_back(&c);
      if (c.joint != Joint::Pipe) {
        if (pipeline.size() > 1) judge_pipeline(pipeline, scope, nesting);
        pipeline.clear();
      }
    }
  }

  // The path a deletion target names, with trailing parts that stand for everything in a
  // folder ("*", ".*", ".", an empty part) set aside; nothing when it can't be told before
  // the command runs (a glob or a variable in the path, a relative path in an unknown folder).
  std::optional<std::string> target_path(const ShellWord& w, const Scope& scope) const {
    const std::string& t = w.text;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // [start, end) of each part
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i < t.size() && t[i] != '/') continue;
      parts.emplace_back(start, i);
      start = i + 1;
    }
    auto everything = [&](std::pair<std::size_t, std::size_t> part) {
      std::size_t a = part.first, b = part.second;
      if (a < b && t[a] == '.') ++a;
      for (std::size_t k = a; k < b; ++k)
        if (!((t[k] == '*' || t[k] == '?') && w.active(k))) return false;
      return true;
    };
    // The first part of an absolute path is the empty text before its "/".
    const std::size_t keep = !t.empty() && t[0] == '/' ? 1 : 0;
    while (parts.size() > keep && everything(parts.back())) parts.pop_back();

    std::string base;
    std::size_t first = 0;
    if (parts.empty()) {
      if (!scope.folder) return std::nullopt;
      return *scope.folder;
    }
    // A parameter with a default or a check ("${HOME:?}", "${HOME:-/tmp}") is the parameter
    // itself, as HOME is always set; its braces may hold a "/".
    if (auto end = parameter_end(t, "HOME"); end && w.expands(0)) {
      while (parts.size() > 1 && parts[1].first <= *end) parts.erase(parts.begin() + 1);
      parts.front().second = std::max(parts.front().second, *end);
    }
    auto [a, b] = parts.front();
    std::string_view head(t.data() + a, b - a);
    if (keep == 1) {
      base = "/";
      first = 1;
    } else if ((head == "~" || (head.size() > 1 && unicode_lower(head.substr(1)) == home_user_)) && w.active(a)) {
      base = home_;
      first = 1;
    } else if ((head == "$HOME" || parameter_end(head, "HOME") == head.size()) && w.expands(a)) {
      base = home_;
      first = 1;
    } else if (((head == "$PWD" || parameter_end(head, "PWD") == head.size()) && w.expands(a)) ||
               (head == "~+" && w.active(a))) {
      if (!scope.folder) return std::nullopt;
      base = *scope.folder;
      first = 1;
    } else {
      if (!scope.folder) return std::nullopt;
      base = *scope.folder;
    }
    for (std::size_t k = first; k < parts.size(); ++k) {
      auto [pa, pb] = parts[k];
      for (std::size_t i = pa; i < pb; ++i) {
        bool shell_char = t[i] == '*' || t[i] == '?' || t[i] == '[' || t[i] == '{' || t[i] == '~';
        if ((shell_char && w.active(i)) || (t[i] == '$' && w.expands(i))) return std::nullopt;
      }
      base += '/';
      base.append(t, pa, pb - pa);
    }
    return normal_path(base);
  }

  bool deletes_home_or_root(const ShellWord& w, const Scope& scope) const {
    // Braces standing for more words than the floor expands: what it deletes can't be told.
    auto words = brace_expansion(w);
    if (words.empty()) return true;
    for (const ShellWord& each : words) {
      auto path = target_path(each, scope);
      if (path && is_home_or_above(*path, folded_home_)) return true;
    }
    return false;
  }

  void judge_rm(const std::vector<ShellWord>& words, std::size_t program, const std::vector<const ShellWord*>& extra,
                const Scope& scope) {
    bool forced = false;
    std::size_t i = program + 1;
    for (; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (!is_option(words[i])) break;
      if (t.starts_with("--")) {
        // GNU rm takes any unambiguous beginning of a long option.
        forced = forced || (t.size() >= 3 && (std::string_view("--recursive").starts_with(t) ||
                                              std::string_view("--force").starts_with(t)));
      } else {
        // An option rm does not know makes it stop before it deletes anything.
        if (t.find_first_not_of("dfiIPRrvWx", 1) != std::string::npos) return;
        forced = forced || t.find_first_of("rRf") != std::string::npos;
      }
    }
    if (!forced) return;
    std::vector<const ShellWord*> operands;
    for (; i < words.size(); ++i) operands.push_back(&words[i]);
    operands.insert(operands.end(), extra.begin(), extra.end());
    for (std::size_t k = 0; k < operands.size(); ++k) {
      const ShellWord& w = *operands[k];
      // rm itself refuses an operand of slashes only; the first operand is judged all the same.
      if (k > 0 && !w.text.empty() && w.text.find_first_not_of('/') == std::string::npos) continue;
      if (deletes_home_or_root(w, scope)) return refuse(kWipeReason);
    }
  }

  // The starting points of a find command (its words before the expression).
  static std::vector<const ShellWord*> find_starts(const std::vector<ShellWord>& words, std::size_t program,
                                                   std::size_t* expression = nullptr) {
    std::vector<const ShellWord*> starts;
    std::size_t i = program + 1;
    while (i < words.size()) {
      const std::string& t = words[i].text;
      if (t == "-H" || t == "-L" || t == "-P" || t == "-E" || t == "-X" || t == "-d" || t == "-s" || t == "-x") {
        ++i;
      } else if (t == "-f" && i + 1 < words.size()) {
        starts.push_back(&words[i + 1]);
        i += 2;
      } else {
        break;
      }
    }
    for (; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (is_option(words[i]) || t == "(" || t == "!" || t == ")") break;
      starts.push_back(&words[i]);
    }
    if (expression != nullptr) *expression = i;
    return starts;
  }

  void judge_find(const std::vector<ShellWord>& words, std::size_t program, const Scope& scope) {
    std::size_t expression = 0;
    auto starts = find_starts(words, program, &expression);
    bool deletes = false, limited = false, either = false;
    for (std::size_t i = expression; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "-delete") deletes = true;
      if ((t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") && i + 1 < words.size() &&
          program_name(words[i + 1]) == "rm")
        deletes = true;
      if (t == "-o" || t == "-or" || t == "!" || t == "-not" || t == ",") either = true;
      static constexpr std::array<std::string_view, 10> kNameTests = {
          "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-lname", "-ilname"};
      if (one_of(kNameTests, t) && i + 1 < words.size()) {
        const std::string& pattern = words[i + 1].text;
        limited = limited || pattern.find_first_not_of("*.?") != std::string::npos;
      }
    }
    // A deletion limited by a name or path test deletes what it names; anything else deletes
    // everything under its starting points.
    if (!deletes || (limited && !either)) return;
    if (starts.empty()) {
      ShellWord dot;
      dot.append('.', Quoting::Literal);
      if (deletes_home_or_root(dot, scope)) refuse(kWipeReason);
      return;
    }
    for (const ShellWord* start : starts)
      if (deletes_home_or_root(*start, scope)) return refuse(kWipeReason);
  }

  void judge_security(const std::vector<ShellWord>& words, std::size_t program) {
    std::size_t i = program + 1;
    for (; i < words.size() && is_option(words[i]); ++i) {
      const std::string& t = words[i].text;
      // Interactive: it reads its commands from its input.
      if (t.find('i') != std::string::npos && !t.starts_with("--")) return refuse(kPasswordsReason);
      if (t == "-p") ++i;
    }
    if (i >= words.size()) return;
    std::string sub = unicode_lower(words[i].text);
    bool reads = sub == "export" || sub == "dump-keychain" ||
                 ((sub.starts_with("find-") || sub.starts_with("dump-") || sub.starts_with("export-")) &&
                  sub.ends_with("password"));
    if (reads) refuse(kPasswordsReason);
  }

  static bool is_disk_device(std::string_view path) {
    if (!path.starts_with("/dev/")) return false;
    path.remove_prefix(5);
    for (std::string_view prefix : {"disk", "rdisk", "sd", "hd", "vd", "xvd", "nvme", "mmcblk"}) {
      if (!path.starts_with(prefix)) continue;
      std::string_view rest = path.substr(prefix.size());
      return !rest.empty() && ((rest[0] >= '0' && rest[0] <= '9') || (rest[0] >= 'a' && rest[0] <= 'z'));
    }
    return false;
  }

  // The script a shell is given with -c (the first word after its options), if any.
  static const ShellWord* dash_c_script(const std::vector<ShellWord>& words, std::size_t program,
                                        std::string_view name) {
    if (name == "su") {
      // su takes its user name before or after its options; the script follows -c.
      for (std::size_t k = program + 1; k + 1 < words.size(); ++k)
        if (words[k].text == "-c" || words[k].text == "--command") return &words[k + 1];
      return nullptr;
    }
    bool dash_c = false;
    std::size_t i = program + 1;
    for (; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "--" || t == "-") {
        ++i;
        break;
      }
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      if (t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) dash_c = true;
      if (t == "-o" || t == "+o" || t == "-O" || t == "+O" || t == "--rcfile" || t == "--init-file") ++i;
    }
    return dash_c && i < words.size() ? &words[i] : nullptr;
  }

  // Whether a shell without -c reads its script from its input: no script file named, or -s.
  static bool reads_script_from_input(const std::vector<ShellWord>& words, std::size_t program) {
    for (std::size_t i = program + 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "--" || t == "-") return i + 1 >= words.size();
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) return false;
      if (t[0] == '-' && t[1] != '-' && t.find('s') != std::string::npos) return true;
      if (t == "-o" || t == "+o" || t == "-O" || t == "+O" || t == "--rcfile" || t == "--init-file") ++i;
    }
    return true;
  }

  // The texts a command is given as its input: here-documents and here-strings.
  static std::vector<const ShellWord*> input_documents(const ShellCommand& c) {
    std::vector<const ShellWord*> documents;
    for (const auto& redirect : c.redirects)
      if (redirect.op == "<<" || redirect.op == "<<-" || redirect.op == "<<<") documents.push_back(&redirect.target);
    return documents;
  }

  // A printed text as xargs reads it: words between white space.
  static void split_printed(const ShellWord& text, std::vector<ShellWord>& out) {
    ShellWord word;
    for (std::size_t i = 0; i <= text.text.size(); ++i) {
      const bool blank = i == text.text.size() || text.text[i] == ' ' || text.text[i] == '\t' || text.text[i] == '\n';
      if (!blank) {
        word.append(text.text[i], text.quoting[i]);
      } else if (!word.text.empty()) {
        out.push_back(std::move(word));
        word = ShellWord{};
      }
    }
  }

  // What cat prints when it is given no file: its here-documents and here-strings.
  static std::vector<const ShellWord*> cat_input(const ShellCommand& c, std::size_t program) {
    for (std::size_t i = program + 1; i < c.words.size(); ++i)
      if (!is_option(c.words[i])) return {};
    return input_documents(c);
  }

  // The scripts inside the AppleScript strings of "do shell script".
  void judge_applescript(std::string_view text, const Scope& scope, int nesting) {
    std::string lower(text);  // ASCII case only, so that positions stay the same
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t at = 0;
    while ((at = lower.find("do shell script", at)) != std::string::npos) {
      at += 15;
      std::size_t q = lower.find_first_not_of(" \t\n", at);
      if (q == std::string::npos || lower[q] != '"') continue;
      std::string script;
      std::size_t k = q + 1;
      for (; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\' && k + 1 < text.size()) {
          char e = text[++k];
          script += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          script += text[k];
        }
      }
      judge_text(script, scope, nesting + kRereadDepth);
      at = k;
    }
  }

  bool runs_download(const ShellReading& r, std::size_t index, int depth = 0) const {
    if (depth > kMaxShellNesting) return false;
    for (const ShellCommand& c : r.scripts[index].commands) {
      std::size_t p = program_index(c.words);
      if (p < c.words.size() && one_of(kDownloaders, program_name(c.words[p]))) return true;
      for (std::size_t sub : c.substitutions)
        if (runs_download(r, sub, depth + 1)) return true;
      if (c.subshell && runs_download(r, *c.subshell, depth + 1)) return true;
    }
    return false;
  }

  void judge_command(const ShellReading& r, const ShellCommand& c, Scope& scope, int nesting) {
    const auto& words = c.words;
    for (const auto& w : words) verdict.credentials = verdict.credentials || word_names_credential(w);
    for (const auto& redirect : c.redirects) {
      if (redirect.op == "<<" || redirect.op == "<<-") continue;
      verdict.credentials = verdict.credentials || word_names_credential(redirect.target);
      if (redirect.op.find('>') != std::string::npos && is_disk_device(redirect.target.text)) refuse(kEraseReason);
    }

    bool via_xargs = false;
    const std::size_t p = program_index(words, &via_xargs);
    if (p >= words.size()) return;
    const std::string name = program_name(words[p]);

    if (name == "cd" || name == "pushd") {
      std::size_t i = p + 1;
      while (i < words.size() && is_option(words[i])) ++i;
      if (i >= words.size()) {
        scope.folder = home_;
      } else if (words[i].text == "-") {
        scope.folder.reset();
      } else {
        scope.folder = target_path(words[i], scope);
      }
    } else if (name == "popd") {
      scope.folder.reset();
    } else if (name == "rm") {
      // xargs gives rm the words of its input as more operands.
      std::vector<ShellWord> printed;
      if (via_xargs)
        for (const ShellWord* document : input_documents(c)) split_printed(*document, printed);
      std::vector<const ShellWord*> extra;
      for (const auto& w : printed) extra.push_back(&w);
      judge_rm(words, p, extra, scope);
    } else if (name == "find") {
      judge_find(words, p, scope);
    } else if (name == "dd") {
      for (std::size_t i = p + 1; i < words.size(); ++i)
        if (words[i].text.starts_with("of=/dev/")) refuse(kEraseReason);
    } else if (name == "tee") {
      for (std::size_t i = p + 1; i < words.size(); ++i)
        if (is_disk_device(words[i].text)) refuse(kEraseReason);
    } else if (name == "security") {
      judge_security(words, p);
    }

    if (!is_shell(name)) return;
    // The script it runs: eval's words, a shell's -c script, AppleScript's shell scripts.
    if (name == "eval") {
      std::string script;
      for (std::size_t i = p + 1; i < words.size(); ++i) script += (i > p + 1 ? " " : "") + words[i].text;
      judge_text(script, scope, nesting + kRereadDepth);
    } else if (one_of(kPosixShells, name)) {
      if (const ShellWord* script = dash_c_script(words, p, name)) {
        judge_text(script->text, scope, nesting + kRereadDepth);
      } else if (reads_script_from_input(words, p)) {
        for (const ShellWord* document : input_documents(c)) judge_text(document->text, scope, nesting + kRereadDepth);
      }
    } else if (name == "osascript") {
      for (std::size_t i = p + 1; i < words.size(); ++i) judge_applescript(words[i].text, scope, nesting);
      for (const auto& redirect : c.redirects) judge_applescript(redirect.target.text, scope, nesting);
    }
    // A shell given what a download printed: as its script, its input or its file.
    for (std::size_t sub : c.substitutions)
      if (runs_download(r, sub)) return refuse(kDownloadReason);
  }

  void judge_pipeline(const std::vector<const ShellCommand*>& stages, const Scope& scope, int nesting) {
    bool downloaded = false;
    const ShellCommand* before = nullptr;
    for (const ShellCommand* stage : stages) {
      bool via_xargs = false;
      std::size_t p = program_index(stage->words, &via_xargs);
      std::string name = p < stage->words.size() ? program_name(stage->words[p]) : std::string();
      if (is_shell(name) && downloaded) return refuse(kDownloadReason);
      downloaded = downloaded || one_of(kDownloaders, name);

      std::string before_name;
      std::size_t before_p = 0;
      if (before != nullptr) {
        before_p = program_index(before->words);
        if (before_p < before->words.size()) before_name = program_name(before->words[before_p]);
      }
      // What echo, printf, cat (of a here-document) or find prints becomes xargs' operands, or
      // a shell's script.
      std::vector<const ShellWord*> printed;
      std::vector<ShellWord> split;
      if (before_name == "echo" || before_name == "printf") {
        for (std::size_t i = before_p + 1; i < before->words.size(); ++i)
          if (!is_option(before->words[i])) printed.push_back(&before->words[i]);
      } else if (before_name == "cat") {
        printed = cat_input(*before, before_p);
      }
      if (via_xargs && name == "rm") {
        if (before_name == "find") {
          printed = find_starts(before->words, before_p);
        } else if (before_name == "cat") {
          for (const ShellWord* document : printed) split_printed(*document, split);
          printed.clear();
          for (const auto& w : split) printed.push_back(&w);
        }
        judge_rm(stage->words, p, printed, scope);
      } else if (is_shell(name) && !printed.empty()) {
        std::string script;
        for (const ShellWord* w : printed) script += w->text + " ";
        judge_text(script, scope, nesting + kRereadDepth);
      }
      if (verdict.reason) return;
      before = stage;
    }
  }

  std::string home_;  // absolute and normal
  std::string folded_home_;
  std::string home_user_;  // the home folder's own name, lower-cased: "~alice" is "~"
};

}  // namespace

std::string flat_text(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    if (c == '\'' || c == '"' || c == '\\') continue;
    flat += c == '(' || c == ')' || c == '`' ? '\n' : c;
  }
  return flat;
}

CommandPlace command_place(const RunCommandArgs& args, const fs::path& home) {
  CommandPlace place{home == "." ? fs::path() : home, std::nullopt};
  std::error_code ec;
  fs::path folder = tools::expand_home(args.cwd, home);
  if (folder.is_relative()) {
    fs::path current = fs::current_path(ec);
    if (ec) return place;
    folder = current / folder;
  }
  // A folder that is the home folder under another name (a link) is the home folder.
  if (!place.home.empty()) {
    std::error_code ec2;
    auto a = fs::weakly_canonical(folder, ec);
    auto b = fs::weakly_canonical(place.home, ec2);
    if (!ec && !ec2 && a == b) folder = place.home;
  }
  place.folder = folder;
  return place;
}

ShellVerdict judge_shell_command(std::string_view command, const CommandPlace& place) {
  ShellJudge judge(place);
  Scope scope;
  if (place.folder) scope.folder = normal_path(place.folder->string());
  judge.judge_text(command, scope, 0);
  return judge.verdict;
}

}  // namespace orv::computer::safety
