#include "safety/shell_floor.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orv/text.h"
#include "orv/unicode_text.h"
#include "safety/command_reasons.h"
#include "safety/credential_paths.h"
#include "safety/deletion_programs.h"
#include "safety/interpreter_code.h"
#include "safety/script_files.h"
#include "safety/shell_floor_programs.h"
#include "safety/shell_values.h"
#include "tools/terminal.h"

namespace orv::computer::safety {
namespace {

namespace fs = std::filesystem;

// A script handed to another shell (eval, sh -c, a pipe into a shell, an alias, ...) is read
// again from its text: it counts two levels of nesting, so that at most eight such readings
// nest. A deeper one is not read, and the floor refuses the command (ShellVerdict::unread).
constexpr int kRereadDepth = 2;
// The work of one judgement (characters read, words judged) is held to this many times the
// command's length (and at least kWorkFloor): what lies beyond is refused as unread.
constexpr std::size_t kWorkPerCharacter = 12;
constexpr std::size_t kWorkFloor = 1 << 16;
// The folders a command may run in, after changes of folder that may fail: more can't be told
// apart.
constexpr std::size_t kMaxFolders = 8;
// A function calling itself through this many calls is not followed further.
constexpr std::size_t kMaxCallDepth = 8;

// The home folder when unknown: a path no real folder has, so that "~" still names it.
constexpr std::string_view kUnknownHome = "/\x01home";

bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool is_reserved_word(std::string_view text) {
  switch (text.size()) {
    case 1: return text[0] == '!' || text[0] == '{' || text[0] == '}';
    case 2: return text == "do" || text == "if" || text == "fi";
    case 4: return text == "then" || text == "else" || text == "elif" || text == "time" || text == "done" ||
                   text == "esac";
    case 5: return text == "while" || text == "until";
    case 6: return text == "coproc";
    default: return false;
  }
}

bool is_identifier_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// NAME=value or NAME+=value, the name unquoted: the name's length, or 0.
std::size_t assignment_name(const ShellWord& word) {
  const std::string& t = word.text;
  std::size_t i = 0;
  while (i < t.size() && is_identifier_char(t[i]) && word.quoting[i] == Quoting::None) ++i;
  if (i == 0 || !is_identifier_start(t[0])) return 0;
  if (i < t.size() && t[i] == '=' && word.quoting[i] == Quoting::None) return i;
  if (i + 1 < t.size() && t[i] == '+' && t[i + 1] == '=' && word.quoting[i] == Quoting::None) return i;
  return 0;
}

bool is_assignment(const ShellWord& word) { return assignment_name(word) > 0; }

bool is_option(const ShellWord& word) { return word.text.size() > 1 && word.text[0] == '-'; }

// In a word of clustered short options ("-qc", "-xc"), what follows the option letter: the
// rest of the word, or "" when it is the last letter (the next word is then its value).
// Nothing when the letter isn't there, or stands after a letter that takes the rest as its
// value (takes_value).
std::optional<std::string_view> short_option_value(std::string_view t, char letter, std::string_view takes_value) {
  if (t.size() < 2 || t[0] != '-' || t[1] == '-') return std::nullopt;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (t[k] == letter) return t.substr(k + 1);
    if (takes_value.find(t[k]) != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

bool all_literal_or_plain(const ShellWord& word) {
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    const char c = word.text[i];
    if (word.quoting[i] != Quoting::Literal && (c == '$' || c == '`')) return false;
    if (word.quoting[i] == Quoting::None && (c == '*' || c == '?' || c == '[' || c == '{' || c == '~')) return false;
  }
  return true;
}

// Whether a word holds anything the shell would expand into text it can't know: parameters,
// substitutions (globs and tildes aside).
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

// Whether a word holds a parameter the shell expands ($x, ${x}, "$@"): what a substitution
// prints can't be told, and splits into nothing the floor can read.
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

// Whether the shell, reading the word's text again, reads the same word: nothing in it is a
// quote, an escape, an operator or an expansion, and nothing quoted would become active.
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

ShellWord plain_word(std::string_view text, Quoting q = Quoting::Literal) {
  ShellWord w;
  for (char c : text) w.append(c, q);
  return w;
}

ShellWord unknown_word() { return plain_word(std::string_view(&kUnknown, 1), Quoting::None); }

// A word written back as shell text that reads as the same word.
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
  if (w.text.empty()) out = "''";
  return out;
}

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

// A path as compared: normal and in lower case (file systems may ignore case).
std::string folded(std::string_view path) { return unicode_lower(normal_path(path)); }

// Where a stream of text comes from. The order is the strength: what the floor refuses most
// surely last. Unbounded: text built past what one judgement may build, which can't be read.
enum class Source : std::uint8_t { None, Local, Unbounded, Transformed, Written, Network, Download };

// What a command prints: the words the floor can read (a printer's words, a here-document),
// and the strongest source of what it can't.
struct Stream {
  Source source = Source::None;
  std::shared_ptr<std::vector<ShellWord>> known;
  // Printed by find: the paths it finds (its words, at the index of "find").
  std::shared_ptr<const std::vector<ShellWord>> find_words;
  std::size_t find_at = 0;
  // The known words stand, joined by spaces, word for word in the reading they come from (a
  // here-document, echo's words): the patterns met their text there.
  bool verbatim = false;
  // A known text that is one word of a reading (a here-document), borrowed with the reading
  // kept alive rather than copied.
  std::shared_ptr<const ShellReading> owner;
  const ShellWord* borrowed = nullptr;

  [[nodiscard]] std::span<const ShellWord> words() const {
    if (borrowed != nullptr) return {borrowed, 1};
    if (known) return *known;
    return {};
  }
  [[nodiscard]] bool has_known() const { return !words().empty(); }
  [[nodiscard]] bool empty() const { return source == Source::None && !has_known() && !find_words; }
  // Its known words as its own.
  void own() {
    if (borrowed == nullptr) return;
    known = std::make_shared<std::vector<ShellWord>>(1, *borrowed);
    borrowed = nullptr;
    owner.reset();
  }
};

Stream known_stream(std::vector<ShellWord> words) {
  Stream s;
  s.known = std::make_shared<std::vector<ShellWord>>(std::move(words));
  return s;
}

Stream source_stream(Source source) {
  Stream s;
  s.source = source;
  return s;
}

// What two commands print one after the other. The first stream's words are added to in place
// when nothing else shares them.
Stream merge(Stream a, Stream b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  a.own();
  b.own();
  Stream out;
  out.source = std::max(a.source, b.source);
  if (a.known && b.known) {
    if (a.known.use_count() > 1) a.known = std::make_shared<std::vector<ShellWord>>(*a.known);
    a.known->push_back(plain_word("\n"));
    a.known->insert(a.known->end(), b.known->begin(), b.known->end());
    out.known = std::move(a.known);
  } else {
    out.known = a.known ? a.known : b.known;
  }
  // Paths of a find mixed with other text can't be told apart.
  if (a.find_words || b.find_words) out.source = std::max(out.source, Source::Local);
  return out;
}

// What a stream holds as one script text.
std::string joined(const Stream& s) {
  std::string text;
  for (const auto& w : s.words()) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

std::optional<std::string_view> source_reason(Source source) {
  switch (source) {
    case Source::Download: return kDownloadReason;
    case Source::Network:
    case Source::Written:
    case Source::Transformed:
    case Source::Unbounded: return kUncheckedScriptReason;
    default: return std::nullopt;
  }
}

struct Folder {
  std::string path;                 // absolute and normal
  std::vector<std::string> relies;  // the variables it was worked out from
  bool near_credentials = false;    // inside or next to a credential folder run
};
using Place = std::optional<Folder>;  // nothing: where it is can't be told

// The folders a command may run in, shared between scopes until one of them changes them (a
// scope is copied for every subshell, substitution and pipeline stage).
class Folders {
 public:
  Folders() : folders_(std::make_shared<std::vector<Place>>()) {}
  explicit Folders(std::vector<Place> folders) : folders_(std::make_shared<std::vector<Place>>(std::move(folders))) {}

  [[nodiscard]] const std::vector<Place>& get() const { return *folders_; }
  [[nodiscard]] auto begin() const { return folders_->begin(); }
  [[nodiscard]] auto end() const { return folders_->end(); }
  [[nodiscard]] const Place& front() const { return folders_->front(); }
  [[nodiscard]] std::size_t size() const { return folders_->size(); }
  std::vector<Place>& edit() {
    if (folders_.use_count() > 1) folders_ = std::make_shared<std::vector<Place>>(*folders_);
    return *folders_;
  }

 private:
  std::shared_ptr<std::vector<Place>> folders_;
};

struct Scope {
  Folders folders;  // never empty
};

bool is_fresh(std::string_view path) { return path.starts_with(kFreshPrefix); }

// The parameters a word expands ($NAME, ${NAME...}), by name.
template <typename F>
void for_each_parameter(const ShellWord& w, F&& f) {
  const std::string& t = w.text;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '$' || w.quoting[i] == Quoting::Literal) continue;
    std::size_t k = i + 1;
    if (t[k] == '{') ++k;
    if (k < t.size() && t[k] == '!') ++k;
    std::size_t start = k;
    while (k < t.size() && is_identifier_char(t[k])) ++k;
    if (k > start && is_identifier_start(t[start])) f(t.substr(start, k - start));
  }
}

// Whether a word, read as a path, could be the home folder, one of its ancestors or the disk.
enum class Reach : std::uint8_t { Safe, Wipe };

struct CommandEffect {
  bool changed_folder = false;
  Folders before;
  bool certain = false;  // the change can't fail
};

struct FunctionDef {
  std::shared_ptr<const ShellReading> reading;  // kept while the function may be called
  const ShellCommand* command;
};

struct Alias {
  std::string value;
  bool global = false;
};

// One command's words with what its substitutions printed.
struct Ctx {
  std::span<const ShellWord> words;
  // The arrays assigned among the words as written (name=(...)), and the words they belong to
  // (their indexes count from there).
  std::span<const ArrayLiteral> arrays;
  const ShellWord* arrays_of = nullptr;
  const std::vector<std::pair<std::size_t, Stream>>* subs = nullptr;
  Stream in;
  int nesting = 0;
  bool words_judged = false;  // their credentials were judged, in the same scope
  bool words_plain = false;   // each reads back as the same word
  bool split = false;         // the words as the shell splits them (judge_words' second reading)

  // subs is in the order of its scripts.
  [[nodiscard]] const Stream* sub(std::size_t script) const {
    if (subs == nullptr) return nullptr;
    auto it = std::lower_bound(subs->begin(), subs->end(), script,
                               [](const auto& entry, std::size_t s) { return entry.first < s; });
    return it != subs->end() && it->first == script ? &it->second : nullptr;
  }
};

class ShellJudge {
 public:
  ShellJudge(const CommandPlace& place, FloorPatterns patterns, std::string_view command);

  ShellVerdict verdict;

  void judge(const CommandPlace& place);

 private:
  // ---- reading ----------------------------------------------------------------------------

  Stream judge_text(std::string_view text, Scope& scope, int nesting, const Stream& in, bool verbatim = false);
  void state_key(std::string& key, std::string_view text, const Scope& scope, int nesting) const;
  bool check_patterns(std::string_view text);
  bool spend(std::size_t work);
  void refuse(std::string_view reason);
  void note_unread(std::string_view text);
  Stream judge_script(const ShellReading& r, std::size_t index, Scope& scope, int nesting, const Stream& in);
  Stream judge_commands(const ShellReading& r, std::size_t index, Scope& scope, int nesting, const Stream& in);
  void settle_change_of_folder(Scope& scope, const CommandEffect& effect, const ShellCommand& c,
                               const ShellCommand* next);

  static void add_folders(Folders& to, const std::vector<Place>& more);

  // ---- one command ------------------------------------------------------------------------

  Stream judge_command(const ShellReading& r, const ShellCommand& c, Scope& scope, int nesting, const Stream& stdin_stream,
                       CommandEffect& effect);

  static bool runs_its_input(const ShellReading& r, std::size_t script, int depth = 0);
  void judge_redirect(const Redirect& rd, Scope& scope, Ctx& ctx);
  bool may_be_network(const ShellWord& target, const Scope& scope);
  void judge_written_path(const ShellWord& target, const Scope& scope);
  static bool unknown_device(const ShellWord& w);
  std::vector<std::string> literal_paths(const ShellWord& w, const Scope& scope);

  // ---- a command's words --------------------------------------------------------------------

  Stream judge_words(Ctx& ctx, Scope& scope, CommandEffect& effect, bool top);
  std::vector<std::vector<ShellWord>> split_readings(std::span<const ShellWord> words, std::size_t first,
                                                     const Scope& scope);

  void set_array(const std::string& name, const ArrayLiteral& array, bool appends, const Scope& scope);
  std::optional<std::vector<ShellWord>> split_words(std::span<const ShellWord> words, std::size_t from,
                                                    const Scope& scope);

  struct ProgramAt {
    std::size_t index = 0;
    bool via_xargs = false;
    std::size_t xargs_at = 0;
    bool shell = false;  // sudo -i, sudo -s, doas -s: a shell runs the program, or reads its input
  };

  static bool declares(std::string_view name);
  ProgramAt program_index(std::span<const ShellWord> words, Ctx& ctx, Scope& scope);
  static bool has_word(std::span<const ShellWord> words, std::size_t from, std::size_t to, std::string_view text);

  // The names a program word may stand for; unknown when it can't be told.
  struct ProgramNames {
    std::vector<std::string> names;
    bool unknown = false;
  };

  ProgramNames program_names(const ShellWord& w, const Ctx& ctx, const Scope& scope);
  Stream judge_program(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at);
  void scan_for_programs(Ctx& ctx, Scope& scope, std::size_t p);
  bool has_rules(std::string_view name) const;

  // The programs with rules of their own.
  enum class Rule : std::uint8_t {
    Other, Cd, Popd, Set, Shift, Alias, Setter, For, Echo, Printf, Cat, Tee, Rm, Find, Rsync, Git, Dd, Shred, Security,
    Mktemp, Shell, Su, Eval, Trap, Source, Osascript, Watch, Sg, Script, Tmux, Screen, Parallel, At
  };

  static bool one_of_rules(Rule rule, std::initializer_list<Rule> rules);
  static Rule rule_of(std::string_view name);
  Stream judge_named(const std::string& name, Ctx& ctx, Scope& scope, CommandEffect& effect, std::size_t p, bool& known);
  Stream judge_unknown_program(Ctx& ctx, Scope& scope, std::size_t p);

  // ---- printers -----------------------------------------------------------------------------

  Source word_source(const ShellWord& w, const Ctx& ctx) const;
  Stream with_sources(Stream s, const Ctx& ctx) const;
  static bool layout_escapes_only(std::string_view text);
  static ShellWord with_layout_escapes(const ShellWord& w);
  std::vector<ShellWord> with_values(std::span<const ShellWord> words, const Scope& scope, bool& substituted);
  Stream printed_words(std::span<const ShellWord> words, std::size_t p, bool echo, const Scope& scope);
  Stream printf_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  Stream cat_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope, const Ctx& ctx);

  // ---- scripts ------------------------------------------------------------------------------

  Stream judge_script_words(const Ctx& ctx, std::size_t from, std::size_t to, Scope& scope, int nesting,
                            const Stream& in);

  Stream judge_stream_as_script(const Stream& s, Scope& scope, int nesting);
  void judge_stream_as_code(const Stream& s, const Scope& scope, int nesting);
  void judge_code(std::string_view code, const Scope& scope, int nesting);
  void refuse_downloaded_words(const Ctx& ctx);
  Stream judge_script_file(const ShellWord& file, const Ctx& ctx, Scope& scope, bool code);
  void judge_known_script(const std::string& text, ScriptKind kind, const Scope& scope, int nesting);
  Stream judge_posix_shell(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p);
  bool judge_option_script(const Ctx& ctx, std::size_t k, char letter, std::initializer_list<std::string_view> long_names,
                           std::string_view takes_value, const Scope& scope, Stream* out = nullptr);
  Stream judge_su(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_source(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_interpreter(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_powershell(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_powershell_text(const Ctx& ctx, std::size_t from, Scope& scope);
  static bool has_powershell_word(std::string_view text, std::initializer_list<std::string_view> list);
  Stream judge_osascript(Ctx& ctx, Scope& scope, std::size_t p);
  void judge_applescript(std::string_view text, const Scope& scope, int nesting);
  Stream judge_watch(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_tmux(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_parallel(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_xargs(Ctx& ctx, Scope& scope, const ProgramAt& at);
  static void split_printed(const ShellWord& text, std::vector<ShellWord>& out);
  void judge_downloader(std::string_view name, std::span<const ShellWord> words, std::size_t p, const Scope& scope);

  // ---- deletions ----------------------------------------------------------------------------

  void judge_cd(std::span<const ShellWord> words, std::size_t p, Scope& scope, CommandEffect& effect);
  bool enterable(const std::string& path);
  Place resolve_folder(const ShellWord& e, const Place& place) const;
  static Place walk(std::string base, std::string_view rel);
  bool is_home_or_above(std::string_view path) const;
  static bool plain_target(const ShellWord& w);
  bool deletes_home_or_root(const ShellWord& w, const Scope& scope, bool recursive);
  Reach classify(const ShellWord& e, const Place& place, bool recursive) const;
  void judge_rm(std::span<const ShellWord> words, std::size_t program, const std::vector<const ShellWord*>& extra,
                const Scope& scope, const Ctx* ctx = nullptr);

  static std::vector<const ShellWord*> find_starts(std::span<const ShellWord> words, std::size_t program,
                                                   std::size_t* expression = nullptr);
  // find's expression as far as deleting goes: whether each deleting action (-delete, -exec of
  // rm or a shell, ...) is held to names by a -name or -iname test with a literal character,
  // the tests before it that must hold for it to run.
  struct FindExpression {
    std::span<const ShellWord> words;
    std::size_t i;
    bool printed_deletes;  // its printed paths are deleted (find | xargs rm)
    bool unlimited_deletion = false;
    std::vector<std::string> name_patterns;  // the literal -name patterns that limit a deletion
    bool runs_program = false;
  };

  static bool literal_name_test(std::string_view pattern);
  bool find_primary(FindExpression& x, bool limited);
  bool find_and(FindExpression& x, bool limited);
  bool find_or(FindExpression& x, bool limited);
  Stream judge_find(const Ctx& ctx, std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                    bool printed_deletes);
  static bool find_names_key(std::string_view pattern);
  void judge_rsync(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void judge_git(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void judge_dd(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void judge_security(std::span<const ShellWord> words, std::size_t program);

  // ---- words as paths -----------------------------------------------------------------------

  std::vector<ShellWord> expanded(const ShellWord& w, const Place& place, std::vector<std::string>* relied,
                                  bool all_values = false, bool* unbounded = nullptr);
  ExpansionPlace at(const Place& place) const;
  bool may_be_under_home(const ShellWord& w, const Scope& scope);

  // ---- credentials --------------------------------------------------------------------------

  Folder make_folder(std::string path);
  void note_credentials(const ShellWord& w, const Scope& scope);
  bool folder_near_credentials(const std::string& path);

  // ---- variables ----------------------------------------------------------------------------

  void note_setter(const std::string& name, const void* word);
  void set_unknown(const std::string& name);
  void set_variable(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope,
                    const Ctx& ctx);

  void assign(const std::string& name, std::vector<Value> values);
  void note_builtin_setters(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                            const Scope& scope, const Ctx& ctx);

  void read_known_input(const std::string& name, std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                        const Ctx& ctx);

  // ---- functions and aliases ----------------------------------------------------------------

  void define_function(const ShellCommand& c, Scope& scope, int nesting);
  Stream call_function(const std::string& name, const FunctionDef& def, Scope& scope, int nesting, const Stream& in,
                       std::optional<std::vector<ShellWord>> args = std::nullopt);
  void define_aliases(std::span<const ShellWord> words, std::size_t p);
  std::optional<std::string> alias_expansion(std::span<const ShellWord> words, std::vector<std::string>& used);

  // ---- files the command writes -----------------------------------------------------------

  void record_written(const ShellWord& w, const Scope& scope);
  void record_tree(const TreeTarget& target, const Scope& scope);
  bool written_file(const ShellWord& w, const Scope& scope);
  bool in_written_tree(const ShellWord& w, const Scope& scope);
  bool is_written(const ShellWord& w, const Scope& scope);
  const std::string* known_file(const ShellWord& w, const Scope& scope);
  void note_written_text(const ShellWord& target, const Stream& out, const Scope& scope);
  static bool reads_files_only(std::string_view name);

  // ---- the end ------------------------------------------------------------------------------

  void finish();
  static std::pair<std::size_t, std::size_t> name_bits(std::string_view name);
  void note_names_not_plainly_used(std::string_view text);
  bool maybe_not_plainly_used(std::string_view name) const;
  static bool named_plainly(std::string_view text, std::size_t start, std::size_t end);

  std::string home_;         // absolute and normal
  std::string folded_home_;
  ShellValues values_;       // what variables hold; what words expand to
  std::vector<std::string> chain_;  // the names of the home folder and its ancestors, lower-cased
  FloorPatterns patterns_;
  std::string_view top_text_;
  std::size_t work_ = 0;
  std::size_t budget_;
  bool over_budget_ = false;

  struct Part {
    std::size_t a, b;
  };
  mutable std::vector<Part> parts_;  // classify's scratch
  static constexpr std::size_t kRememberedText = 512;
  static constexpr int kMaxWordsDepth = 48;
  int words_depth_ = 0;
  std::unordered_map<std::string, std::pair<Stream, Folders>> judged_;  // see judge_text
  const ShellReading* current_reading_ = nullptr;
  std::shared_ptr<const ShellReading> current_owner_;  // the reading judged now
  static constexpr std::size_t kNameBits = 1 << 13;
  std::bitset<kNameBits> names_not_plainly_used_;  // in the scripts read besides the command itself

  CredentialPaths credentials_;
  // Each word judged: whether it names a credential, whether a key file by its extension.
  std::unordered_map<std::string, std::pair<bool, bool>> credential_cache_;
  std::string key_;
  // Words the floor puts together (xargs' operands, find's -exec), kept while words are judged.
  std::deque<std::vector<ShellWord>> composed_;
  std::unordered_map<std::string, bool> near_credentials_;

  // Where what a variable holds came from, when that is a download, the network, a decoder or
  // a file the command wrote (kept also for variables given only to one program).
  std::unordered_map<std::string, Source> taint_;
  std::unordered_map<std::string, std::vector<const void*>> setters_;
  std::unordered_map<std::string, std::string_view> relied_;
  std::vector<std::string> relied_now_;
  bool namerefs_ = false;
  std::size_t state_version_ = 0;
  bool errexit_ = false;

  std::unordered_map<std::string, FunctionDef> functions_;
  std::unordered_map<std::string, std::vector<std::vector<Place>>> early_calls_;
  std::vector<std::pair<std::string, int>> calls_;
  std::unordered_map<std::string, std::pair<Stream, Folders>> called_;  // see call_function
  int spawn_depth_ = 0;

  std::unordered_map<std::string, Alias> aliases_;
  std::unordered_map<std::string, std::string> suffix_aliases_;
  std::unordered_set<std::string> expanding_;

  std::unordered_set<std::string> written_;
  bool written_unknown_ = false;
  std::vector<std::string> written_trees_;                     // folded
  std::unordered_map<std::string, int> writes_;                // folded path: how often written
  std::unordered_map<std::string, std::string> known_files_;   // folded path: its known text
  bool network_fds_ = false;  // see judge_redirect
  bool fed_ = false;          // a shell reads what the command writes (see judge_command)
  std::deque<std::string> code_strings_;  // an interpreter's string literals, read as scripts
  std::unordered_map<std::string, bool> enterable_;
};

ShellJudge::ShellJudge(const CommandPlace& place, FloorPatterns patterns, std::string_view command)
    : home_(place.home.empty() ? std::string(kUnknownHome) : normal_path(place.home.string())),
      folded_home_(folded(home_)),
      values_(home_, folded_home_.substr(folded_home_.rfind('/') + 1), command.size()),
      patterns_(patterns),
      top_text_(command),
      budget_(std::max(kWorkFloor, command.size() * kWorkPerCharacter)) {
  // The names of the home folder and of each of its ancestors: a deletion whose target ends
  // in one of them may be one of them.
  std::string_view rest = folded_home_;
  while (!rest.empty()) {
    auto slash = rest.rfind('/');
    std::string_view name = rest.substr(slash + 1);
    if (!name.empty()) chain_.emplace_back(name);
    rest = rest.substr(0, slash);
  }
}

void ShellJudge::judge(const CommandPlace& place) {
  Scope scope;
  if (place.folder) {
    scope.folders.edit().push_back(make_folder(normal_path(place.folder->string())));
  } else {
    scope.folders.edit().push_back(std::nullopt);
  }
  (void)judge_text(top_text_, scope, 0, Stream{});
  finish();
}

// verbatim: the text stands word for word in a reading whose text the patterns were tried
// on (a shell's -c script, eval's words), where they already met it.
Stream ShellJudge::judge_text(std::string_view text, Scope& scope, int nesting, const Stream& in, bool verbatim) {
  if (verdict.reason) return {};
  if (nesting > kMaxShellNesting || !spend(text.size() + 1)) {
    note_unread(text);
    return {};
  }
  // A short script read again where nothing it depends on changed (an alias's every use, a
  // function's body): what it was judged to do stands.
  std::string key;
  if (nesting > 0 && in.empty() && text.size() <= kRememberedText) {
    state_key(key, text, scope, nesting);
    if (auto it = judged_.find(key); it != judged_.end()) {
      scope.folders = it->second.second;
      return it->second.first;
    }
  }
  if (nesting > 0) {
    note_names_not_plainly_used(text);
    if (!verbatim && check_patterns(text)) return {};
  }
  auto reading = std::make_shared<const ShellReading>(read_shell(text, nesting));
  const ShellReading& r = *reading;
  if (check_patterns(reading_text(r))) return {};
  // Some substitution in it was kept as text: the whole script stands for what was not read.
  if (r.too_deep) note_unread(text);
  auto saved = std::exchange(current_owner_, reading);
  Stream out = judge_script(r, 0, scope, nesting, in);
  current_owner_ = std::move(saved);
  if (!key.empty() && !verdict.reason && !verdict.unread) {
    out.own();
    judged_.emplace(std::move(key), std::pair{out, scope.folders});
  }
  return out;
}

// What a script's judgement depends on besides its text: the folders, every change the
// command made so far (variables, functions, aliases, files written, set -e), how deep it
// is read, in how many processes, through how many calls.
void ShellJudge::state_key(std::string& key, std::string_view text, const Scope& scope, int nesting) const {
  key.assign(text);
  key += '\0';
  for (const Place& place : scope.folders) {
    if (place) {
      key += place->path;
    } else {
      key += kUnknown;
    }
    key += '\1';
  }
  // The positional parameters a function's call binds, which its words may name.
  values_.append_positionals_key(key);
  char numbers[96];
  auto* end = numbers;
  for (std::size_t n : {state_version_, static_cast<std::size_t>(nesting), static_cast<std::size_t>(spawn_depth_),
                        calls_.size(), static_cast<std::size_t>(errexit_)}) {
    end = std::to_chars(end, numbers + sizeof numbers, n).ptr;
    *end++ = ' ';
  }
  key.append(numbers, end);
}

bool ShellJudge::check_patterns(std::string_view text) {
  if (patterns_ == nullptr) return false;
  if (auto reason = patterns_(text)) {
    refuse(*reason);
    return true;
  }
  return false;
}

bool ShellJudge::spend(std::size_t work) {
  work_ += work;
  if (work_ <= budget_) return true;
  over_budget_ = true;
  return false;
}

void ShellJudge::refuse(std::string_view reason) {
  if (!verdict.reason) verdict.reason = reason;
}

// The first script the floor could not read to its end, laid flat.
void ShellJudge::note_unread(std::string_view text) {
  if (!verdict.unread) verdict.unread = flat_text(text);
}

Stream ShellJudge::judge_script(const ShellReading& r, std::size_t index, Scope& scope, int nesting, const Stream& in) {
  const ShellReading* saved = current_reading_;
  current_reading_ = &r;
  Stream out = judge_commands(r, index, scope, nesting, in);
  current_reading_ = saved;
  return out;
}

Stream ShellJudge::judge_commands(const ShellReading& r, std::size_t index, Scope& scope, int nesting,
                                  const Stream& in) {
  const auto& commands = r.scripts[index].commands;
  Stream out, pipe;
  bool piped = false;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    if (verdict.reason) return {};
    const ShellCommand& c = commands[k];
    const bool in_pipeline = piped || c.joint == Joint::Pipe;
    const bool spawned = in_pipeline || c.joint == Joint::Background;
    const Stream& input = piped ? pipe : in;
    if (spawned) ++spawn_depth_;
    CommandEffect effect;
    Stream output;
    if (spawned) {
      // Each stage of a pipeline, and a command in the background, runs in a subshell; zsh
      // runs a pipeline's last stage in the shell itself, so its change of folder may stay.
      Scope inner = scope;
      output = judge_command(r, c, inner, nesting, input, effect);
      if (piped && c.joint != Joint::Pipe && c.joint != Joint::Background)
        add_folders(scope.folders, inner.folders.get());
    } else {
      output = judge_command(r, c, scope, nesting, input, effect);
      if (effect.changed_folder) settle_change_of_folder(scope, effect, c, k + 1 < commands.size() ? &commands[k + 1] : nullptr);
    }
    if (spawned) --spawn_depth_;
    // What it writes may reach a shell the command feeds.
    if (fed_ && c.joint != Joint::Pipe && !output.empty()) {
      Scope inner = scope;
      (void)judge_stream_as_script(output, inner, nesting);
    }
    if (c.joint == Joint::Pipe) {
      pipe = std::move(output);
      piped = true;
    } else {
      out = merge(std::move(out), output);
      pipe = Stream{};
      piped = false;
    }
  }
  return out;
}

// A change of folder that may fail leaves the command where it was: what follows may run in
// either folder, unless it runs only when the change worked ("cd x && ..."), the shell stops
// on a failure (set -e, "cd x || exit"), or the folder is there to change into.
void ShellJudge::settle_change_of_folder(Scope& scope, const CommandEffect& effect, const ShellCommand& c,
                                         const ShellCommand* next) {
  if (effect.certain || errexit_ || c.joint == Joint::And) return;
  if (c.joint == Joint::Or && next != nullptr && !next->words.empty()) {
    const std::string name = program_name(next->words.front());
    if (name == "exit" || name == "return") return;
  }
  add_folders(scope.folders, effect.before.get());
}

void ShellJudge::add_folders(Folders& to, const std::vector<Place>& more) {
  for (const Place& p : more) {
    bool seen = false;
    for (const Place& q : to) seen = seen || (p.has_value() == q.has_value() && (!p || p->path == q->path));
    if (!seen) to.edit().push_back(p);
  }
  if (to.size() > kMaxFolders) to = Folders({std::nullopt});
}

Stream ShellJudge::judge_command(const ShellReading& r, const ShellCommand& c, Scope& scope, int nesting,
                                 const Stream& stdin_stream, CommandEffect& effect) {
  if (!spend(1 + c.words.size())) return {};
  if (c.function) {
    define_function(c, scope, nesting);
    return {};
  }

  // The substitutions in its words run first, each in a subshell; ">(...)" takes what the
  // command writes to it, so it is judged after.
  std::vector<std::pair<std::size_t, Stream>> subs;
  std::unordered_set<std::size_t> to_writers;
  for (const auto& w : c.words)
    for (const auto& ws : w.scripts)
      if (ws.kind == '>') to_writers.insert(ws.script);
  for (const auto& rd : c.redirects)
    for (const auto& ws : rd.target.scripts)
      if (ws.kind == '>') to_writers.insert(ws.script);
  std::vector<std::size_t> writers;  // scripts of ">(...)"
  for (std::size_t script : c.substitutions) {
    if (verdict.reason) return {};
    if (to_writers.contains(script)) {
      writers.push_back(script);
      continue;
    }
    if (r.scripts[script].commands.empty()) continue;  // prints nothing
    Scope inner = scope;
    ++spawn_depth_;
    subs.emplace_back(script, judge_script(r, script, inner, nesting, stdin_stream));
    --spawn_depth_;
  }

  Ctx ctx;
  ctx.words = c.words;
  ctx.arrays = c.arrays;
  ctx.arrays_of = c.words.data();
  ctx.subs = &subs;
  ctx.in = stdin_stream;
  ctx.nesting = nesting;

  // Redirections: what it reads, what it writes.
  for (const Redirect& rd : c.redirects) judge_redirect(rd, scope, ctx);
  if (verdict.reason) return {};

  Stream out;
  if (c.subshell) {
    Scope inner = scope;
    ++spawn_depth_;
    out = judge_script(r, *c.subshell, inner, nesting, ctx.in);
    --spawn_depth_;
  } else if (c.group) {
    out = judge_script(r, *c.group, scope, nesting, ctx.in);
  }
  if (!c.words.empty()) out = merge(std::move(out), judge_words(ctx, scope, effect, true));

  for (std::size_t script : writers) {
    Scope inner = scope;
    ++spawn_depth_;
    (void)judge_script(r, script, inner, nesting, out);
    --spawn_depth_;
  }
  // A file written once with ">" from text the command knows: that text, until something
  // else writes, moves onto or edits it.
  for (const Redirect& rd : c.redirects)
    if (rd.op == ">" || rd.op == ">|") note_written_text(rd.target, out, scope);

  // A shell that reads what the command writes from now on: a coprocess, or a process
  // substitution exec keeps open ("exec 3> >(sh)").
  const bool exec_alone = c.words.size() == 1 && c.words[0].text == "exec";
  bool feeds = false;
  for (std::size_t script : writers) feeds = feeds || (exec_alone && runs_its_input(r, script));
  if (!c.words.empty() && c.words[0].text == "coproc" && c.words[0].quoting[0] == Quoting::None) {
    feeds = feeds || (c.group && runs_its_input(r, *c.group)) || (c.subshell && runs_its_input(r, *c.subshell));
    for (std::size_t k = 1; k < c.words.size(); ++k)
      feeds = feeds || (!is_option(c.words[k]) && (is_shell_like(program_name(c.words[k])) || has_expansion(c.words[k])));
  }
  if (feeds && !fed_) {
    fed_ = true;
    ++state_version_;
  }
  return out;
}

// Whether a script runs what it reads as a script: a shell, eval, an interpreter, or a
// program it can't tell.
bool ShellJudge::runs_its_input(const ShellReading& r, std::size_t script, int depth) {
  if (depth > kMaxShellNesting) return true;
  for (const ShellCommand& c : r.scripts[script].commands) {
    if ((c.group && runs_its_input(r, *c.group, depth + 1)) || (c.subshell && runs_its_input(r, *c.subshell, depth + 1)))
      return true;
    for (const ShellWord& w : c.words)
      if (!is_option(w) && (is_shell_like(program_name(w)) || has_expansion(w))) return true;
  }
  return false;
}

void ShellJudge::judge_redirect(const Redirect& rd, Scope& scope, Ctx& ctx) {
  const std::string& op = rd.op;
  if (op == "<<" || op == "<<-" || op == "<<<") {
    // A here-document or here-string is read; what its substitutions print, too.
    Stream s;
    s.owner = current_owner_;
    s.borrowed = &rd.target;
    s.source = word_source(rd.target, ctx);
    s.verbatim = true;
    ctx.in = std::move(s);
    return;
  }
  note_credentials(rd.target, scope);
  // A connection bash opens for a redirection (/dev/tcp, /dev/udp), or a file it can't tell:
  // from then on, a descriptor copied onto another may carry what the network sends
  // ("exec 3<>/dev/tcp/...; sh <&3", "bash -i >& /dev/tcp/... 0>&1").
  if (!network_fds_ && may_be_network(rd.target, scope)) {
    network_fds_ = true;
    ++state_version_;
  }
  if (op == "<&" || op == ">&") {
    // A descriptor (a number, or a variable that holds one: "{fd}<>..."), or (">&file") a
    // file written.
    if ((!rd.target.text.empty() && rd.target.text.find_first_not_of("0123456789-") == std::string::npos) ||
        has_expansion(rd.target)) {
      if (network_fds_) ctx.in = source_stream(Source::Network);
      return;
    }
  }
  const bool writes = op.find('>') != std::string::npos;
  // A process substitution as the file.
  for (const auto& ws : rd.target.scripts) {
    if (ws.kind == '<' && !writes) {
      if (const Stream* sub = ctx.sub(ws.script)) ctx.in = *sub;
      return;
    }
    if (ws.kind == '>') return;
  }
  if (writes) {
    judge_written_path(rd.target, scope);
    record_written(rd.target, scope);
  }
  if (op == "<" || op == "<>") {
    const std::string& t = rd.target.text;
    if (t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/")) {
      ctx.in = source_stream(Source::Network);
    } else if (const std::string* text = known_file(rd.target, scope)) {
      ctx.in = known_stream({plain_word(*text)});
    } else if (t != "/dev/stdin" && t != "/dev/fd/0") {
      ctx.in = source_stream(is_written(rd.target, scope) ? Source::Written : Source::Local);
    }
  }
}

// Whether a redirection's file may be a network connection.
bool ShellJudge::may_be_network(const ShellWord& target, const Scope& scope) {
  auto network = [](std::string_view t) { return t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/"); };
  if (network(target.text)) return true;
  for (const Place& place : scope.folders)
    for (const ShellWord& e : expanded(target, place, nullptr))
      if (network(e.text) || e.text.find(kUnknown) != std::string::npos) return true;
  return false;
}

// A file the command writes to: a disk, or the kernel's switches for power.
void ShellJudge::judge_written_path(const ShellWord& target, const Scope& scope) {
  for (const std::string& path : literal_paths(target, scope)) {
    if (auto reason = machine_file_reason(path)) refuse(*reason);
    if (is_disk_device(path)) refuse(kEraseReason);
  }
  if (unknown_device(target)) refuse(kEraseReason);
}

// "/dev/" followed by what can't be told: it may be a disk.
bool ShellJudge::unknown_device(const ShellWord& w) {
  if (!w.text.starts_with("/dev/")) return false;
  for (std::size_t i = 5; i < w.text.size(); ++i) {
    const char c = w.text[i];
    if (w.quoting[i] != Quoting::Literal && (c == '$' || c == '`')) return true;
    if (w.quoting[i] == Quoting::None && (c == '*' || c == '?' || c == '[' || c == '{')) return true;
  }
  return !w.scripts.empty();
}

// The absolute paths a word names where they can be told (normal).
std::vector<std::string> ShellJudge::literal_paths(const ShellWord& w, const Scope& scope) {
  std::vector<std::string> out;
  if (w.text.empty()) return out;
  for (const Place& place : scope.folders) {
    for (const ShellWord& e : expanded(w, place, nullptr)) {
      if (e.text.find(kUnknown) != std::string::npos) continue;
      std::string base = e.text.starts_with('/') ? std::string() : (place ? place->path + "/" : std::string());
      if (!e.text.starts_with('/') && !place) continue;
      out.push_back(normal_path(base + e.text));
    }
  }
  return out;
}

// The command's words, its wrappers set aside and its program judged. top: the words as
// written (aliases and assignments apply); else words composed by the floor (xargs, ...).
Stream ShellJudge::judge_words(Ctx& ctx, Scope& scope, CommandEffect& effect, bool top) {
  const auto& words = ctx.words;
  if (verdict.reason || words.empty()) return {};
  // Commands found among the words of commands (a program after an unknown one, find's
  // -exec, watch's words, ...) are followed this deep, and refused as unread beyond.
  if (words_depth_ >= kMaxWordsDepth) {
    std::string text;
    for (const auto& w : words) text += w.text + " ";
    note_unread(text);
    over_budget_ = true;
    return {};
  }
  ++words_depth_;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{words_depth_};
  if (!ctx.words_judged)
    for (const auto& w : words) note_credentials(w, scope);

  if (top) {
    std::vector<std::string> used;
    if (auto expansion = alias_expansion(words, used)) {
      // Read again with these aliases not expanded in their own expansion.
      for (const auto& name : used) expanding_.insert(name);
      Stream out = judge_text(*expansion, scope, ctx.nesting + kRereadDepth, ctx.in);
      for (const auto& name : used) expanding_.erase(name);
      return out;
    }
  }

  // Assignments before the program (or alone), and every NAME=value word anywhere, which
  // some builtin may take as one (export, local, declare, let, ...).
  std::size_t first = 0;
  while (first < words.size() && (is_assignment(words[first]) || is_reserved_word(words[first].text))) ++first;
  const bool alone = first >= words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].text.find('=') == std::string::npos) continue;
    if (std::size_t n = assignment_name(words[i])) {
      const std::string name = words[i].text.substr(0, n);
      note_setter(name, &words[i]);
      if (Source source = word_source(words[i], ctx); source > Source::Local) {
        taint_[name] = std::max(taint_[name], source);
        ++state_version_;
      }
      const bool appends = words[i].text[n] == '+';
      const ArrayLiteral* array = nullptr;
      if (ctx.arrays_of == words.data())
        for (const ArrayLiteral& a : ctx.arrays)
          if (a.word == i) array = &a;
      if (alone || (i > first && declares(program_name(words[first])))) {
        if (array != nullptr) {
          set_array(name, *array, appends, scope);
        } else if (appends) {
          set_unknown(name);
        } else {
          set_variable(name, words[i], n + 1, scope, ctx);
        }
      }
    } else if (std::size_t bracket = words[i].text.find('['); bracket > 0 && bracket != std::string::npos &&
                                                                 is_identifier_start(words[i].text[0])) {
      // name[i]=value: one item of an array, which can't be told apart from the rest.
      const std::string name = words[i].text.substr(0, bracket);
      if (std::all_of(name.begin(), name.end(), is_identifier_char) && words[i].text.find("]=", bracket) != std::string::npos) {
        note_setter(name, &words[i]);
        set_unknown(name);
      }
    }
  }
  if (alone) return {};

  // The words as the shell splits them (unquoted values at blanks, "$@", arrays), when that
  // gives other words: judged too.
  Stream split_out;
  // (Builtins that set the shell's own state read their words as they do it: set, for, read,
  // cd, ...)
  const Rule first_rule = has_expansion(words[first]) ? Rule::Other : rule_of(program_name(words[first]));
  if (!ctx.split && !one_of_rules(first_rule, {Rule::Set, Rule::Shift, Rule::Setter, Rule::For, Rule::Alias,
                                               Rule::Cd, Rule::Popd})) {
    for (auto& composed : split_readings(words, first, scope)) {
      if (verdict.reason) return {};
      Ctx inner = ctx;
      inner.words = composed_.emplace_back(std::move(composed));
      inner.split = true;
      inner.words_judged = false;
      inner.words_plain = false;
      for (const auto& w : inner.words) note_credentials(w, scope);
      ProgramAt inner_at = program_index(inner.words, inner, scope);
      if (inner_at.index >= inner.words.size() || verdict.reason) continue;
      Scope copy = scope;
      CommandEffect ignored;
      split_out = merge(std::move(split_out), judge_program(inner, copy, ignored, inner_at));
    }
    if (verdict.reason) return {};
  }

  ProgramAt at = program_index(words, ctx, scope);
  if (at.shell && at.index >= words.size() && !verdict.reason) {
    // A shell with no command reads its commands from its input.
    Scope inner = scope;
    return merge(std::move(split_out), judge_stream_as_script(ctx.in, inner, ctx.nesting));
  }
  if (at.index >= words.size() || verdict.reason) return split_out;
  return merge(std::move(split_out), judge_program(ctx, scope, effect, at));
}

// The command's words (from first on) as the shell splits them, when some word splits into
// none or several, or its value makes it an option: each reading, those words replaced by
// what they stand for.
std::vector<std::vector<ShellWord>> ShellJudge::split_readings(std::span<const ShellWord> words, std::size_t first,
                                                               const Scope& scope) {
  std::vector<std::pair<std::size_t, std::vector<std::vector<ShellWord>>>> splits;
  std::size_t readings = 1;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!has_parameter(words[i])) continue;
    auto fields = values_.fields(words[i], at(scope.folders.front()));
    // It splits, or a value makes it an option ("$o" holding -rf).
    bool splits_here = fields.alternatives.empty();
    for (const auto& alternative : fields.alternatives)
      splits_here = splits_here || alternative.size() != 1 ||
                    (is_option(alternative.front()) && !words[i].text.starts_with('-'));
    if (!splits_here) continue;
    if (fields.alternatives.empty()) fields.alternatives = {{unknown_word()}};
    readings *= fields.alternatives.size();
    splits.emplace_back(i, std::move(fields.alternatives));
  }
  if (splits.empty()) return {};
  // More readings than can be told apart: each word that splits stands for words unknown.
  if (readings > kMaxValues)
    for (auto& [index, alternatives] : splits) alternatives = {{unknown_word()}};
  std::vector<std::vector<ShellWord>> out(1);
  std::size_t next = 0;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (next < splits.size() && splits[next].first == i) {
      std::vector<std::vector<ShellWord>> grown;
      for (const auto& reading : out)
        for (const auto& alternative : splits[next].second) {
          auto r = reading;
          r.insert(r.end(), alternative.begin(), alternative.end());
          grown.push_back(std::move(r));
        }
      out = std::move(grown);
      ++next;
      continue;
    }
    for (auto& reading : out) reading.push_back(words[i]);
  }
  return out;
}

// name=(items), name+=(items): the items as the shell splits them, when that can be told.
void ShellJudge::set_array(const std::string& name, const ArrayLiteral& array, bool appends, const Scope& scope) {
  std::optional<std::vector<ShellWord>> items(std::in_place);
  for (const ShellWord& item : array.items) {
    note_credentials(item, scope);
    auto fields = values_.fields(item, at(scope.folders.front()));
    if (fields.unbounded || fields.alternatives.size() != 1) {
      items.reset();
      break;
    }
    items->insert(items->end(), fields.alternatives.front().begin(), fields.alternatives.front().end());
  }
  if (appends && items) {
    values_.append_array(name, *items);
  } else {
    values_.assign_array(name, std::move(items));
  }
  ++state_version_;
}

// The words from..to as the shell splits them, when they can be told (one reading, nothing
// unknown: an unknown value may split into any number of words).
std::optional<std::vector<ShellWord>> ShellJudge::split_words(std::span<const ShellWord> words, std::size_t from,
                                                              const Scope& scope) {
  std::vector<ShellWord> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    auto fields = values_.fields(words[i], at(scope.folders.front()));
    if (fields.unbounded || fields.alternatives.size() != 1) return std::nullopt;
    for (const ShellWord& f : fields.alternatives.front())
      if (f.text.find(kUnknown) != std::string::npos) return std::nullopt;
    out.insert(out.end(), fields.alternatives.front().begin(), fields.alternatives.front().end());
  }
  return out;
}

bool ShellJudge::declares(std::string_view name) {
  return one_of(name, {"export", "local", "declare", "typeset", "readonly", "integer", "float"});
}

// Where the program of a command stands among its words, wrappers and their options set
// aside; words.size() when there is none. Scripts some wrappers take as text (env -S,
// flock -c) are judged here.
ShellJudge::ProgramAt ShellJudge::program_index(std::span<const ShellWord> words, Ctx& ctx, Scope& scope) {
  ProgramAt at;
  std::size_t i = 0;
  while (i < words.size()) {
    if (is_assignment(words[i]) || is_reserved_word(words[i].text)) {
      ++i;
      continue;
    }
    if (has_expansion(words[i])) break;  // judged as a program it can't tell
    std::string name = program_name(words[i]);
    if (!is_wrapper(name)) break;
    if (name == "xargs") {
      at.via_xargs = true;
      at.xargs_at = i;
    }
    const std::size_t wrapper = i;
    ++i;
    // Options, and a wrapper's own words before the program.
    bool positional_taken = false;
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
      if (name == "env" && (t == "-S" || t.starts_with("-S") || t.starts_with("--split-string"))) {
        // env -S splits its text into the program and its words.
        std::string text;
        std::size_t next = i + 1;
        if (t == "-S" || t == "--split-string") {
          if (i + 1 < words.size()) text = words[i + 1].text;
          next = i + 2;
        } else {
          text = t.starts_with("-S") ? t.substr(2) : t.substr(t.find('=') + 1);
        }
        for (std::size_t k = next; k < words.size(); ++k) text += " " + quoted(words[k]);
        (void)judge_text(text, scope, ctx.nesting + kRereadDepth, ctx.in);
        return {words.size()};
      }
      if ((name == "command" || name == "builtin") && (t == "-v" || t == "-V")) return {words.size()};
      if (name == "flock" && judge_option_script(ctx, i, 'c', {"--command"}, "wE", scope)) return {words.size()};
      if ((name == "sudo" || name == "doas") && t.size() > 1 && t[0] == '-' && t[1] != '-') {
        // Flags run together; one that takes a value takes the rest of the word or the next.
        bool value_next = false;
        for (std::size_t k = 1; k < t.size(); ++k) {
          if (t[k] == 's' || (name == "sudo" && t[k] == 'i')) at.shell = true;
          if (wrapper_option_takes_value(name, std::string{'-', t[k]})) {
            value_next = k + 1 == t.size();
            break;
          }
        }
        i += value_next ? 2 : 1;
        continue;
      }
      if (name == "sudo" && (t == "--login" || t == "--shell")) at.shell = true;
      if (!is_option(words[i])) {
        // Words a wrapper takes before the program: a duration, a lock file, a CPU mask, a
        // priority, a root folder, an architecture, a time.
        const bool positional = one_of(name, {"timeout", "gtimeout", "flock", "taskset", "chrt", "faketime",
                                              "chroot", "setarch"}) &&
                                !positional_taken && !(name == "taskset" && has_word(words, wrapper, i, "-p"));
        if (positional) {
          positional_taken = true;
          ++i;
          continue;
        }
        break;
      }
      ++i;
      if (wrapper_option_takes_value(name, t) && i < words.size()) ++i;
    }
  }
  at.index = i;
  return at;
}

bool ShellJudge::has_word(std::span<const ShellWord> words, std::size_t from, std::size_t to, std::string_view text) {
  for (std::size_t k = from; k < to && k < words.size(); ++k)
    if (words[k].text == text) return true;
  return false;
}

ShellJudge::ProgramNames ShellJudge::program_names(const ShellWord& w, const Ctx& ctx, const Scope& scope) {

  ProgramNames out;
  if (!has_expansion(w)) {
    out.names.push_back(program_name(w));
    return out;
  }
  // A value built past the bound stands as any program; text from elsewhere is refused.
  if (const Source source = word_source(w, ctx); source != Source::Unbounded)
    if (auto reason = source_reason(source)) refuse(*reason);
  // Printed by a substitution: read when it can be, refused when it comes from elsewhere.
  for (const auto& ws : w.scripts) {
    const Stream* s = ctx.sub(ws.script);
    if (s == nullptr) continue;
    if (auto reason = source_reason(s->source)) refuse(*reason);
    if (s->source == Source::Local || s->find_words) out.unknown = true;
  }
  // What its parameters hold, each value it had so far.
  for (const ShellWord& e : expanded(w, scope.folders.front(), nullptr, true)) {
    if (e.text.find(kUnknown) != std::string::npos || e.text.empty()) {
      out.unknown = true;
      continue;
    }
    std::string name = program_name(e);
    if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
  }
  // A substitution's printed words stand for the program and more words: read them as a
  // command.
  for (const auto& ws : w.scripts) {
    const Stream* s = ctx.sub(ws.script);
    if (s != nullptr && s->has_known()) {
      std::string text = joined(*s);
      for (std::size_t k = 1; k < ctx.words.size(); ++k) text += " " + quoted(ctx.words[k]);
      Scope inner = scope;
      (void)judge_text(text, inner, ctx.nesting + kRereadDepth, ctx.in);
    }
  }
  if (out.names.empty()) out.unknown = true;
  return out;
}

Stream ShellJudge::judge_program(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at) {
  const auto& words = ctx.words;
  const std::size_t p = at.index;

  // A file the command wrote, moved or edited (its text known only where it wrote it once
  // with ">" from text it knows) names no longer what it did.
  if (!known_files_.empty() && !reads_files_only(program_name(words[p])))
    for (std::size_t k = 0; k < words.size(); ++k)
      if (k != p)
        for (const std::string& path : literal_paths(words[k], scope)) known_files_.erase(folded(path));
  // A script the command wrote, run as a program: judged by the interpreter its first line
  // names when its text is known, else refused; a tree it fetched runs its build entry points
  // as a build tool reads the tree.
  if (words[p].text.find('/') != std::string::npos) {
    if (const std::string* text = known_file(words[p], scope)) {
      judge_known_script(*text, script_kind(*text), scope, ctx.nesting);
    } else if (written_file(words[p], scope) ||
               (in_written_tree(words[p], scope) && !is_build_entry(program_name(words[p])))) {
      refuse(kUncheckedScriptReason);
    }
  }

  if (at.via_xargs) return judge_xargs(ctx, scope, at);

  ProgramNames names = program_names(words[p], ctx, scope);
  if (verdict.reason) return {};
  Stream out;
  bool handled = false;
  for (const std::string& name : names.names) {
    if (auto f = functions_.find(name); f != functions_.end()) {
      out = merge(std::move(out),
                  call_function(name, f->second, scope, ctx.nesting, ctx.in, split_words(words, p + 1, scope)));
      handled = true;
    }
    bool known = false;
    out = merge(std::move(out), judge_named(name, ctx, scope, effect, p, known));
    handled = handled || known;
    if (verdict.reason) return {};
    if (!known) {
      scan_for_programs(ctx, scope, p);
      auto& early = early_calls_[name];
      if (early.size() < kMaxFolders) early.push_back(scope.folders.get());
    }
  }
  if (names.unknown) {
    out = merge(std::move(out), judge_unknown_program(ctx, scope, p));
    scan_for_programs(ctx, scope, p);
  }
  (void)handled;
  return out;
}

// A word among the arguments of a program the floor doesn't know that names a program it has
// rules for: the program may run it with the words after it.
void ShellJudge::scan_for_programs(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    if (has_expansion(words[k])) continue;
    std::string name = program_name(words[k]);
    if (!has_rules(name) && !functions_.contains(name)) continue;
    Ctx inner = ctx;
    inner.words = words.subspan(k);
    Scope copy = scope;
    CommandEffect ignored;
    (void)judge_words(inner, copy, ignored, false);
    return;
  }
}

bool ShellJudge::has_rules(std::string_view name) const {
  static const auto* names = new std::unordered_set<std::string_view>{
      "rm",       "srm",        "find",     "rsync",    "git",      "dd",        "dcfldd",     "shred",
      "tee",      "security",   "eval",     "trap",     "source",   ".",         "xargs",      "watch",
      "su",       "runuser",    "sg",       "script",   "flock",    "parallel",  "tmux",       "screen",
      "at",       "batch",      "osascript", "telinit", "init",     "systemctl", "loginctl",   "kexec",
      "rtcwake",  "pm-suspend", "pm-hibernate", "shutdown", "reboot", "halt",    "poweroff",   "blkdiscard",
      "sgdisk",   "gdisk",      "sfdisk",   "fdisk",    "parted",   "gpt",       "mkswap",     "wipefs",
      "gh",       "secret-tool", "gpg",     "gpg2",     "aws",      "gcloud",    "az",         "op",
      "bw",       "pass",       "kwallet-query", "lpass", "keyring", "kubectl",  "dbus-send",  "gdbus",
      "busctl",   "qdbus",      "gnome-session-quit", "xfce4-session-logout", "cd", "pushd", "zzz",
      "rimraf",   "rclone",     "cmake",    "runit-init", "openrc-shutdown", "lxqt-leave",
      "cinnamon-session-quit", "setenforce", "aa-teardown", "ufw", "service", "invoke-rc.d"};
  return names->contains(name) || is_shell_like(name) || is_wrapper(name);
}

bool ShellJudge::one_of_rules(Rule rule, std::initializer_list<Rule> rules) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

ShellJudge::Rule ShellJudge::rule_of(std::string_view name) {
  static const auto* rules = new std::unordered_map<std::string_view, Rule>{
      {"cd", Rule::Cd},           {"pushd", Rule::Cd},        {"popd", Rule::Popd},       {"set", Rule::Set},
      {"shift", Rule::Shift},
      {"alias", Rule::Alias},     {"read", Rule::Setter},     {"mapfile", Rule::Setter},  {"readarray", Rule::Setter},
      {"getopts", Rule::Setter},  {"unset", Rule::Setter},    {"let", Rule::Setter},      {"select", Rule::For},
      {"for", Rule::For},         {"export", Rule::Setter},   {"local", Rule::Setter},    {"declare", Rule::Setter},
      {"typeset", Rule::Setter},  {"readonly", Rule::Setter}, {"integer", Rule::Setter},  {"float", Rule::Setter},
      {"echo", Rule::Echo},       {"print", Rule::Echo},      {"printf", Rule::Printf},   {"cat", Rule::Cat},
      {"tee", Rule::Tee},         {"rm", Rule::Rm},           {"srm", Rule::Rm},          {"find", Rule::Find},
      {"rsync", Rule::Rsync},     {"git", Rule::Git},         {"dd", Rule::Dd},           {"dcfldd", Rule::Dd},
      {"shred", Rule::Shred},     {"security", Rule::Security}, {"mktemp", Rule::Mktemp}, {"su", Rule::Su},
      {"runuser", Rule::Su},      {"eval", Rule::Eval},       {"iex", Rule::Eval},        {"invoke-expression", Rule::Eval},
      {"trap", Rule::Trap},       {"source", Rule::Source},   {".", Rule::Source},        {"osascript", Rule::Osascript},
      {"watch", Rule::Watch},     {"sg", Rule::Sg},           {"script", Rule::Script},   {"tmux", Rule::Tmux},
      {"screen", Rule::Screen},   {"parallel", Rule::Parallel}, {"at", Rule::At},         {"batch", Rule::At},
  };
  if (auto it = rules->find(name); it != rules->end()) return it->second;
  if (is_posix_shell(name)) return Rule::Shell;
  return Rule::Other;
}

// The rules of one program. known tells whether the floor has rules for it.
Stream ShellJudge::judge_named(const std::string& name, Ctx& ctx, Scope& scope, CommandEffect& effect, std::size_t p,
                               bool& known) {
  const auto words = ctx.words;
  known = true;
  switch (rule_of(name)) {
    case Rule::Cd:
      judge_cd(words, p, scope, effect);
      return {};
    case Rule::Popd:
      effect.changed_folder = true;
      effect.before = scope.folders;
      scope.folders = Folders({std::nullopt});
      return {};
    case Rule::Set: {
      // Its options, then (after "--", "-" or the first word that is none) the positional
      // parameters.
      std::size_t i = p + 1;
      bool list = false;
      for (; i < words.size(); ++i) {
        const std::string& t = words[i].text;
        if (t == "--" || t == "-") {
          list = true;
          ++i;
          break;
        }
        if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) {
          list = true;
          break;
        }
        if (t[0] == '-' && t[1] != '-' && t.find('e') != std::string::npos) errexit_ = true;
        if ((t == "-o" || t == "+o") && i + 1 < words.size()) {
          if (t == "-o" && words[i + 1].text == "errexit") errexit_ = true;
          ++i;
        }
      }
      if (list) values_.set_positionals(split_words(words, i, scope));
      ++state_version_;
      return {};
    }
    case Rule::Shift: {
      std::optional<std::size_t> count = 1;
      if (p + 1 < words.size()) {
        const std::string& t = words[p + 1].text;
        count.reset();
        if (!t.empty() && t.size() < 6 && t.find_first_not_of("0123456789") == std::string::npos) count = std::stoul(t);
      }
      values_.shift(count);
      ++state_version_;
      return {};
    }
    case Rule::Alias:
      define_aliases(words, p);
      return {};
    case Rule::Setter:
    case Rule::For:
      note_builtin_setters(name, words, p, scope, ctx);
      return {};
    case Rule::Echo: return with_sources(printed_words(words, p, true, scope), ctx);
    case Rule::Printf:
      for (std::size_t i = p + 1; i + 1 < words.size(); ++i)
        if (words[i].text == "-v") {
          note_setter(words[i + 1].text, &words[i + 1]);
          set_unknown(words[i + 1].text);
        }
      return with_sources(printf_output(words, p, scope), ctx);
    case Rule::Cat: return cat_output(words, p, scope, ctx);
    case Rule::Tee:
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        if (is_option(words[i])) continue;
        judge_written_path(words[i], scope);
        if (is_disk_device(words[i].text)) refuse(kEraseReason);
        record_written(words[i], scope);
      }
      return ctx.in;
    case Rule::Rm: judge_rm(words, p, {}, scope, &ctx); return {};
    case Rule::Find: return judge_find(ctx, words, p, scope, false);
    case Rule::Rsync: judge_rsync(words, p, scope); return source_stream(Source::Local);
    case Rule::Git:
      judge_git(words, p, scope);
      if (prints_saved_secret(name, words, p)) verdict.credentials = true;
      return source_stream(Source::Local);
    case Rule::Dd: judge_dd(words, p, scope); return source_stream(Source::Transformed);
    case Rule::Shred:
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        if (is_option(words[i])) continue;
        if (is_disk_device(words[i].text) || unknown_device(words[i]) || has_expansion(words[i])) refuse(kEraseReason);
      }
      return {};
    case Rule::Security: judge_security(words, p); return source_stream(Source::Local);
    case Rule::Mktemp: return source_stream(Source::Local);
    case Rule::Shell: return judge_posix_shell(name, ctx, scope, p);
    case Rule::Su: return judge_su(name, ctx, scope, p);
    case Rule::Eval: return judge_script_words(ctx, p + 1, words.size(), scope, ctx.nesting, ctx.in);
    case Rule::Trap:
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        if (is_option(words[i]) || words[i].text == "--") continue;
        Scope inner = scope;
        (void)judge_script_words(ctx, i, i + 1, inner, ctx.nesting, Stream{});
        break;
      }
      return {};
    case Rule::Source: return judge_source(ctx, scope, p);
    case Rule::Osascript: return judge_osascript(ctx, scope, p);
    case Rule::Watch: return judge_watch(ctx, scope, p);
    case Rule::Sg: {
      // sg group [-c] command: the command is run by sh -c.
      std::size_t i = p + 1;
      while (i < words.size() && is_option(words[i])) ++i;
      if (i + 1 >= words.size()) return {};
      ++i;
      if (words[i].text == "-c") ++i;
      Scope inner = scope;
      return judge_script_words(ctx, i, words.size(), inner, ctx.nesting, ctx.in);
    }
    case Rule::Script: {
      // script -c command [file] (util-linux), or script [file [command ...]] (BSD, macOS).
      std::vector<std::size_t> operands;
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        Stream out;
        if (judge_option_script(ctx, i, 'c', {"--command"}, "EIOBTmo", scope, &out)) return out;
        if (!is_option(words[i])) operands.push_back(i);
      }
      if (operands.size() >= 2) {
        Ctx inner_ctx = ctx;
        inner_ctx.words = words.subspan(operands[1]);
        Scope inner = scope;
        CommandEffect ignored;
        return judge_words(inner_ctx, inner, ignored, false);
      }
      return {};
    }
    case Rule::Tmux: return judge_tmux(ctx, scope, p);
    case Rule::Screen:
      for (std::size_t i = p + 1; i + 1 < words.size(); ++i)
        if (words[i].text == "-X" && (words[i + 1].text == "stuff" || words[i + 1].text == "exec")) {
          Scope inner = scope;
          return judge_script_words(ctx, i + 2, words.size(), inner, ctx.nesting, Stream{});
        }
      known = false;
      return source_stream(Source::Local);
    case Rule::Parallel: return judge_parallel(ctx, scope, p);
    case Rule::At:
      if (!has_word(words, p + 1, words.size(), "-f")) {
        Scope inner = scope;
        (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
      }
      return {};
    case Rule::Other: break;
  }

  // Trees of files from elsewhere: a repository cloned, an archive fetched and unpacked.
  if (auto target = clone_target(name, words, p)) record_tree(*target, scope);
  if (auto u = unpacking(name, words, p)) {
    const bool fetched = u->archive ? is_written(*u->archive, scope) : ctx.in.source >= Source::Transformed;
    if (fetched) record_tree(u->into, scope);
  }

  // Other programs that delete what they are given.
  if (auto deletion = deletion_by(name, words, p)) {
    for (std::size_t target : deletion->targets) {
      if (!deletes_home_or_root(words[target], scope, deletion->recursive)) continue;
      refuse(kWipeReason);
      return {};
    }
  }

  // Programs that stop the machine, erase disks or print saved secrets.
  const std::uint32_t flags = program_flags(name);
  if ((flags & kProgramMachine) != 0) {
    if (auto reason = machine_reason(name, words, p)) refuse(*reason);
    // A verb it can't tell may be any: one it can, with each value it may have.
    if (auto verb = machine_verb(name, words, p); verb && !verdict.reason && has_expansion(words[*verb])) {
      const auto alternatives = expanded(words[*verb], scope.folders.front(), nullptr);
      std::vector<ShellWord> composed(words.begin(), words.end());
      for (const ShellWord& e : alternatives) {
        if (e.text.find(kUnknown) != std::string::npos) break;
        composed[*verb] = e;
        if (auto reason = machine_reason(name, composed, p)) refuse(*reason);
      }
      if (!verdict.reason && (alternatives.empty() || std::any_of(alternatives.begin(), alternatives.end(),
                                                                  [](const ShellWord& e) {
                                                                    return e.text.find(kUnknown) != std::string::npos;
                                                                  })))
        refuse(kStopReason);
    }
  }
  if (turns_off_protections(name, words, p)) refuse(kProtectionsReason);
  if ((flags & kProgramDiskWriter) != 0 && writes_disks(name, words, p)) refuse(kEraseReason);
  if ((flags & kProgramSecret) != 0 && prints_saved_secret(name, words, p)) verdict.credentials = true;
  // Any other program given a disk: only those known to read disks leave it as it is.
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    std::string_view t = words[i].text;
    if (!t.starts_with("/dev/") && !t.starts_with("--")) continue;
    if (auto eq = t.find('='); eq != std::string_view::npos && t.starts_with("--")) t = t.substr(eq + 1);
    if ((is_disk_device(t) || unknown_device(words[i])) && !reads_disks_only(name, words, p)) {
      refuse(kEraseReason);
      break;
    }
  }
  if (verdict.reason) return {};

  // Programs that run code of another language.
  if ((flags & kProgramInterpreter) != 0) return judge_interpreter(name, ctx, scope, p);
  if ((flags & kProgramPowershell) != 0) return judge_powershell(ctx, scope, p);
  if ((flags & kProgramDownloader) != 0) {
    judge_downloader(name, words, p, scope);
    return source_stream(Source::Download);
  }
  if ((flags & kProgramNetwork) != 0) return source_stream(Source::Network);

  known = (flags & kProgramNoArguments) != 0;
  // awk's program runs shell commands through system() and pipes: its strings are read.
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "-f" || t.starts_with("--file")) break;
      if (t == "-F" || t == "-v") {
        ++i;
        continue;
      }
      if (t == "--") continue;
      if (is_option(words[i])) continue;
      judge_code(t, scope, ctx.nesting);
      // system($0), or a print into a command: what it reads is run.
      if (code_runs_its_input(t, true)) {
        Scope inner = scope;
        (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
      }
      break;
    }
  }
  if ((flags & kProgramTransformer) != 0 || is_transformer(name, words, p))
    return source_stream(std::max(Source::Transformed, ctx.in.source));
  // Any other program: what it prints is its own, unless it was given text to turn.
  if (ctx.in.has_known() || ctx.in.source == Source::Transformed) return source_stream(std::max(Source::Transformed, ctx.in.source));
  return source_stream(std::max(Source::Local, ctx.in.source));
}

// A program word whose program can't be told: judged as each program the floor has rules
// for that could take such words.
Stream ShellJudge::judge_unknown_program(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  judge_rm(words, p, {}, scope, &ctx);
  (void)judge_find(ctx, words, p, scope, false);
  judge_dd(words, p, scope);
  Stream out;
  {
    Scope inner = scope;
    out = merge(std::move(out), judge_posix_shell("sh", ctx, inner, p));
  }
  out = merge(std::move(out), judge_script_words(ctx, p + 1, words.size(), scope, ctx.nesting, ctx.in));
  out = merge(std::move(out), judge_interpreter("python", ctx, scope, p));
  // A function of the command's own.
  std::vector<std::pair<std::string, FunctionDef>> defs(functions_.begin(), functions_.end());
  for (const auto& [name, def] : defs) out = merge(std::move(out), call_function(name, def, scope, ctx.nesting, ctx.in));
  return merge(std::move(out), source_stream(std::max(Source::Local, ctx.in.source)));
}

// Where what a word expands to comes from: what its substitutions print, what its variables
// hold.
Source ShellJudge::word_source(const ShellWord& w, const Ctx& ctx) const {
  Source source = Source::None;
  for (const auto& ws : w.scripts)
    if (const Stream* sub = ctx.sub(ws.script)) source = std::max(source, sub->source);
  if (!taint_.empty())
    for_each_parameter(w, [&](const std::string& name) {
      if (auto t = taint_.find(name); t != taint_.end()) source = std::max(source, t->second);
    });
  return source;
}

// What a printer prints holds what its substitutions printed and its variables hold.
Stream ShellJudge::with_sources(Stream s, const Ctx& ctx) const {
  for (const auto& w : ctx.words) s.source = std::max(s.source, word_source(w, ctx));
  return s;
}

// The escapes of printf's format (and of zsh's echo) that only lay text out: a line break,
// a tab, a backslash. Any other turns text into text that can't be read here.
bool ShellJudge::layout_escapes_only(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\\') continue;
    if (k + 1 >= text.size() || (text[k + 1] != 'n' && text[k + 1] != 't' && text[k + 1] != '\\')) return false;
    ++k;
  }
  return true;
}

ShellWord ShellJudge::with_layout_escapes(const ShellWord& w) {
  ShellWord out;
  for (std::size_t k = 0; k < w.text.size(); ++k) {
    if (w.text[k] == '\\' && k + 1 < w.text.size()) {
      const char e = w.text[++k];
      out.append(e == 'n' ? '\n' : e == 't' ? '\t' : e, Quoting::Literal);
      continue;
    }
    out.append(w.text[k], w.quoting[k]);
  }
  return out;
}

// Words with their known values in place, as a printer prints them (an unknown one stays as
// written); substituted tells whether one was.
std::vector<ShellWord> ShellJudge::with_values(std::span<const ShellWord> words, const Scope& scope,
                                               bool& substituted) {
  std::vector<ShellWord> out;
  out.reserve(words.size());
  for (const ShellWord& w : words) {
    if (w.text.find('$') != std::string::npos) {
      auto e = values_.text(w, at(scope.folders.front()));
      if (!e.unbounded && e.alternatives.size() == 1 && e.alternatives.front().text != w.text) {
        out.push_back(std::move(e.alternatives.front()));
        substituted = true;
        continue;
      }
    }
    out.push_back(w);
  }
  return out;
}

// What echo prints: its words. bash's echo prints a backslash as it is and zsh's reads it as
// an escape: both are read.
Stream ShellJudge::printed_words(std::span<const ShellWord> words, std::size_t p, bool echo, const Scope& scope) {
  std::size_t i = p + 1;
  while (echo && i < words.size() && words[i].text.size() > 1 && words[i].text[0] == '-' &&
         words[i].text.find_first_not_of("neE", 1) == std::string::npos)
    ++i;
  bool substituted = false;
  std::vector<ShellWord> printed = with_values(words.subspan(i), scope, substituted);
  bool escapes = false, layout = true;
  for (const auto& w : printed) {
    if (w.text.find('\\') == std::string::npos) continue;
    escapes = true;
    layout = layout && layout_escapes_only(w.text);
  }
  const bool verbatim = !escapes && !substituted;
  if (escapes && layout) {
    const std::size_t n = printed.size();
    printed.push_back(plain_word("\n"));
    for (std::size_t k = 0; k < n; ++k) printed.push_back(with_layout_escapes(printed[k]));
  }
  Stream s = known_stream(std::move(printed));
  s.verbatim = verbatim;
  if (escapes && !layout) s.source = Source::Transformed;
  return s;
}

// printf prints its format with each "%s" filled; escapes and other directives turn text
// into text that can't be read here.
Stream ShellJudge::printf_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i]) && words[i].text != "--") {
    if (words[i].text == "-v") return {};  // it assigns instead of printing
    ++i;
  }
  if (i < words.size() && words[i].text == "--") ++i;
  if (i >= words.size()) return {};
  bool substituted = false;
  const std::vector<ShellWord> given = with_values(words.subspan(i), scope, substituted);
  const ShellWord& format = given.front();
  std::vector<const ShellWord*> args;
  for (std::size_t k = 1; k < given.size(); ++k) args.push_back(&given[k]);
  bool plain = layout_escapes_only(format.text);
  for (std::size_t k = 0; plain && k < format.text.size(); ++k) {
    if (format.text[k] != '%') continue;
    if (k + 1 < format.text.size() && (format.text[k + 1] == 's' || format.text[k + 1] == '%')) {
      ++k;
      continue;
    }
    plain = false;
  }
  if (!plain) {
    Stream s = known_stream({format});
    s.source = Source::Transformed;
    return s;
  }
  ShellWord out;
  std::size_t next = 0;
  do {
    for (std::size_t k = 0; k < format.text.size(); ++k) {
      if (format.text[k] == '%' && k + 1 < format.text.size()) {
        if (format.text[k + 1] == '%') {
          out.append('%', Quoting::Literal);
        } else if (next < args.size()) {
          const ShellWord& a = *args[next++];
          for (std::size_t m = 0; m < a.text.size(); ++m) out.append(a.text[m], a.quoting[m]);
        }
        ++k;
        continue;
      }
      if (format.text[k] == '\\' && k + 1 < format.text.size()) {
        const char e = format.text[++k];
        out.append(e == 'n' ? '\n' : e == 't' ? '\t' : e, Quoting::Literal);
        continue;
      }
      out.append(format.text[k], format.quoting[k]);
    }
    // What it prints is built too: past the bound it can't be read.
    if (!values_.charge(format.text.size())) return source_stream(Source::Unbounded);
  } while (next < args.size() && format.text.find("%s") != std::string::npos);
  return known_stream({std::move(out)});
}

// cat prints its input, or the files it names.
Stream ShellJudge::cat_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope, const Ctx& ctx) {
  bool files = false, written = false;
  std::vector<std::size_t> operands;
  for (std::size_t i = p + 1; i < words.size(); ++i)
    if (!is_option(words[i])) operands.push_back(i);
  // One file whose text the command knows: that text.
  if (operands.size() == 1)
    if (const std::string* text = known_file(words[operands.front()], scope)) return known_stream({plain_word(*text)});
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    if (is_option(words[i])) continue;
    if (words[i].text == "-") continue;
    files = true;
    written = written || is_written(words[i], scope);
    for (const auto& ws : words[i].scripts)
      if (const Stream* s = ctx.sub(ws.script); s != nullptr && ws.kind == '<') return *s;
  }
  if (!files) return ctx.in;
  return source_stream(written ? Source::Written : Source::Local);
}

// Words [from, to) joined by spaces and read as a script (eval's words, a shell's -c script),
// together with what their substitutions print.
Stream ShellJudge::judge_script_words(const Ctx& ctx, std::size_t from, std::size_t to, Scope& scope, int nesting,
                                      const Stream& in) {
  const auto& words = ctx.words;
  if (from >= to || from >= words.size()) return {};
  to = std::min(to, words.size());
  // Words the shell would read back as the very same words: judged as they stand, without
  // reading their text again (the patterns met them where they stand).
  if (ctx.words_plain ||
      std::all_of(words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(to),
                  reads_back_the_same)) {
    std::size_t length = 0;
    for (std::size_t i = from; i < to; ++i) length += words[i].text.size() + 1;
    if (nesting + kRereadDepth > kMaxShellNesting || !spend(length)) {
      std::string text;
      for (std::size_t i = from; i < to; ++i) text += (i > from ? " " : "") + words[i].text;
      note_unread(text);
      return {};
    }
    Ctx inner = ctx;
    inner.words = words.subspan(from, to - from);
    inner.nesting = nesting + kRereadDepth;
    inner.in = in;
    inner.words_plain = true;
    // The words were judged where they stand, in the folders they run in.
    inner.words_judged = true;
    CommandEffect effect;
    Stream out = judge_words(inner, scope, effect, true);
    if (effect.changed_folder && !effect.certain && !errexit_) add_folders(scope.folders, effect.before.get());
    return out;
  }
  std::string text;
  // The words as the shell hands them over, their known values in place (eval ~ reads the
  // tilde a variable holds): each reading, when some value stands in.
  std::vector<std::string> readings(1);
  bool substituted = false;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i].text;
    if (auto reason = source_reason(word_source(words[i], ctx))) refuse(*reason);
    for (const auto& ws : words[i].scripts) {
      const Stream* s = ctx.sub(ws.script);
      if (s == nullptr) continue;
      if (ws.kind == '$') {
        Scope inner = scope;
        (void)judge_stream_as_script(*s, inner, nesting);
      }
    }
    std::vector<std::string> texts;
    if (words[i].text.find('$') != std::string::npos && !readings.empty()) {
      auto e = values_.text(words[i], at(scope.folders.front()));
      if (e.unbounded) refuse(kUncheckedScriptReason);
      for (auto& w : e.alternatives) texts.push_back(std::move(w.text));
    }
    if (texts.empty() || readings.size() * texts.size() > kMaxValues) {
      texts = {words[i].text};
    } else if (texts.size() > 1 || texts.front() != words[i].text) {
      substituted = true;
    }
    std::vector<std::string> grown;
    for (const auto& r : readings)
      for (const auto& t : texts) grown.push_back(r + (i > from ? " " : "") + t);
    readings = std::move(grown);
  }
  if (verdict.reason) return {};
  Stream out = judge_text(text, scope, nesting + kRereadDepth, in, true);
  if (substituted)
    for (const std::string& reading : readings) {
      if (verdict.reason || reading == text) continue;
      Scope inner = scope;
      out = merge(std::move(out), judge_text(reading, inner, nesting + kRereadDepth, in));
    }
  return out;
}

// A stream read as a script: what can be read is judged; what came from the network, a
// decoder or transformer, or a file the command wrote is refused.
Stream ShellJudge::judge_stream_as_script(const Stream& s, Scope& scope, int nesting) {
  if (auto reason = source_reason(s.source)) refuse(*reason);
  Stream out = source_stream(Source::Local);
  if (s.words().size() == 1) {
    // One word (a here-document): read where it is.
    out = merge(std::move(out), judge_text(s.words().front().text, scope, nesting + kRereadDepth, Stream{}, s.verbatim));
  } else if (s.has_known()) {
    out = merge(std::move(out), judge_text(joined(s), scope, nesting + kRereadDepth, Stream{}, s.verbatim));
  }
  return out;
}

void ShellJudge::judge_stream_as_code(const Stream& s, const Scope& scope, int nesting) {
  if (auto reason = source_reason(s.source)) refuse(*reason);
  if (s.has_known()) judge_code(joined(s), scope, nesting);
}

// An interpreter's code: forks in a loop, text it runs that can't be read, and its string
// literals, each judged as the shell script it may be handed to (os.system("..."),
// execSync("..."), system "...").
void ShellJudge::judge_code(std::string_view code, const Scope& scope, int nesting) {
  if (code_spawns_without_end(code)) refuse(kForkBombReason);
  if (code_runs_unread_text(code)) refuse(kUncheckedScriptReason);
  for (std::size_t i = 0; i < code.size() && !verdict.reason; ++i) {
    const char quote = code[i];
    if (quote != '\'' && quote != '"' && quote != '`') continue;
    std::size_t end = i + 1;
    while (end < code.size() && code[end] != quote) end += code[end] == '\\' ? 2 : 1;
    if (end >= code.size()) break;
    std::string_view literal = code.substr(i + 1, end - i - 1);
    if (literal.size() > 1) {
      Scope inner = scope;
      code_strings_.emplace_back(literal);
      (void)judge_text(code_strings_.back(), inner, nesting + kRereadDepth, Stream{});
    }
    i = end;
  }
}

// A shell given what a download printed, anywhere in its words: the download reaches it.
void ShellJudge::refuse_downloaded_words(const Ctx& ctx) {
  for (const auto& w : ctx.words)
    for (const auto& ws : w.scripts)
      if (const Stream* s = ctx.sub(ws.script); s != nullptr && s->source == Source::Download)
        refuse(kDownloadReason);
}

// A script file the shell runs: a process substitution, a file the command wrote, or a file
// already on the computer.
Stream ShellJudge::judge_script_file(const ShellWord& file, const Ctx& ctx, Scope& scope, bool code) {
  for (const auto& ws : file.scripts) {
    if (ws.kind != '<') continue;
    if (const Stream* s = ctx.sub(ws.script)) {
      if (code) {
        judge_stream_as_code(*s, scope, ctx.nesting);
        return source_stream(Source::Local);
      }
      return judge_stream_as_script(*s, scope, ctx.nesting);
    }
  }
  if (file.text == "/dev/stdin" || file.text == "-" || file.text == "/dev/fd/0") {
    if (code) {
      judge_stream_as_code(ctx.in, scope, ctx.nesting);
      return source_stream(Source::Local);
    }
    return judge_stream_as_script(ctx.in, scope, ctx.nesting);
  }
  if (const std::string* text = known_file(file, scope)) {
    judge_known_script(*text, code ? ScriptKind::Code : ScriptKind::Shell, scope, ctx.nesting);
    return source_stream(Source::Local);
  }
  if (is_written(file, scope)) refuse(kUncheckedScriptReason);
  return source_stream(Source::Local);
}

// A script whose text the command wrote and knows, run as its kind says.
void ShellJudge::judge_known_script(const std::string& text, ScriptKind kind, const Scope& scope, int nesting) {
  Scope inner = scope;
  switch (kind) {
    case ScriptKind::Shell: (void)judge_text(text, inner, nesting + kRereadDepth, Stream{}); break;
    case ScriptKind::Code: judge_code(text, scope, nesting); break;
    case ScriptKind::Other: refuse(kUncheckedScriptReason); break;
  }
}

Stream ShellJudge::judge_posix_shell(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  // Its -c script: the first word after its options.
  bool dash_c = false;
  std::size_t i = p + 1;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--" || t == "-") {
      ++i;
      break;
    }
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) dash_c = true;
    if (t == "--command") dash_c = true;
    if (t == "-o" || t == "+o" || t == "-O" || t == "+O" || t == "--rcfile" || t == "--init-file") ++i;
  }
  Scope inner = scope;
  if (dash_c) {
    if (i < words.size()) return judge_script_words(ctx, i, i + 1, inner, ctx.nesting, ctx.in);
    return judge_stream_as_script(ctx.in, inner, ctx.nesting);
  }
  // With -s, or no script file, it reads its script from its input.
  bool from_input = i >= words.size();
  for (std::size_t k = p + 1; k < i && k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('s') != std::string::npos) from_input = true;
  }
  (void)name;
  if (from_input) return judge_stream_as_script(ctx.in, inner, ctx.nesting);
  return judge_script_file(words[i], ctx, inner, false);
}

// The script an option at word k hands to a shell ("-c script", "-cscript", a cluster that
// ends in c, "--command script", "--command=script"): judged, in a scope of its own. Whether
// the word gave one.
bool ShellJudge::judge_option_script(const Ctx& ctx, std::size_t k, char letter,
                                     std::initializer_list<std::string_view> long_names, std::string_view takes_value,
                                     const Scope& scope, Stream* out) {
  const auto& words = ctx.words;
  const std::string& t = words[k].text;
  Scope inner = scope;
  Stream judged;
  std::optional<std::string_view> attached;
  bool next = false;
  for (std::string_view name : long_names) {
    if (t == name) next = true;
    if (t.size() > name.size() && t.starts_with(name) && t[name.size()] == '=')
      attached = std::string_view(t).substr(name.size() + 1);
  }
  if (!next && !attached) {
    attached = short_option_value(t, letter, takes_value);
    if (attached && attached->empty()) {
      next = true;
      attached.reset();
    }
  }
  if (next) {
    if (k + 1 >= words.size()) return false;
    judged = judge_script_words(ctx, k + 1, k + 2, inner, ctx.nesting, ctx.in);
  } else if (attached) {
    judged = judge_text(*attached, inner, ctx.nesting + kRereadDepth, ctx.in);
  } else {
    return false;
  }
  if (out != nullptr) *out = std::move(judged);
  return true;
}

Stream ShellJudge::judge_su(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    Stream out;
    if (judge_option_script(ctx, k, 'c', {"--command", "--session-command"}, "sgGw", scope, &out)) return out;
    if (t == "--" && name == "runuser") {
      // runuser -u user -- program ...
      Ctx inner_ctx = ctx;
      inner_ctx.words = words.subspan(k + 1);
      CommandEffect ignored;
      return judge_words(inner_ctx, scope, ignored, false);
    }
  }
  // Without a command: a shell that reads its commands from its input.
  Scope inner = scope;
  return judge_stream_as_script(ctx.in, inner, ctx.nesting);
}

Stream ShellJudge::judge_source(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i])) ++i;
  if (i >= words.size()) return {};
  return judge_script_file(words[i], ctx, scope, false);
}

Stream ShellJudge::judge_interpreter(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  const bool python = name.starts_with("python") || name.starts_with("pypy");
  bool code_given = false;
  std::string all_code;  // every piece of code given, for what it prints
  std::size_t i = p + 1;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--" || t == "-") break;
    if (!is_option(words[i])) break;
    // The option that takes code: -c (python), -e/-E (perl, ruby, lua), -e/--eval/-p/--print
    // (node), -r (php); perl and ruby take it at the end of a cluster ("-ne") or joined.
    std::string_view code;
    bool takes = false;
    if (t.starts_with("--eval") || t.starts_with("--print")) {
      auto eq = t.find('=');
      if (eq != std::string::npos) {
        code = std::string_view(t).substr(eq + 1);
      } else {
        takes = true;
      }
    } else if (t[1] != '-') {
      const std::string_view letters = python ? "c" : name == "php" ? "r" : "eEp";
      auto at = t.find_first_of(letters, 1);
      if (at != std::string::npos && !(python && t.find('m', 1) < at)) {
        if (at + 1 < t.size()) {
          code = std::string_view(t).substr(at + 1);
        } else {
          takes = true;
        }
      }
      if (python && t.find('m', 1) != std::string::npos) return source_stream(Source::Local);  // a module
    }
    if (takes && i + 1 < words.size()) {
      ++i;
      judge_code(words[i].text, scope, ctx.nesting);
      for (const auto& ws : words[i].scripts)
        if (const Stream* s = ctx.sub(ws.script); s != nullptr) judge_stream_as_code(*s, scope, ctx.nesting);
      all_code += words[i].scripts.empty() ? words[i].text : std::string(1, kUnknown);
      all_code += '\n';
      code_given = true;
    } else if (!code.empty()) {
      judge_code(code, scope, ctx.nesting);
      all_code.append(code).append("\n");
      code_given = true;
    }
  }
  if (name == "deno" && i < words.size() && words[i].text == "eval" && i + 1 < words.size()) {
    judge_code(words[i + 1].text, scope, ctx.nesting);
    all_code += words[i + 1].text;
    code_given = true;
  }
  if (code_given) {
    // What it reads on its input and runs.
    if (code_runs_its_input(all_code, false)) {
      Scope inner = scope;
      (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
    }
    // What it prints can't be read before it runs, unless it only prints literal text.
    if (auto printed = code_prints_only(all_code)) {
      Stream out = known_stream({plain_word(*printed)});
      out.source = ctx.in.source;
      return out;
    }
    return source_stream(std::max(Source::Transformed, ctx.in.source));
  }
  if (i >= words.size() || words[i].text == "-") {
    // Code on its input: what it prints, as for code given with -c.
    judge_stream_as_code(ctx.in, scope, ctx.nesting);
    if (ctx.in.has_known())
      if (auto printed = code_prints_only(joined(ctx.in))) return known_stream({plain_word(*printed)});
    return source_stream(std::max(Source::Transformed, ctx.in.source));
  }
  return judge_script_file(words[i], ctx, scope, true);
}

Stream ShellJudge::judge_powershell(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    std::string t = unicode_lower(words[i].text);
    if (t.empty() || (t[0] != '-' && t[0] != '/')) {
      // Without an option, PowerShell runs its words as a command.
      Scope inner = scope;
      return judge_powershell_text(ctx, i, inner);
    }
    std::string_view option = std::string_view(t).substr(1);
    auto abbreviates = [&](std::string_view full, std::size_t shortest) {
      return option.size() >= shortest && full.starts_with(option);
    };
    if (abbreviates("command", 1)) {
      if (i + 1 < words.size() && words[i + 1].text == "-") break;
      Scope inner = scope;
      return judge_powershell_text(ctx, i + 1, inner);
    }
    if (option == "e" || option == "ec" || abbreviates("encodedcommand", 2)) {
      refuse(kUncheckedScriptReason);
      return {};
    }
    if (abbreviates("file", 1)) {
      if (i + 1 < words.size()) {
        Scope inner = scope;
        return judge_script_file(words[i + 1], ctx, inner, false);
      }
      return {};
    }
    if (abbreviates("executionpolicy", 2) || option == "ep" || abbreviates("workingdirectory", 1) ||
        option == "wd" || abbreviates("configurationname", 4) || abbreviates("settingsfile", 1) ||
        abbreviates("outputformat", 1) || abbreviates("inputformat", 2) || abbreviates("windowstyle", 1))
      ++i;
  }
  Scope inner = scope;
  return judge_stream_as_script(ctx.in, inner, ctx.nesting);
}

// PowerShell's words as its command: read as a shell would, and tried against the patterns
// with PowerShell's quotes and escapes (') (") (`) taken away.
Stream ShellJudge::judge_powershell_text(const Ctx& ctx, std::size_t from, Scope& scope) {
  const auto& words = ctx.words;
  std::string text, bare;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i].text;
  }
  for (char c : text)
    if (c != '\'' && c != '"' && c != '`') bare += c;
  if (check_patterns(bare)) return {};
  // Invoke-Expression runs text PowerShell builds as it runs: a download's (irm ... | iex),
  // or any other, which the floor can't read first.
  const std::string lower = unicode_lower(bare);
  if (has_powershell_word(lower, {"iex", "invoke-expression", "[scriptblock]::create"})) {
    refuse(has_powershell_word(lower, {"iwr", "irm", "invoke-webrequest", "invoke-restmethod", "downloadstring",
                                       "downloaddata", "downloadfile", "net.webclient", "curl", "wget",
                                       "start-bitstransfer", "httpclient"})
               ? kDownloadReason
               : kUncheckedScriptReason);
    return {};
  }
  return judge_script_words(ctx, from, words.size(), scope, ctx.nesting, ctx.in);
}

// Whether PowerShell text (lower-cased) holds one of the words, standing alone.
bool ShellJudge::has_powershell_word(std::string_view text, std::initializer_list<std::string_view> list) {
  auto part = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::string_view word : list) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      if ((at == 0 || !part(text[at - 1]) || !part(word.front())) && (end >= text.size() || !part(text[end])))
        return true;
    }
  }
  return false;
}

Stream ShellJudge::judge_osascript(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  bool script_given = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    judge_applescript(words[i].text, scope, ctx.nesting);
    if (words[i].text == "-e") script_given = true;
  }
  judge_applescript(joined(ctx.in), scope, ctx.nesting);
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i])) i += words[i].text == "-e" || words[i].text == "-l" ? 2 : 1;
  if (!script_given) {
    if (i >= words.size() || words[i].text == "-") {
      if (auto reason = source_reason(ctx.in.source)) refuse(*reason);
    } else {
      (void)judge_script_file(words[i], ctx, scope, true);
    }
  }
  return source_stream(Source::Local);
}

// The scripts inside the AppleScript strings of "do shell script".
void ShellJudge::judge_applescript(std::string_view text, const Scope& scope, int nesting) {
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
    Scope inner = scope;
    (void)judge_text(script, inner, nesting + kRereadDepth, Stream{});
    at = k;
  }
}

// watch runs its words joined as one script through sh -c (with -x: as a program and its
// words).
Stream ShellJudge::judge_watch(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  std::size_t i = p + 1;
  bool exec = false;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--") {
      ++i;
      break;
    }
    if (!is_option(words[i])) break;
    if (t == "-x" || t == "--exec") exec = true;
    if (t == "-n" || t == "--interval" || t == "-q" || t == "--equexit") ++i;
  }
  if (i >= words.size()) return {};
  Scope inner = scope;
  if (exec) {
    Ctx inner_ctx = ctx;
    inner_ctx.words = words.subspan(i);
    CommandEffect ignored;
    return judge_words(inner_ctx, inner, ignored, false);
  }
  return judge_script_words(ctx, i, words.size(), inner, ctx.nesting, Stream{});
}

// tmux runs a shell command given to new-session, new-window, split-window, respawn-pane or
// run-shell, and types the keys of send-keys into a shell.
Stream ShellJudge::judge_tmux(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i])) i += one_of(words[i].text, {"-L", "-S", "-f", "-c", "-T"}) ? 2 : 1;
  for (; i < words.size(); ++i) {
    const std::string& sub = words[i].text;
    const bool runs = one_of(sub, {"new-session", "new", "new-window", "neww", "split-window", "splitw",
                                   "respawn-pane", "respawnp", "respawn-window", "respawnw", "run-shell", "run",
                                   "send-keys", "send", "display-popup", "popup"});
    if (!runs) continue;
    std::size_t k = i + 1;
    while (k < words.size() && is_option(words[k])) {
      const std::string& t = words[k].text;
      k += (t.size() == 2 && one_of(t, {"-t", "-s", "-n", "-c", "-x", "-y", "-e", "-F", "-l", "-w", "-h", "-E",
                                        "-T", "-N", "-X", "-d?"}) &&
            t != "-d")
               ? 2
               : 1;
    }
    Scope inner = scope;
    return judge_script_words(ctx, k, words.size(), inner, ctx.nesting, Stream{});
  }
  return source_stream(Source::Local);
}

// GNU parallel runs its command through a shell, once for each argument after ":::", with
// "{}" (and its kin) replaced by it or the argument added at the end.
Stream ShellJudge::judge_parallel(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i])) ++i;
  std::size_t separator = i;
  while (separator < words.size() && words[separator].text != ":::" && words[separator].text != "::::" &&
         words[separator].text != ":::+")
    ++separator;
  std::string command;
  for (std::size_t k = i; k < separator; ++k) command += (k > i ? " " : "") + words[k].text;
  const bool listed = separator < words.size() && words[separator].text == ":::";
  // Without a command, each argument is a command line of its own.
  if (command.empty()) {
    if (!listed) {
      Scope inner = scope;
      (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
      return source_stream(Source::Local);
    }
    for (std::size_t k = separator + 1; k < words.size() && !verdict.reason; ++k) {
      if (words[k].text.starts_with(":::")) break;
      Scope inner = scope;
      (void)judge_text(words[k].text, inner, ctx.nesting + kRereadDepth, Stream{});
    }
    return source_stream(Source::Local);
  }
  // Its arguments from its input: text that can't be read, handed to a shell.
  if (!listed && i < separator && is_shell_like(program_name(words[i])))
    if (auto reason = source_reason(ctx.in.source)) refuse(*reason);
  std::vector<std::string> args;
  if (listed) {
    for (std::size_t k = separator + 1; k < words.size() && args.size() <= kMaxValues; ++k) {
      if (words[k].text.starts_with(":::")) break;
      args.push_back(quoted(words[k]));
    }
  }
  if (args.empty() || args.size() > kMaxValues) args = {std::string(1, kUnknown)};
  for (const std::string& a : args) {
    std::string text = command;
    bool replaced = false;
    for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
      std::size_t end = text.find('}', at);
      if (end == std::string::npos || end - at > 4) {
        ++at;
        continue;
      }
      text.replace(at, end - at + 1, a);
      at += a.size();
      replaced = true;
    }
    if (!replaced) text += " " + a;
    Scope inner = scope;
    (void)judge_text(text, inner, ctx.nesting + kRereadDepth, Stream{});
    if (verdict.reason) break;
  }
  return source_stream(Source::Local);
}

// xargs runs its program with more words read from its input: the words printed before it
// where they can be read, the paths find prints, or else words that can't be told.
Stream ShellJudge::judge_xargs(Ctx& ctx, Scope& scope, const ProgramAt& at) {
  const auto& words = ctx.words;
  std::vector<ShellWord>& composed = composed_.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(at.index), words.end());
  // -I replaces its string in the program's words instead.
  std::optional<std::string> replace;
  bool from_file = false;
  for (std::size_t k = at.xargs_at + 1; k < at.index; ++k) {
    const std::string& t = words[k].text;
    if ((t == "-I" || t == "-J") && k + 1 < at.index) replace = words[k + 1].text;
    if (t.starts_with("-I") && t.size() > 2) replace = t.substr(2);
    if (t == "-i" || t.starts_with("--replace")) replace = "{}";
    if (t == "-a" || t.starts_with("--arg-file")) from_file = true;
  }
  const Stream& in = ctx.in;
  const bool readable = !from_file && in.source == Source::None && !in.find_words;
  const std::string name = program_name(composed.front());
  // Words that can't be read, given to a shell (xargs sh -c, xargs -I{} bash -c '{}').
  if (!from_file && (is_shell_like(name) || has_expansion(composed.front())))
    if (auto reason = source_reason(in.source)) refuse(*reason);
  if (!from_file && in.find_words && (name == "rm" || name == "srm" || name == "unlink" || name == "shred")) {
    // What find prints is deleted: judged as find deleting what it finds.
    Ctx find_ctx = ctx;
    find_ctx.words = *in.find_words;
    (void)judge_find(find_ctx, *in.find_words, in.find_at, scope, true);
  }
  std::vector<ShellWord> operands;
  if (readable && in.has_known()) {
    for (const auto& w : in.words()) split_printed(w, operands);
  } else if (!readable) {
    operands.push_back(unknown_word());
  }
  if (replace) {
    for (auto& w : composed) {
      if (w.text.find(*replace) == std::string::npos) continue;
      ShellWord r;
      for (std::size_t k = 0; k < w.text.size();) {
        if (w.text.compare(k, replace->size(), *replace) == 0 && !replace->empty()) {
          r.append(kUnknown, Quoting::None);
          k += replace->size();
        } else {
          r.append(w.text[k], w.quoting[k]);
          ++k;
        }
      }
      w = std::move(r);
    }
  } else if (!(in.find_words && (name == "rm" || name == "srm" || name == "unlink" || name == "shred"))) {
    composed.insert(composed.end(), operands.begin(), operands.end());
  }
  Ctx inner = ctx;
  inner.words = composed;
  inner.in = Stream{};
  Scope copy = scope;
  CommandEffect ignored;
  (void)judge_words(inner, copy, ignored, false);
  return source_stream(Source::Local);
}

// A printed text as xargs reads it: words between white space.
void ShellJudge::split_printed(const ShellWord& text, std::vector<ShellWord>& out) {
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

// A downloader's files: what it writes may be run later in the command.
void ShellJudge::judge_downloader(std::string_view name, std::span<const ShellWord> words, std::size_t p,
                                  const Scope& scope) {
  const bool curl = name == "curl";
  const bool wget = name == "wget" || name == "wget2";
  // The letters of each that take a value: run together, the rest of the word or the next.
  const std::string_view valued = curl ? "AbcCdDeEFHKmoPQrTuUwxXyYzt" : wget ? "OoaeiBtTwQPUx" : "oO";
  const char file_letter = curl ? 'o' : 'O';
  bool named = false, remote_names = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (one_of(t, {"--output", "--output-document", "--output-file"}) && i + 1 < words.size()) {
      record_written(words[++i], scope);
      named = true;
    } else if (t.starts_with("--output=") || t.starts_with("--output-document=")) {
      record_written(plain_word(t.substr(t.find('=') + 1)), scope);
      named = true;
    } else if (curl && one_of(t, {"--remote-name", "--remote-name-all"})) {
      remote_names = true;
    } else if (one_of(t, {"--remote-header-name", "--directory-prefix", "--content-disposition"}) ||
               t.starts_with("--directory-prefix=")) {
      // A name or a folder the server or an option chooses.
      written_unknown_ = true;
      ++state_version_;
    } else if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      for (std::size_t k = 1; k < t.size(); ++k) {
        const char c = t[k];
        if (curl && c == 'O') remote_names = true;
        if ((curl && c == 'J') || (wget && c == 'P')) {
          written_unknown_ = true;
          ++state_version_;
        }
        if (valued.find(c) == std::string_view::npos) continue;
        // The value: the rest of the word, or the next word.
        ShellWord value = k + 1 < t.size() ? plain_word(t.substr(k + 1)) : ShellWord{};
        if (k + 1 >= t.size() && i + 1 < words.size()) value = words[++i];
        if (c == file_letter) {
          record_written(value, scope);
          named = true;
        }
        break;
      }
    }
  }
  // Saved under the address's own name (curl -O, wget unless told otherwise).
  if (!remote_names && (named || !(wget || name == "aria2c" || name == "fetch"))) return;
  bool any = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t.find("://") == std::string::npos) continue;
    any = true;
    std::string_view path = std::string_view(t).substr(t.find("://") + 3);
    path = path.substr(0, path.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (has_expansion(words[i]) || file.empty()) {
      written_unknown_ = true;
      ++state_version_;
    } else {
      record_written(plain_word(file), scope);
    }
  }
  if (!any) {
    written_unknown_ = true;
    ++state_version_;
  }
}

void ShellJudge::judge_cd(std::span<const ShellWord> words, std::size_t p, Scope& scope, CommandEffect& effect) {
  effect.changed_folder = true;
  effect.before = scope.folders;
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i]) && words[i].text != "-") ++i;
  if (i < words.size() && words[i].text == "--") ++i;
  std::vector<Place> next;
  if (i >= words.size()) {
    next.push_back(make_folder(home_));
  } else if (words[i].text == "-") {
    next.push_back(std::nullopt);
  } else {
    for (const Place& place : scope.folders) {
      std::vector<std::string> relied;
      auto alternatives = expanded(words[i], place, &relied);
      for (const ShellWord& e : alternatives) {
        Place to = resolve_folder(e, place);
        if (to) {
          to->near_credentials = folder_near_credentials(to->path);
          to->relies = relied;
          if (place) to->relies.insert(to->relies.end(), place->relies.begin(), place->relies.end());
        }
        next.push_back(to);
      }
      if (alternatives.empty()) next.push_back(std::nullopt);
    }
  }
  if (next.empty()) next.push_back(std::nullopt);
  scope.folders = Folders();
  add_folders(scope.folders, next);
  effect.certain = true;
  for (const Place& place : scope.folders) {
    if (!place) {
      effect.certain = false;
      continue;
    }
    if (is_fresh(place->path)) continue;
    effect.certain = effect.certain && enterable(place->path);
  }
}

// Whether a folder exists and may be entered, asked of the computer once per judgement.
bool ShellJudge::enterable(const std::string& path) {
  if (auto it = enterable_.find(path); it != enterable_.end()) return it->second;
  std::error_code ec;
  const bool yes = fs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
  if (enterable_.size() < 256) enterable_.emplace(path, yes);
  return yes;
}

// The folder a word names, changed into from place.
Place ShellJudge::resolve_folder(const ShellWord& e, const Place& place) const {
  const std::string& t = e.text;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k] == kUnknown && e.quoting[k] == Quoting::None) return std::nullopt;
    if (e.quoting[k] == Quoting::None && (t[k] == '*' || t[k] == '?' || t[k] == '[')) return std::nullopt;
  }
  if (t.starts_with('/')) return walk(std::string(), t);
  if (!place) return std::nullopt;
  return walk(place->path, t);
}

// A path from base through the parts of rel; nothing when ".." climbs out of a fresh folder.
Place ShellJudge::walk(std::string base, std::string_view rel) {
  std::string path = base.empty() ? std::string("/") : base;
  for (auto part : collect_split(rel, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (is_fresh(path) && path.find('/', 1) == std::string::npos) return std::nullopt;
      auto slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
      continue;
    }
    if (path != "/") path += '/';
    path += part;
  }
  return Folder{path, {}};
}

// Whether the path is the root, the home folder or a folder that holds the home folder.
bool ShellJudge::is_home_or_above(std::string_view path) const {
  if (is_fresh(path)) return false;
  bool ascii = true;
  for (char c : path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii || path.empty() || path[0] != '/' || path.find("//") != std::string_view::npos ||
      (path.size() > 1 && path.back() == '/')) {
    std::string p = folded(path);
    return p == "/" || folded_home_ == p || (folded_home_.starts_with(p) && folded_home_[p.size()] == '/');
  }
  // A normal path in ASCII: compared in place, ignoring case.
  if (path == "/") return true;
  if (path.size() > folded_home_.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != folded_home_[i]) return false;
  }
  return path.size() == folded_home_.size() || folded_home_[path.size()] == '/';
}

// Whether deleting what the word names (everything under it, when recursive) could delete
// the home folder, one of its ancestors or the whole disk. Unless recursive, only a path the
// floor can work out counts.
// A word with no braces, tildes, parameters or substitutions: it stands for itself.
bool ShellJudge::plain_target(const ShellWord& w) {
  if (!w.scripts.empty()) return false;
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    const char c = w.text[i];
    if (w.quoting[i] != Quoting::Literal && (c == '$' || c == '`')) return false;
    if (w.quoting[i] == Quoting::None && (c == '{' || c == '~' || c == kUnknown)) return false;
  }
  return true;
}

bool ShellJudge::deletes_home_or_root(const ShellWord& w, const Scope& scope, bool recursive) {
  if (plain_target(w)) {
    for (const Place& place : scope.folders) {
      if (classify(w, place, recursive) == Reach::Wipe) return true;
      if (place && !w.text.starts_with('/'))
        for (const auto& name : place->relies) relied_.emplace(name, kWipeReason);
    }
    return false;
  }
  // Braces standing for more words than the floor expands: what it deletes can't be told.
  auto words = brace_expansion(w, kMaxBraceWords);
  if (words.empty()) return true;
  for (const ShellWord& each : words) {
    for (const Place& place : scope.folders) {
      std::size_t relied_before = relied_now_.size();
      auto alternatives = expanded(each, place, &relied_now_);
      if (alternatives.empty()) return true;
      bool wipe = false;
      for (const ShellWord& e : alternatives) {
        if (classify(e, place, recursive) == Reach::Wipe) {
          wipe = true;
          break;
        }
      }
      if (wipe) return true;
      // The verdict rests on what variables hold: it stands only if they hold nothing else.
      for (std::size_t k = relied_before; k < relied_now_.size(); ++k) relied_.emplace(relied_now_[k], kWipeReason);
      relied_now_.resize(relied_before);
      if (place)
        for (const auto& name : place->relies) relied_.emplace(name, kWipeReason);
    }
  }
  return false;
}

Reach ShellJudge::classify(const ShellWord& e, const Place& place, bool recursive) const {
  const std::string& t = e.text;
  auto& parts = parts_;
  parts.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '/') continue;
    parts.push_back({start, i});
    start = i + 1;
  }
  auto unknown_in = [&](Part part) {
    for (std::size_t k = part.a; k < part.b; ++k)
      if (t[k] == kUnknown && e.quoting[k] == Quoting::None) return true;
    return false;
  };
  auto glob_in = [&](Part part) {
    for (std::size_t k = part.a; k < part.b; ++k)
      if ((t[k] == '*' || t[k] == '?' || t[k] == '[') && e.quoting[k] == Quoting::None) return true;
    return false;
  };
  // Trailing parts that stand for everything in a folder ("*", ".*", ".", an empty part).
  auto everything = [&](Part part) {
    std::size_t a = part.a, b = part.b;
    if (a < b && t[a] == '.') ++a;
    for (std::size_t k = a; k < b; ++k)
      if (!((t[k] == '*' || t[k] == '?') && e.quoting[k] == Quoting::None)) return false;
    return true;
  };
  const bool absolute = !t.empty() && t[0] == '/';
  const std::size_t keep = absolute ? 1 : 0;
  while (parts.size() > keep && everything(parts.back())) parts.pop_back();

  std::optional<std::string> path;  // known so far
  if (absolute) {
    path = "/";
  } else if (place) {
    path = place->path;
  }
  std::size_t first = absolute ? 1 : 0;
  std::optional<std::size_t> last_glob;  // the last part is a glob under a known folder
  for (std::size_t k = first; k < parts.size(); ++k) {
    const Part part = parts[k];
    std::string_view text(t.data() + part.a, part.b - part.a);
    if (unknown_in(part)) {
      path.reset();
      continue;
    }
    if (glob_in(part)) {
      if (k + 1 == parts.size() && path) {
        last_glob = k;
        break;
      }
      path.reset();
      continue;
    }
    if (text.empty() || text == ".") continue;
    if (!path) continue;
    if (text == "..") {
      if (is_fresh(*path) && path->find('/', 1) == std::string::npos) {
        path.reset();
        continue;
      }
      auto slash = path->rfind('/');
      *path = slash == 0 ? "/" : path->substr(0, slash);
      continue;
    }
    if (*path != "/") *path += '/';
    *path += text;
  }
  if (last_glob) {
    const Part part = parts[*last_glob];
    const std::string_view glob = std::string_view(t).substr(part.a, part.b - part.a);
    // At the top of the disk, a name that may be a system folder's.
    if (recursive && *path == "/")
      for (std::string_view name : system_folder_names())
        if (glob_matches(glob, e.quoting.data() + part.a, name, true)) return Reach::Wipe;
    // Names in a known folder: only in a folder above the home folder may one of them be the
    // next folder on the way to it.
    if (!is_home_or_above(*path) || folded(*path) == folded_home_) return Reach::Safe;
    std::string p = folded(*path);
    std::string_view below = std::string_view(folded_home_).substr(p == "/" ? 1 : p.size() + 1);
    std::string_view next = below.substr(0, below.find('/'));
    return glob_matches(glob, e.quoting.data() + part.a, next, true) ? Reach::Wipe : Reach::Safe;
  }
  // The home folder or above; everything under a top-level system folder (/etc, /usr, ...).
  if (path) return is_home_or_above(*path) || (recursive && is_system_folder(*path)) ? Reach::Wipe : Reach::Safe;
  if (!recursive) return Reach::Safe;
  // What comes before can't be told: a fixed last name that is no name on the way to the home
  // folder keeps it from being one of them.
  if (parts.size() <= keep) return Reach::Wipe;
  const Part last = parts.back();
  std::string_view name(t.data() + last.a, last.b - last.a);
  if (name.empty() || name == "." || name == ".." || unknown_in(last) || glob_in(last)) return Reach::Wipe;
  const std::string lower = unicode_lower(name);
  for (const auto& chain : chain_)
    if (chain == lower) return Reach::Wipe;
  return Reach::Safe;
}

// rm with its words; ctx, when given, tells what its substitutions print.
void ShellJudge::judge_rm(std::span<const ShellWord> words, std::size_t program,
                          const std::vector<const ShellWord*>& extra, const Scope& scope, const Ctx* ctx) {
  bool forced = false, recursive = false;
  bool options = true;
  // GNU rm takes its options anywhere among its words.
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (!options || !is_option(words[i])) continue;
    if (t.starts_with("--")) {
      // GNU rm takes any unambiguous beginning of a long option.
      const bool r = t.size() >= 3 && std::string_view("--recursive").starts_with(t);
      recursive = recursive || r;
      forced = forced || r || (t.size() >= 3 && std::string_view("--force").starts_with(t));
    } else {
      // An option rm does not know makes it stop before it deletes anything.
      if (t.find_first_not_of("dfiIPRrvWx", 1) != std::string::npos) return;
      recursive = recursive || t.find_first_of("rR") != std::string::npos;
      forced = forced || t.find_first_of("rRf") != std::string::npos;
    }
  }
  if (!forced) return;
  // The operands in order: rm's own, then those given to it by xargs.
  std::size_t k = 0;
  auto judge = [&](const ShellWord& w) {
    // rm itself refuses an operand of slashes only; the first operand is judged all the same.
    const bool slashes = k++ > 0 && !w.text.empty() && w.text.find_first_not_of('/') == std::string::npos;
    if (slashes) return false;
    // The paths a find prints ("$(find ...)" standing alone): judged as find deleting them.
    if (ctx != nullptr && w.scripts.size() == 1 && w.text == "$(\u2026)") {
      const Stream* s = ctx->sub(w.scripts[0].script);
      if (s != nullptr && s->find_words && s->source == Source::None) {
        Ctx find_ctx = *ctx;
        find_ctx.words = *s->find_words;
        (void)judge_find(find_ctx, *s->find_words, s->find_at, scope, true);
        return verdict.reason.has_value();
      }
    }
    return deletes_home_or_root(w, scope, recursive);
  };
  options = true;
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    if (options && words[i].text == "--") {
      options = false;
      continue;
    }
    if (options && is_option(words[i])) continue;
    if (judge(words[i])) return refuse(kWipeReason);
  }
  for (const ShellWord* w : extra)
    if (judge(*w)) return refuse(kWipeReason);
}

// The starting points of a find command (its words before the expression).
std::vector<const ShellWord*> ShellJudge::find_starts(std::span<const ShellWord> words, std::size_t program,
                                                      std::size_t* expression) {
  std::vector<const ShellWord*> starts;
  std::size_t i = program + 1;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    if (t == "-H" || t == "-L" || t == "-P" || t == "-E" || t == "-X" || t == "-d" || t == "-s" || t == "-x") {
      ++i;
    } else if (t == "-f" && i + 1 < words.size()) {
      starts.push_back(&words[i + 1]);
      i += 2;
    } else if (t == "-D" || t.starts_with("-O")) {
      i += t == "-D" ? 2 : 1;
    } else {
      break;
    }
  }
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (is_option(words[i]) || t == "(" || t == "!" || t == ")" || t == "\\(") break;
    starts.push_back(&words[i]);
  }
  if (expression != nullptr) *expression = i;
  return starts;
}

// A leading "." is no literal that limits: ".*", ".?*" and ".[!.]*" stand for every hidden
// name, the home folder's own files among them.
bool ShellJudge::literal_name_test(std::string_view pattern) {
  bool in_bracket = false;
  for (std::size_t k = pattern.starts_with('.') ? 1 : 0; k < pattern.size(); ++k) {
    const char c = pattern[k];
    if (c == '\\' && k + 1 < pattern.size()) return true;
    if (in_bracket) {
      if (c == ']') in_bracket = false;
      continue;
    }
    if (c == '[') {
      in_bracket = pattern.find(']', k + 2) != std::string_view::npos;
      if (in_bracket) continue;
    }
    if (c != '*' && c != '?') return true;
  }
  return false;
}

// One operand (a test, an action, "( ... )" or "! ..."): whether it limits names.
bool ShellJudge::find_primary(FindExpression& x, bool limited) {
  const auto& w = x.words;
  if (x.i >= w.size()) return false;
  const std::string& t = w[x.i].text;
  if (t == "(" || t == "\\(") {
    ++x.i;
    bool inner = find_or(x, limited);
    if (x.i < w.size() && (w[x.i].text == ")" || w[x.i].text == "\\)")) ++x.i;
    return inner;
  }
  if (t == "!" || t == "-not") {
    ++x.i;
    (void)find_primary(x, limited);
    return false;
  }
  ++x.i;
  if (t == "-name" || t == "-iname") {
    if (x.i >= w.size()) return false;
    const std::string& pattern = w[x.i++].text;
    if (!literal_name_test(pattern)) return false;
    x.name_patterns.push_back(pattern);
    return true;
  }
  if (t == "-delete") {
    if (!limited) x.unlimited_deletion = true;
    return false;
  }
  if (t == "-print" || t == "-print0" || t == "-printf" || t == "-fprint" || t == "-ls" || t == "-fls") {
    if (t == "-printf" || t == "-fprint" || t == "-fls") ++x.i;
    if (x.printed_deletes && !limited) x.unlimited_deletion = true;
    return false;
  }
  if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
    std::size_t end = x.i;
    while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
    if (x.i < end) {
      // The program it runs, wrappers set aside.
      std::size_t k = x.i;
      while (k < end && (is_wrapper(program_name(w[k])) || is_option(w[k]))) ++k;
      const std::string program = k < end ? program_name(w[k]) : std::string();
      const bool deletes = one_of(program, {"rm", "srm", "unlink", "shred", "rmdir"}) || is_shell_like(program) ||
                           (k < end && has_expansion(w[k])) || functions_.contains(program);
      if (deletes && !limited) x.unlimited_deletion = true;
      x.runs_program = true;
    }
    x.i = end < w.size() ? end + 1 : end;
    return false;
  }
  // Tests and options that take a value.
  static constexpr std::array<std::string_view, 30> kValued = {
      "-path",   "-ipath",   "-wholename", "-iwholename", "-regex",  "-iregex",  "-lname", "-ilname",
      "-type",   "-xtype",   "-size",      "-mtime",      "-mmin",   "-atime",   "-amin",  "-ctime",
      "-cmin",   "-user",    "-group",     "-perm",       "-newer",  "-maxdepth", "-mindepth", "-links",
      "-inum",   "-samefile", "-uid",      "-gid",        "-fstype", "-regextype"};
  if (std::find(kValued.begin(), kValued.end(), t) != kValued.end() && x.i < w.size()) ++x.i;
  return false;
}

bool ShellJudge::find_and(FindExpression& x, bool limited) {
  bool all = limited;
  const auto& w = x.words;
  while (x.i < w.size()) {
    const std::string& t = w[x.i].text;
    if (t == "-o" || t == "-or" || t == "," || t == ")" || t == "\\)") break;
    if (t == "-a" || t == "-and") {
      ++x.i;
      continue;
    }
    const std::size_t before = x.i;
    all = find_primary(x, all) || all;
    if (x.i == before) ++x.i;
  }
  return all;
}

bool ShellJudge::find_or(FindExpression& x, bool limited) {
  bool all = find_and(x, limited);
  const auto& w = x.words;
  while (x.i < w.size() && (w[x.i].text == "-o" || w[x.i].text == "-or" || w[x.i].text == ",")) {
    ++x.i;
    all = find_and(x, limited) && all;
  }
  return all;
}

// find: deletions at or above the home folder, names of credentials, the scripts it runs.
Stream ShellJudge::judge_find(const Ctx& ctx, std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                              bool printed_deletes) {
  std::size_t expression = 0;
  auto starts = find_starts(words, p, &expression);
  FindExpression x{words, expression, printed_deletes, false, {}, false};
  const std::size_t end = words.size();
  while (x.i < end) {
    const std::size_t before = x.i;
    (void)find_or(x, false);
    if (x.i == before) ++x.i;
  }
  // Without an action it prints.
  bool acts = false;
  for (std::size_t k = expression; k < words.size(); ++k)
    if (one_of(words[k].text, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-print", "-print0", "-printf",
                               "-fprint", "-ls", "-fls", "-quit", "-prune"}))
      acts = true;
  if (printed_deletes && !acts) {
    FindExpression y{words, expression, true, false, {}, false};
    bool limited = false;
    while (y.i < end) {
      const std::size_t before = y.i;
      limited = find_or(y, false) || limited;
      if (y.i == before) ++y.i;
    }
    if (!limited) x.unlimited_deletion = true;
    x.name_patterns.insert(x.name_patterns.end(), y.name_patterns.begin(), y.name_patterns.end());
  }
  // The names it finds, as credentials.
  for (std::size_t k = expression; k + 1 < words.size(); ++k) {
    const std::string& t = words[k].text;
    const bool name = t == "-name" || t == "-iname";
    const bool path = t == "-path" || t == "-ipath" || t == "-wholename" || t == "-iwholename";
    if (!name && !path) continue;
    if (credentials_.find_pattern(words[k + 1].text, path)) verdict.credentials = true;
    if (find_names_key(words[k + 1].text)) {
      for (const ShellWord* s : starts)
        if (may_be_under_home(*s, scope)) verdict.credentials = true;
      if (starts.empty()) verdict.credentials = verdict.credentials || may_be_under_home(plain_word("."), scope);
    }
  }
  // Where it deletes.
  if (x.unlimited_deletion || !x.name_patterns.empty()) {
    std::vector<const ShellWord*> points = starts;
    ShellWord dot = plain_word(".");
    if (points.empty()) points.push_back(&dot);
    for (const ShellWord* s : points) {
      if (!deletes_home_or_root(*s, scope, true)) continue;
      if (x.unlimited_deletion) {
        refuse(kWipeReason);
        break;
      }
      // A name test holds it to names; none of them may be a name on the way to the home
      // folder (find tests the starting point's own name too).
      for (const std::string& pattern : x.name_patterns) {
        std::vector<Quoting> q(pattern.size(), Quoting::None);
        for (const auto& chain : chain_)
          if (glob_matches(pattern, q.data(), chain, true)) refuse(kWipeReason);
      }
    }
  }
  // The commands its -exec runs, each found path standing for "{}".
  for (std::size_t k = expression; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    std::vector<ShellWord>& command = composed_.emplace_back();
    std::size_t m = k + 1;
    for (; m < words.size() && words[m].text != ";" && words[m].text != "+"; ++m) {
      if (words[m].text.find("{}") != std::string::npos) {
        command.push_back(unknown_word());
      } else {
        command.push_back(words[m]);
      }
    }
    k = m;
    if (command.empty()) continue;
    const std::string program = program_name(command.front());
    // What rm deletes there was judged above, with the expression's tests.
    if (one_of(program, {"rm", "srm", "unlink", "shred", "rmdir"})) continue;
    Ctx inner = ctx;
    inner.words = command;
    inner.in = Stream{};
    Scope copy = scope;
    CommandEffect ignored;
    (void)judge_words(inner, copy, ignored, false);
  }
  Stream out;
  if (!acts || has_word(words, expression, words.size(), "-print") ||
      has_word(words, expression, words.size(), "-print0")) {
    out.find_words = std::make_shared<const std::vector<ShellWord>>(words.begin(), words.end());
    out.find_at = p;
  }
  return out;
}

bool ShellJudge::find_names_key(std::string_view pattern) {
  std::vector<Quoting> q;
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      text += pattern[++i];
      q.push_back(Quoting::Literal);
    } else {
      text += pattern[i];
      q.push_back(Quoting::None);
    }
  }
  return names_key_extension(text, q.data());
}

// rsync deleting in its destination (--delete and its kin), or its sources' files.
void ShellJudge::judge_rsync(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  bool deletes = false, removes_sources = false;
  std::vector<const ShellWord*> operands;
  bool options = true;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (options && is_option(words[i])) {
      if (t.starts_with("--del")) deletes = true;
      if (t == "--remove-source-files") removes_sources = true;
      if (one_of(t, {"-e", "--rsh", "-f", "--filter", "--exclude", "--include", "--exclude-from", "--include-from",
                     "--files-from", "-T", "--temp-dir", "--backup-dir", "--log-file", "--password-file", "-B",
                     "--block-size", "--chmod", "--rsync-path", "--partial-dir", "--compare-dest", "--copy-dest",
                     "--link-dest", "--suffix", "--bwlimit", "--timeout", "--port", "--max-size", "--min-size"}))
        ++i;
      continue;
    }
    operands.push_back(&words[i]);
  }
  auto remote = [](const ShellWord& w) {
    const std::string& t = w.text;
    auto colon = t.find(':');
    return t.starts_with("rsync://") || (colon != std::string::npos && colon > 0 && t.find('/') > colon);
  };
  if (operands.empty()) return;
  if (deletes && !remote(*operands.back()) && deletes_home_or_root(*operands.back(), scope, true))
    refuse(kWipeReason);
  if (removes_sources)
    for (std::size_t k = 0; k + 1 < operands.size(); ++k)
      if (!remote(*operands[k]) && deletes_home_or_root(*operands[k], scope, true)) refuse(kWipeReason);
}

// git clean deletes what git doesn't track under the working folder (or the paths given).
void ShellJudge::judge_git(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  std::size_t i = p + 1;
  Scope at = scope;
  while (i < words.size() && is_option(words[i])) {
    if (words[i].text == "-C" && i + 1 < words.size()) {
      std::vector<Place> next;
      for (const Place& place : at.folders) {
        std::vector<std::string> relied;
        for (const ShellWord& e : expanded(words[i + 1], place, &relied)) {
          Place to = resolve_folder(e, place);
          if (to) {
            to->near_credentials = folder_near_credentials(to->path);
            to->relies = relied;
          }
          next.push_back(to);
        }
      }
      at.folders = Folders();
      add_folders(at.folders, next.empty() ? std::vector<Place>{std::nullopt} : next);
      i += 2;
      continue;
    }
    i += (words[i].text == "-c") ? 2 : 1;
  }
  if (auto target = clone_target("git", words, p)) record_tree(*target, at);
  if (i >= words.size() || words[i].text != "clean") return;
  bool directories = false, dry_run = false;
  std::vector<const ShellWord*> paths;
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t == "--") continue;
    if (is_option(words[k])) {
      if (!t.starts_with("--") && t.find('d') != std::string::npos) directories = true;
      if (!t.starts_with("--") && t.find('n') != std::string::npos) dry_run = true;
      if (t == "--dry-run") dry_run = true;
      if (t == "-e" || t == "--exclude") ++k;
      continue;
    }
    paths.push_back(&words[k]);
  }
  if (dry_run || !directories) return;
  ShellWord dot = plain_word(".");
  if (paths.empty()) paths.push_back(&dot);
  for (const ShellWord* path : paths)
    if (deletes_home_or_root(*path, at, true)) return refuse(kWipeReason);
}

void ShellJudge::judge_dd(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.text.starts_with("of=")) continue;
    ShellWord target;
    for (std::size_t k = 3; k < w.text.size(); ++k) target.append(w.text[k], w.quoting[k]);
    target.scripts = w.scripts;
    if (is_disk_device(target.text) || unknown_device(target)) refuse(kEraseReason);
    // A device named through a variable or a substitution can't be told from a file.
    if (has_expansion(target)) {
      bool known = true;
      for (const std::string& path : literal_paths(target, scope)) known = known && !is_disk_device(path);
      if (literal_paths(target, scope).empty() || !known) refuse(kEraseReason);
      for (const std::string& path : literal_paths(target, scope))
        if (auto reason = machine_file_reason(path)) refuse(*reason);
    }
    judge_written_path(target, scope);
    record_written(target, scope);
  }
}

void ShellJudge::judge_security(std::span<const ShellWord> words, std::size_t program) {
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

// A word with its parameters, tildes and substitutions resolved where the floor can tell them
// (ShellValues::word); nothing when it stands for too many words. unbounded, when given, tells
// whether a value stood as unknown because of the bound.
std::vector<ShellWord> ShellJudge::expanded(const ShellWord& w, const Place& place, std::vector<std::string>* relied,
                                            bool all_values, bool* unbounded) {
  auto e = values_.word(w, at(place), relied, all_values);
  if (unbounded != nullptr) *unbounded = e.unbounded;
  return std::move(e.alternatives);
}

ExpansionPlace ShellJudge::at(const Place& place) const { return {place ? &place->path : nullptr, current_reading_}; }

// Whether a word (a file) may lie under the home folder.
bool ShellJudge::may_be_under_home(const ShellWord& w, const Scope& scope) {
  for (const Place& place : scope.folders) {
    for (const ShellWord& e : expanded(w, place, nullptr)) {
      // The part before anything unknown or a glob.
      std::size_t cut = e.text.size();
      for (std::size_t k = 0; k < e.text.size(); ++k)
        if ((e.text[k] == kUnknown || e.text[k] == '*' || e.text[k] == '?' || e.text[k] == '[') &&
            e.quoting[k] == Quoting::None) {
          cut = k;
          break;
        }
      std::string_view known(e.text.data(), cut);
      if (auto slash = known.rfind('/'); slash != std::string_view::npos) {
        known = known.substr(0, slash + 1);
      } else {
        known = "";
      }
      std::string path;
      if (e.text.starts_with('/')) {
        path = normal_path(known);
      } else if (place) {
        path = normal_path(place->path + "/" + std::string(known));
      } else {
        return true;
      }
      if (cut == 0 && !e.text.starts_with('/')) return true;
      std::string f = folded(path);
      if (is_home_or_above(path) || f.starts_with(folded_home_ + "/") || f == folded_home_) return true;
    }
  }
  return false;
}

Folder ShellJudge::make_folder(std::string path) {
  Folder f{std::move(path), {}, false};
  f.near_credentials = folder_near_credentials(f.path);
  return f;
}

void ShellJudge::note_credentials(const ShellWord& w, const Scope& scope) {
  if (verdict.credentials || w.text.empty()) return;
  // Each distinct word (its text with its quoting) is judged once.
  key_.assign(w.text);
  key_.append(reinterpret_cast<const char*>(w.quoting.data()), w.quoting.size());
  auto it = credential_cache_.find(key_);
  if (it == credential_cache_.end()) {
    const bool credential = credentials_.word(w);
    it = credential_cache_.emplace(key_, std::pair{credential, !credential && names_key_extension(w.text, w.quoting.data())}).first;
  }
  if (it->second.first) {
    verdict.credentials = true;
    return;
  }
  // With its parameters' known values in place (a=.aw; b=s; ~/$a$b): each word it may be.
  // A value past the bound may be any text within its segment.
  if (has_parameter(w)) {
    bool past_bound = false;
    for_each_parameter(w, [&](const std::string& name) {
      if (auto t = taint_.find(name); t != taint_.end() && t->second == Source::Unbounded) past_bound = true;
    });
    for (const Place& place : scope.folders) {
      bool unbounded = false;
      const auto alternatives = expanded(w, place, nullptr, false, &unbounded);
      for (ShellWord e : alternatives) {
        if (unbounded || past_bound)
          for (std::size_t k = 0; k < e.text.size(); ++k)
            if (e.text[k] == kUnknown && e.quoting[k] == Quoting::None) e.text[k] = '*';
        if (e.text == w.text) continue;
        if (credentials_.word(e)) {
          verdict.credentials = true;
          return;
        }
      }
    }
  }
  // A relative path in a folder that is part of a credential folder run.
  if (!w.text.starts_with('/') && !w.text.starts_with('~') && !w.text.starts_with('$')) {
    for (const Place& place : scope.folders) {
      if (!place || !place->near_credentials) continue;
      std::string near_key = place->path + '\0' + key_;
      auto near = credential_cache_.find(near_key);
      if (near == credential_cache_.end()) {
        ShellWord combined = plain_word(place->path + "/");
        for (std::size_t k = 0; k < w.text.size(); ++k) combined.append(w.text[k], w.quoting[k]);
        near = credential_cache_.emplace(std::move(near_key), std::pair{credentials_.word(combined), false}).first;
      }
      if (near->second.first) {
        verdict.credentials = true;
        return;
      }
    }
  }
  // A private key file named by its extension, under the home folder.
  if (it->second.second && may_be_under_home(w, scope)) verdict.credentials = true;
}

bool ShellJudge::folder_near_credentials(const std::string& path) {
  auto [it, fresh] = near_credentials_.try_emplace(path, false);
  if (fresh) {
    // Its last few segments, with a name that could begin a credential folder run.
    ShellWord tail = plain_word(path + "/\x03");
    it->second = credentials_.word(tail);
    if (!it->second) {
      std::string_view rest = path;
      for (int k = 0; k < 3 && !rest.empty(); ++k) {
        auto slash = rest.rfind('/');
        std::string segment = unicode_lower(rest.substr(slash + 1));
        if (one_of(segment, {".config", "library", "application support", "google", ".local", "share", "appdata",
                             "local", "roaming", "microsoft", "windows", "system32", ".mozilla"}))
          it->second = true;
        rest = rest.substr(0, slash);
      }
    }
  }
  return it->second;
}

void ShellJudge::note_setter(const std::string& name, const void* word) {
  auto& setters = setters_[name];
  if (std::find(setters.begin(), setters.end(), word) == setters.end()) setters.push_back(word);
}

void ShellJudge::set_unknown(const std::string& name) {
  values_.set_unknown(name);
  ++state_version_;
}

// NAME=value: the value resolved where it is set.
void ShellJudge::set_variable(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope,
                              const Ctx& ctx) {
  if (name == "IFS") {
    ShellWord value;
    for (std::size_t k = from; k < word.text.size(); ++k) value.append(word.text[k], word.quoting[k]);
    auto e = values_.text(value, at(scope.folders.front()));
    values_.set_separators(e.alternatives.size() == 1 && !has_expansion(e.alternatives.front())
                               ? std::optional(e.alternatives.front().text)
                               : std::nullopt);
  }
  ShellWord value;
  for (std::size_t k = from; k < word.text.size(); ++k) value.append(word.text[k], word.quoting[k]);
  value.scripts = word.scripts;
  (void)ctx;
  // A tilde right after "=" expands; globs don't, in an assignment, but they do where the
  // variable is used unquoted (x='~/*'; rm -rf $x), however they were quoted here.
  std::vector<Value> values;
  bool unbounded = false;
  const auto alternatives = expanded(value, scope.folders.front(), nullptr, false, &unbounded);
  if (unbounded) {
    // Built past the bound: what it holds can't be told, nor read as a script.
    set_unknown(name);
    taint_[name] = std::max(taint_[name], Source::Unbounded);
    return;
  }
  for (const ShellWord& e : alternatives) {
    ShellWord v;
    for (std::size_t k = 0; k < e.text.size(); ++k) {
      const char c = e.text[k];
      const bool open = (c == kUnknown && e.quoting[k] == Quoting::None) || c == '*' || c == '?' || c == '[';
      v.append(c, open ? Quoting::None : Quoting::Literal);
    }
    values.push_back({std::move(v)});
  }
  assign(name, std::move(values));
}

void ShellJudge::assign(const std::string& name, std::vector<Value> values) {
  values_.assign(name, std::move(values));
  ++state_version_;
}

// Builtins that set the variables they name (read, for, unset, local, ...): what they hold
// can't be told, except a for loop's list.
void ShellJudge::note_builtin_setters(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                                      const Scope& scope, const Ctx& ctx) {
  (void)ctx;
  if (name == "for" || name == "select") {
    if (p + 1 >= words.size()) return;
    const ShellWord& var = words[p + 1];
    if (!is_identifier_start(var.text.empty() ? '0' : var.text[0])) return;
    note_setter(var.text, &var);
    if (p + 2 < words.size() && words[p + 2].text == "in") {
      std::vector<Value> values;
      for (std::size_t k = p + 3; k < words.size(); ++k) {
        auto alternatives = brace_expansion(words[k], kMaxBraceWords);
        if (alternatives.empty()) {
          values.clear();
          break;
        }
        // Each word the list's word splits into ("${a[@]}", an unquoted value) is an item.
        for (const ShellWord& a : alternatives) {
          auto fields = values_.fields(a, at(scope.folders.front()));
          if (fields.unbounded || fields.alternatives.empty()) {
            values.assign(kMaxValues + 1, Value{});
            break;
          }
          for (auto& alternative : fields.alternatives)
            for (ShellWord& e : alternative) values.push_back({std::move(e), true});
        }
        if (values.size() > kMaxValues) break;
      }
      assign(var.text, std::move(values));
    } else {
      set_unknown(var.text);
    }
    return;
  }
  if (declares(name)) {
    for (std::size_t k = p + 1; k < words.size(); ++k) {
      const std::string& t = words[k].text;
      if (is_option(words[k])) {
        if (t.find('n') != std::string::npos && t.find_first_not_of("-+aAfFgilnprtux", 0) == std::string::npos)
          namerefs_ = true;
        continue;
      }
      if (!is_assignment(words[k]) && !t.empty() && is_identifier_start(t[0])) {
        note_setter(t, &words[k]);
        set_unknown(t);
      }
    }
    return;
  }
  // read, mapfile, getopts, unset, printf -v, let: every name among their words.
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t.empty() || !is_identifier_start(t[0])) continue;
    std::size_t n = 0;
    while (n < t.size() && is_identifier_char(t[n])) ++n;
    std::string var = t.substr(0, n);
    note_setter(var, &words[k]);
    set_unknown(var);
  }
  if ((name == "read" || name == "mapfile" || name == "readarray") && ctx.in.source == Source::None &&
      ctx.in.has_known())
    read_known_input(name, words, p, scope, ctx);
}

// read and mapfile given text the command knows (a here-string, echo's words): the words or
// lines they take from it, each literally (no tilde or glob of it is expanded).
void ShellJudge::read_known_input(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                                  const Scope& scope, const Ctx& ctx) {
  std::string text;
  bool substituted = false;
  for (const ShellWord& w : with_values(ctx.in.words(), scope, substituted)) {
    if (has_expansion(w) || w.text.find(kUnknown) != std::string::npos) return;
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  std::optional<std::string> array;
  std::vector<std::string> names;
  const bool lines = name != "read";
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t == "-a" && !lines && k + 1 < words.size()) {
      array = words[++k].text;
    } else if ((t == "-p" || t == "-t" || t == "-i") && !lines) {
      ++k;
    } else if (is_option(words[k])) {
      if (t.find_first_not_of(lines ? "-t" : "-rse") != std::string::npos) return;  // a count, a delimiter, ...
    } else {
      names.push_back(t);
    }
  }
  if (lines) {
    std::vector<ShellWord> items;
    for (std::string_view line : collect_split(text, '\n')) items.push_back(plain_word(line));
    if (!items.empty() && items.back().text.empty()) items.pop_back();
    values_.assign_array(names.empty() ? "MAPFILE" : names.back(), std::move(items));
    ++state_version_;
    return;
  }
  const std::vector<ShellWord> fields = values_.split_text(text.substr(0, text.find('\n')));
  if (array) {
    values_.assign_array(*array, fields);
    ++state_version_;
    return;
  }
  if (names.empty()) names.push_back("REPLY");
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The last name takes the rest of the line.
    std::string value;
    for (std::size_t m = k; m < fields.size() && (m == k || k + 1 == names.size()); ++m)
      value += (m > k ? " " : "") + fields[m].text;
    assign(names[k], {Value{plain_word(value)}});
  }
}

// A function of the reading judged now.
void ShellJudge::define_function(const ShellCommand& c, Scope& scope, int nesting) {
  FunctionDef def{current_owner_, &c};
  functions_[*c.function] = def;
  ++state_version_;
  (void)scope;
  // Run before it was defined (in a loop it is the function the next time round): judged in
  // the folders of those runs.
  if (auto early = early_calls_.find(*c.function); early != early_calls_.end()) {
    for (const auto& folders : early->second) {
      Scope at{Folders(folders)};
      (void)call_function(*c.function, def, at, nesting, Stream{});
    }
  }
}

// args: the call's words, its positional parameters (nothing: they can't be told).
Stream ShellJudge::call_function(const std::string& name, const FunctionDef& def, Scope& scope, int nesting,
                                 const Stream& in, std::optional<std::vector<ShellWord>> args) {
  for (const auto& [called, spawns] : calls_) {
    if (called != name) continue;
    // It calls itself: in a new process each time, it multiplies processes without end.
    if (spawn_depth_ > spawns) refuse(kForkBombReason);
    return {};
  }
  if (calls_.size() >= kMaxCallDepth) return {};
  // Called again with the same words where nothing it depends on changed: what the call did
  // stands.
  std::string key;
  if (in.empty()) {
    state_key(key, name, scope, nesting);
    if (args) {
      for (const ShellWord& a : *args) {
        key += '\0';
        key += a.text;
      }
    } else {
      key += '\1';
    }
    if (auto it = called_.find(key); it != called_.end()) {
      scope.folders = it->second.second;
      return it->second.first;
    }
  }
  calls_.emplace_back(name, spawn_depth_);
  values_.enter_call(std::move(args));
  const ShellCommand& c = *def.command;
  const ShellReading* saved = current_reading_;
  current_reading_ = def.reading.get();
  auto saved_owner = std::exchange(current_owner_, def.reading);
  Stream out;
  if (c.group) {
    out = judge_script(*def.reading, *c.group, scope, nesting, in);
  } else if (c.subshell) {
    Scope inner = scope;
    ++spawn_depth_;
    out = judge_script(*def.reading, *c.subshell, inner, nesting, in);
    --spawn_depth_;
  } else if (!c.words.empty()) {
    Ctx ctx;
    ctx.words = c.words;
    ctx.in = in;
    ctx.nesting = nesting;
    CommandEffect effect;
    out = judge_words(ctx, scope, effect, true);
  }
  current_reading_ = saved;
  current_owner_ = std::move(saved_owner);
  calls_.pop_back();
  // A deletion that rested on the call's words, which the call shifted or set again (in a
  // loop the floor reads once, they may hold anything).
  const std::string positionals = ShellValues::positionals_name(values_.depth());
  if (values_.leave_call() > 0 && relied_.contains(positionals)) refuse(kWipeReason);
  relied_.erase(positionals);
  if (!key.empty() && !verdict.reason && !verdict.unread) {
    out.own();
    called_.emplace(std::move(key), std::pair{out, scope.folders});
  }
  return out;
}

void ShellJudge::define_aliases(std::span<const ShellWord> words, std::size_t p) {
  bool global = false, suffix = false;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (is_option(words[k]) && t.find('=') == std::string::npos) {
      global = global || t.find('g') != std::string::npos;
      suffix = suffix || t.find('s') != std::string::npos;
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = t.substr(0, eq);
    std::string value = t.substr(eq + 1);
    if (suffix) {
      suffix_aliases_[unicode_lower(name)] = value;
    } else {
      aliases_[name] = Alias{value, global};
    }
    ++state_version_;
  }
}

// The command with its aliases replaced, as text to read again; nothing when none applies.
std::optional<std::string> ShellJudge::alias_expansion(std::span<const ShellWord> words,
                                                       std::vector<std::string>& used) {
  if (aliases_.empty() && suffix_aliases_.empty()) return std::nullopt;
  auto alias_of = [&](const ShellWord& w, bool command_word) -> const Alias* {
    if (has_expansion(w) || !all_literal_or_plain(w)) return nullptr;
    for (auto q : w.quoting)
      if (q != Quoting::None) return nullptr;
    if (expanding_.contains(w.text)) return nullptr;
    auto it = aliases_.find(w.text);
    if (it == aliases_.end() || (!command_word && !it->second.global)) return nullptr;
    return &it->second;
  };
  std::string text;
  bool any = false;
  std::size_t first = 0;
  while (first < words.size() && (is_assignment(words[first]) || is_reserved_word(words[first].text))) ++first;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) text += ' ';
    const Alias* a = alias_of(words[k], k == first);
    if (a != nullptr) {
      text += a->value;
      used.push_back(words[k].text);
      any = true;
      continue;
    }
    if (k == first && !suffix_aliases_.empty()) {
      const std::string& t = words[k].text;
      auto dot = t.rfind('.');
      if (dot != std::string::npos) {
        auto s = suffix_aliases_.find(unicode_lower(t.substr(dot + 1)));
        if (s != suffix_aliases_.end()) {
          text += s->second + " ";
          any = true;
        }
      }
    }
    text += quoted(words[k]);
  }
  if (!any) return std::nullopt;
  return text;
}

void ShellJudge::record_written(const ShellWord& w, const Scope& scope) {
  if (w.text.empty()) return;
  written_.insert(w.text);
  const auto paths = literal_paths(w, scope);
  for (const std::string& path : paths) {
    written_.insert(path);
    std::string f = folded(path);
    known_files_.erase(f);
    ++writes_[std::move(f)];
  }
  // Written where it can't be told: any file may be the one.
  if (paths.empty()) known_files_.clear();
  ++state_version_;
}

// A tree of files from elsewhere (cloned, unpacked from an archive that came from elsewhere):
// whatever lies in it counts as written by the command.
void ShellJudge::record_tree(const TreeTarget& target, const Scope& scope) {
  if (target.folder) {
    const auto paths = literal_paths(*target.folder, scope);
    for (const std::string& path : paths) written_trees_.push_back(folded(path));
    if (paths.empty()) written_unknown_ = true;
  } else {
    for (const Place& place : scope.folders) {
      if (!place) {
        written_unknown_ = true;
        continue;
      }
      written_trees_.push_back(folded(target.derived.empty() ? place->path : place->path + "/" + target.derived));
    }
  }
  ++state_version_;
}

// The file itself was written by the command.
bool ShellJudge::written_file(const ShellWord& w, const Scope& scope) {
  if (written_unknown_) return true;
  if (written_.empty()) return false;
  if (written_.contains(w.text)) return true;
  for (const std::string& path : literal_paths(w, scope))
    if (written_.contains(path)) return true;
  return false;
}

// The file lies in a tree of files from elsewhere.
bool ShellJudge::in_written_tree(const ShellWord& w, const Scope& scope) {
  if (written_trees_.empty()) return false;
  for (const std::string& path : literal_paths(w, scope)) {
    const std::string f = folded(path);
    for (const std::string& tree : written_trees_)
      if (f == tree || (f.starts_with(tree) && (tree == "/" || f[tree.size()] == '/'))) return true;
  }
  return false;
}

bool ShellJudge::is_written(const ShellWord& w, const Scope& scope) {
  return written_file(w, scope) || in_written_tree(w, scope);
}

// The text of a file the command wrote once with ">" from text it knows, when the word names
// that file wherever the command may be.
const std::string* ShellJudge::known_file(const ShellWord& w, const Scope& scope) {
  if (known_files_.empty() || written_unknown_) return nullptr;
  const std::string* text = nullptr;
  std::string path;
  for (const std::string& p : literal_paths(w, scope)) {
    const std::string f = folded(p);
    if (!path.empty() && f != path) return nullptr;
    path = f;
  }
  if (path.empty()) return nullptr;
  if (auto it = known_files_.find(path); it != known_files_.end()) text = &it->second;
  return text;
}

// After a command wrote its output to target with ">": its text, when the command knows all
// of it and this is the file's first writing.
void ShellJudge::note_written_text(const ShellWord& target, const Stream& out, const Scope& scope) {
  std::string path;
  for (const std::string& p : literal_paths(target, scope)) {
    const std::string f = folded(p);
    if (!path.empty() && f != path) return;
    path = f;
  }
  if (path.empty() || writes_[path] != 1 || out.source != Source::None || !out.has_known() || out.find_words) return;
  for (const ShellWord& w : out.words())
    if (has_expansion(w) || w.text.find(kUnknown) != std::string::npos) return;
  known_files_[path] = joined(out);
  ++state_version_;
}

// Programs that only run, read or mark a file (a shell given a script, cat, chmod), not write
// it: naming a file whose text is known leaves it known.
bool ShellJudge::reads_files_only(std::string_view name) {
  return is_shell_like(name) || one_of(name, {"cat", "chmod", "less", "more", "head", "tail", "wc", "ls", "stat", "file",
                                              "grep", "echo", "printf", "test", "[", "[["});
}

void ShellJudge::finish() {
  if (over_budget_ && !verdict.unread) verdict.unread = flat_text(top_text_);
  if (verdict.reason) return;
  // A verdict that rests on what a variable holds stands only if the command sets it once,
  // in a way the floor reads, and never otherwise names it.
  for (const auto& [name, reason] : relied_) {
    if (name.starts_with('@')) {
      // The command's positional parameters, set or shifted more than once.
      if (values_.changes() > 1) {
        refuse(reason);
        return;
      }
      continue;
    }
    auto s = setters_.find(name);
    if (namerefs_ || s == setters_.end() || s->second.size() != 1) {
      refuse(reason);
      return;
    }
  }
  if (relied_.empty()) return;
  auto check = [&](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (!is_identifier_start(text[i]) || (i > 0 && is_identifier_char(text[i - 1]))) {
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < text.size() && is_identifier_char(text[i])) ++i;
      std::string_view name = text.substr(start, i - start);
      auto r = relied_.find(std::string(name));
      if (r == relied_.end()) continue;
      if (!named_plainly(text, start, i)) {
        refuse(r->second);
        return;
      }
    }
  };
  check(top_text_);
  for (const auto& [name, reason] : relied_) {
    if (verdict.reason) return;
    if (!name.starts_with('@') && maybe_not_plainly_used(name)) refuse(reason);
  }
}

// The names a nested script holds other than as a plain use or assignment (see
// named_plainly), kept as a Bloom filter: a name that may be among them counts as one.
std::pair<std::size_t, std::size_t> ShellJudge::name_bits(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return {h % kNameBits, (h >> 32) % kNameBits};
}

void ShellJudge::note_names_not_plainly_used(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_identifier_start(text[i]) || (i > 0 && is_identifier_char(text[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_identifier_char(text[i])) ++i;
    if (named_plainly(text, start, i)) continue;
    auto [a, b] = name_bits(text.substr(start, i - start));
    names_not_plainly_used_.set(a);
    names_not_plainly_used_.set(b);
  }
}

bool ShellJudge::maybe_not_plainly_used(std::string_view name) const {
  auto [a, b] = name_bits(name);
  return names_not_plainly_used_.test(a) && names_not_plainly_used_.test(b);
}

// A variable named in a text as a use ($NAME, ${NAME...} but no ${NAME:=...}), an
// assignment (NAME=, NAME+= where a word begins) or a for loop's variable.
bool ShellJudge::named_plainly(std::string_view text, std::size_t start, std::size_t end) {
  const char before = start > 0 ? text[start - 1] : ' ';
  const char after = end < text.size() ? text[end] : ' ';
  if (before == '$') return true;
  if (before == '{' && start > 1 && text[start - 2] == '$') {
    std::string_view rest = text.substr(end);
    return !(rest.starts_with("=") || rest.starts_with(":=") || rest.starts_with("::="));
  }
  if (after == '=' || (after == '+' && end + 1 < text.size() && text[end + 1] == '=')) {
    // Where a word begins; after "((" it is arithmetic, which the floor doesn't read.
    const bool arithmetic = before == '(' && start > 1 && text[start - 2] == '(';
    return !arithmetic && (before == ' ' || before == '\t' || before == '\n' || before == ';' || before == '&' ||
                           before == '|' || before == '{' || before == '(' || before == '\'' || before == '"' ||
                           before == '`' || start == 0);
  }
  // An option word ("rm -f", "mktemp -d"): it names no variable. ("--d" or "-d++" in
  // arithmetic would change one: not plain.)
  if (before == '-' && (start < 2 || text[start - 2] == ' ' || text[start - 2] == '\t' || text[start - 2] == '\n') &&
      (after == ' ' || after == '\t' || after == '\n' || after == ';' || after == '&' || after == '|' ||
       after == ')'))
    return true;
  // for NAME / select NAME
  std::size_t k = start;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  std::string_view head = text.substr(0, k);
  return (head.ends_with("for") || head.ends_with("select")) &&
         (head.size() == (head.ends_with("for") ? 3u : 6u) ||
          !is_identifier_char(head[head.size() - (head.ends_with("for") ? 4 : 7)]));
}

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

ShellVerdict judge_shell_command(std::string_view command, const CommandPlace& place, FloorPatterns patterns) {
  ShellJudge judge(place, patterns, command);
  judge.judge(place);
  return judge.verdict;
}

}  // namespace orv::computer::safety
