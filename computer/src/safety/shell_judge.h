// The shell floor's judge (shell_floor.h): the state one judgement of a command keeps, and the
// types its parts share. Only the shell floor's own files include it. The judge's parts live in
// files of their own, each named in its section of the class below; the public functions and
// the judgement's start are in shell_floor.cpp, and what a word or a path is, as the judge asks,
// in shell_judge_words.cpp.
// Thread-safety: a judge is used by one thread, for one judgement.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "safety/allowance.h"
#include "safety/credential_paths.h"
#include "safety/given_commands.h"
#include "safety/script_files.h"
#include "safety/shell_floor.h"
#include "safety/shell_reading.h"
#include "safety/shell_values.h"

namespace orv::computer::safety {

// A script handed to another shell (eval, sh -c, a pipe into a shell, an alias, ...) is read
// again from its text: it counts two levels of nesting, so that at most eight such readings
// nest. A deeper one is not read, and the floor refuses the command (ShellVerdict::unread).
inline constexpr int kRereadDepth = 2;
// The folders a command may run in, after changes of folder that may fail: more can't be told
// apart.
inline constexpr std::size_t kMaxFolders = 8;
// A function calling itself through this many calls is not followed further.
inline constexpr std::size_t kMaxCallDepth = 8;

// ---- words and paths (shell_judge_words.cpp) ----

// NAME=value or NAME+=value, the name unquoted: the name's length, or 0.
std::size_t assignment_name(const ShellWord& word);
inline bool is_assignment(const ShellWord& word) { return assignment_name(word) > 0; }

// Whether a word stands for itself: no "$" or "`" but taken literally, and no unquoted glob,
// brace or tilde.
bool all_literal_or_plain(const ShellWord& word);
// Whether a word holds anything the shell would expand into text it can't know: parameters,
// substitutions (globs and tildes aside).
bool has_expansion(const ShellWord& word);
// Whether a word holds a parameter the shell expands ($x, ${x}, "$@"): what a substitution
// prints can't be told, and splits into nothing the floor can read.
bool has_parameter(const ShellWord& word);
// Whether the shell, reading the word's text again, reads the same word: nothing in it is a
// quote, an escape, an operator or an expansion, and nothing quoted would become active.
bool reads_back_the_same(const ShellWord& w);
// Whether what a word expands to depends on the folder it is expanded in ($PWD, ~+).
inline bool names_the_folder(const ShellWord& w) {
  return w.text.find("PWD") != std::string::npos || w.text.starts_with("~+");
}
// Whether the shell may split a word into several: an expansion in it stands unquoted, or it
// holds "$@" or "${a[@]}" (what is known of it may not show that it does).
bool may_split(const ShellWord& w);

// A word of the text, each character quoted as q.
ShellWord plain_word(std::string_view text, Quoting q = Quoting::Literal);
// A word that stands for text that can't be told (kUnknown, unquoted).
ShellWord unknown_word();
// folder/name as one word, the name as written (literal).
ShellWord within(const ShellWord& folder, std::string_view name);
// A word written back as shell text that reads as the same word.
std::string quoted(const ShellWord& w);

// host:path, user@host:path, host::module or an address of a copying protocol (scp://,
// sftp://, rsync://): the path of a file on another host, as a copying program reads the word.
std::optional<std::string_view> remote_path(const ShellWord& w);

// An absolute path made normal: no empty or "." parts, each ".." takes away the part before
// it, no "/" at the end.
std::string normal_path(std::string_view path);
// The same, into out (its room kept for the next).
void normal_path_into(std::string& out, std::string_view path);
// A path as compared: normal and in lower case (file systems may ignore case).
std::string folded(std::string_view path);
void folded_into(std::string& out, std::string_view path);
// Whether a path is in a folder mktemp -d made (kFreshPrefix).
inline bool is_fresh(std::string_view path) { return path.starts_with(kFreshPrefix); }

// ---- streams of text between commands (shell_judge_printers.cpp) ----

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
  // The variables its known words were worked out from (echo "$d").
  std::vector<std::string> relies;
  // Its known words hold text built from a name the command set in a way the floor can't
  // follow (echo "$c" after read from a descriptor it doesn't follow): read as a script, that
  // text can't be checked first.
  bool unchecked = false;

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

// A stream of words the floor can read, and one of text from a source.
inline Stream known_stream(std::vector<ShellWord> words) {
  Stream s;
  s.known = std::make_shared<std::vector<ShellWord>>(std::move(words));
  return s;
}
inline Stream source_stream(Source source) {
  Stream s;
  s.source = source;
  return s;
}
// What two commands print one after the other. The first stream's words are added to in place
// when nothing else shares them.
Stream merge(Stream a, Stream b);
// What a stream holds as one script text.
std::string joined(const Stream& s);
// The text a stream holds as it is printed, NULs and line breaks at its end kept; nothing when
// it holds text that can't be told.
std::optional<std::string> printed_text(const Stream& s);
// The text a stream holds exactly, as a command substitution gives it (its line breaks at the
// end cut); nothing when it holds text that can't be told, or words that stand for other text.
std::optional<std::string> exact_text(const Stream& s);
// A word with each command substitution whose printed text is known in its place, taken
// literally (see shell_judge_printers.cpp); fields: the word is one of a command's words, where
// an unquoted one whose text the shell would split or glob stays as written; relied collects the
// variables the texts in place were worked out from.
ShellWord with_printed_text(const ShellWord& w, const ExpansionPlace& place, bool fields = false,
                            std::vector<std::string>* relied = nullptr);
// The floor's reason to refuse text from a source that a shell or an interpreter would run.
std::optional<std::string_view> source_reason(Source source);

// ---- the folders a command runs in, and what one command's judgement shares ----

struct Folder {
  std::string path;                 // absolute and normal
  std::vector<std::string> relies;  // the variables it was worked out from
  bool near_credentials = false;    // inside or next to a credential folder run
};
// A folder a command may run in, shared by every scope that holds it; none: where it is can't
// be told.
using Place = std::shared_ptr<const Folder>;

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

// Puts a place's value back when it goes out of scope.
template <typename T>
class Restore {
 public:
  Restore(T& place, T value) : place_(place), saved_(std::exchange(place, std::move(value))) {}
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore() { place_ = std::move(saved_); }

 private:
  T& place_;
  T saved_;
};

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
  bool unchecked = false;  // its text can't be told: refused where it would run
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
  // What its redirections open for reading on descriptors other than its input ("3<<< text").
  std::vector<std::pair<int, Stream>> fds;

  // subs is in the order of its scripts.
  [[nodiscard]] const Stream* sub(std::size_t script) const {
    if (subs == nullptr) return nullptr;
    auto it = std::lower_bound(subs->begin(), subs->end(), script,
                               [](const auto& entry, std::size_t s) { return entry.first < s; });
    return it != subs->end() && it->first == script ? &it->second : nullptr;
  }
};

// One judgement of a command (judge_shell_command): the command's text and every script nested
// in it are read in turn, and what breaks a rule is recorded in the verdict.
class ShellJudge {
 public:
  ShellJudge(const CommandPlace& place, FloorPatterns patterns, std::string_view command);

  ShellVerdict verdict;

  void judge(const CommandPlace& place);

 private:
  struct ProgramAt {
    std::size_t index = 0;
    bool via_xargs = false;
    std::size_t xargs_at = 0;
    bool shell = false;  // sudo -i, sudo -s, doas -s: a shell runs the program, or reads its input
    std::optional<ShellWord> folder = std::nullopt;  // env -C: the folder the program runs in
  };

  // The names a program word may stand for; unknown when it can't be told.
  struct ProgramNames {
    std::vector<std::string> names;
    bool unknown = false;
  };

  // The programs with rules of their own.
  enum class Rule : std::uint8_t {
    Other, Cd, Popd, Set, Shift, Alias, Setter, For, Echo, Printf, Cat, Tee, Rm, Find, Rsync, Git, Dd, Shred, Security,
    Mktemp, Shell, Su, Eval, Trap, Source, Osascript, Watch, Sg, Script, Tmux, Screen, Parallel, At
  };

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
    // Each word's text as find gets it, when it can be told; whether it may hold options
    // ('o'), or split into words that do ('s').
    const std::vector<std::optional<std::string>>* told = nullptr;
    const std::string* hidden = nullptr;
    bool hidden_deletion = false;  // a word that may hold options may be -delete
  };

  // A segment of a path in a word: its characters from a to b.
  struct Part {
    std::size_t a, b;
  };

  // A name the command made for a folder: a symbolic link, a moved or bound folder.
  struct Link {
    std::optional<std::string> target;  // absolute and normal; nothing: it can't be told
    bool bare = false;  // the name itself is the folder (mv, mount --bind), not a link to it
    // A symbolic link's text, when it is relative: read from the folder the link is in, so a
    // link moved or copied elsewhere points elsewhere. Nothing with a relative text: ln -r
    // worked it out, and it can't be told.
    std::optional<std::string> text;
    bool relative = false;
  };
  // One path a word may name, as classify walks it: nothing when it can't be told; and whether
  // its last name went through a link whose folder can't be told.
  struct Walk {
    std::optional<std::string> path;
    bool through_unknown = false;
  };

  // A process the command starts for a while (a subshell, a pipeline's stage, a substitution,
  // another shell): what it sets stays its own. spawns: it counts toward a function that
  // starts itself in new processes without end.
  class ChildProcess {
   public:
    ChildProcess(ShellJudge& judge, bool spawns)
        : judge_(judge), spawns_(spawns), process_(judge.values_.enter_process()) {
      if (spawns_) ++judge_.spawn_depth_;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
      if (spawns_) --judge_.spawn_depth_;
      if (judge_.values_.leave_process(process_)) ++judge_.state_version_;
    }

   private:
    ShellJudge& judge_;
    bool spawns_;
    std::size_t process_;
  };

  // While the program of the command judged now splits text itself (read, eval, source, a
  // function's body), the separators IFS=value before it gave.
  class ProgramSeparators {
   public:
    explicit ProgramSeparators(ShellJudge& judge) : judge_(judge), saved_(judge.values_.separators()) {
      if (!judge_.program_separators_) return;
      judge_.values_.set_separators(*judge_.program_separators_);
      ++judge_.state_version_;
    }
    ProgramSeparators(const ProgramSeparators&) = delete;
    ProgramSeparators& operator=(const ProgramSeparators&) = delete;
    ~ProgramSeparators() {
      if (!judge_.program_separators_) return;
      judge_.values_.set_separators(saved_);
      ++judge_.state_version_;
    }

   private:
    ShellJudge& judge_;
    std::optional<std::string> saved_;
  };

  // ---- scripts read from their text, their commands, redirections (shell_judge_walk.cpp) ----
  Stream judge_text(std::string_view text, Scope& scope, int nesting, const Stream& in, bool verbatim = false);
  void state_key(std::string& key, std::string_view text, const Scope& scope, int nesting) const;
  bool check_patterns(std::string_view text);
  bool spend(std::size_t work);
  void refuse(std::string_view reason);
  void note_unread(std::string_view text);
  Stream judge_script(const ShellReading& r, std::size_t index, Scope& scope, int nesting, const Stream& in);
  Stream judge_commands(const ShellReading& r, std::size_t index, Scope& scope, int nesting, const Stream& in);
  Stream judge_command(const ShellReading& r, const ShellCommand& c, Scope& scope, int nesting,
                       const Stream& stdin_stream, CommandEffect& effect);
  void judge_redirect(const Redirect& rd, Scope& scope, Ctx& ctx);
  bool may_be_network(const ShellWord& target, const Scope& scope);

  // ---- a command's words: how the shell splits them, its program found (shell_judge_command.cpp) ----
  Stream judge_words(Ctx& ctx, Scope& scope, CommandEffect& effect, bool top);
  std::vector<std::vector<ShellWord>> split_readings(std::span<const ShellWord> words, std::size_t first,
                                                     const Scope& scope);
  std::optional<std::vector<ShellWord>> split_words(std::span<const ShellWord> words, std::size_t from,
                                                    const Scope& scope);
  static bool declares(std::string_view name);
  static bool has_word(std::span<const ShellWord> words, std::size_t from, std::size_t to, std::string_view text);
  ProgramNames program_names(const ShellWord& w, const Ctx& ctx, const Scope& scope);
  bool may_hold_options(const ShellWord& w, const Scope& scope);
  Stream judge_program(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at);
  Stream judge_program_in_its_folder(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at);
  Stream judge_program_itself(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at);
  void scan_for_programs(Ctx& ctx, Scope& scope, std::size_t p);
  bool has_rules(std::string_view name) const;
  Stream judge_unknown_program(Ctx& ctx, Scope& scope, std::size_t p);

  // ---- wrappers set aside, and programs that run other commands (shell_judge_wrappers.cpp) ----
  ProgramAt program_index(std::span<const ShellWord> words, Ctx& ctx, Scope& scope);
  Stream judge_su(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_watch(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_tmux(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_parallel(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_xargs(Ctx& ctx, Scope& scope, const ProgramAt& at);
  void judge_composed(const Ctx& ctx, std::span<const ShellWord> words, const Scope& scope);

  // ---- the rules of each program the floor knows (shell_judge_rules.cpp) ----
  void judge_written_path(const ShellWord& target, const Scope& scope);
  static bool one_of_rules(Rule rule, std::initializer_list<Rule> rules);
  static Rule rule_of(std::string_view name);
  Stream judge_named(const std::string& name, Ctx& ctx, Scope& scope, CommandEffect& effect, std::size_t p,
                     bool& known);
  void judge_dd(std::span<const ShellWord> words, std::size_t p, const Scope& scope, bool program_unknown = false);
  void judge_security(std::span<const ShellWord> words, std::size_t program);

  // ---- scripts handed to a shell: -c scripts, script files, eval (shell_judge_scripts.cpp) ----
  Stream judge_script_words(const Ctx& ctx, std::size_t from, std::size_t to, Scope& scope, int nesting,
                            const Stream& in);
  Stream judge_stream_as_script(const Stream& s, Scope& scope, int nesting);
  void refuse_downloaded_words(const Ctx& ctx);
  Stream judge_script_file(const ShellWord& file, const Ctx& ctx, Scope& scope, bool code);
  void judge_known_script(const std::string& text, ScriptKind kind, const Scope& scope, int nesting);
  Stream judge_posix_shell(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p);
  bool judge_option_script(const Ctx& ctx, std::size_t k, char letter,
                           std::initializer_list<std::string_view> long_names, std::string_view takes_value,
                           const Scope& scope, Stream* out = nullptr);
  Stream judge_source(Ctx& ctx, Scope& scope, std::size_t p);
  void judge_git_hooks(const Ctx& ctx, const Scope& scope);

  // ---- texts programs run as commands: the options, variables and keys of the closed table
  // (given_commands.h), and the files those programs read them from (shell_judge_given.cpp) ----
  void judge_given_commands(std::optional<std::string_view> name, Ctx& ctx, Scope& scope, std::size_t p);
  void judge_given(const Ctx& ctx, const GivenCommands& given, const GivenCommand& c, Scope& scope);
  std::vector<std::string> given_texts(const Ctx& ctx, const ShellWord& w, const Scope& scope);
  void judge_given_text(std::string_view text, CommandText kind, const Ctx& ctx, Scope& scope,
                        const GivenCommands* given = nullptr);
  void judge_given_stream(const Stream& s, CommandText kind, const Ctx& ctx, Scope& scope,
                          const GivenCommands* given = nullptr);
  std::vector<std::string> stream_texts(const Stream& s, const Ctx& ctx, const Scope& scope);
  void judge_joined_texts(const Ctx& ctx, const GivenCommands& given, CommandText kind, Scope& scope);
  void judge_given_script(std::string_view text, const Ctx& ctx, const Scope& scope);
  std::optional<Stream> given_file(const ShellWord& file, const Ctx& ctx, const Scope& scope, bool trees);
  void judge_command_variable(const std::string& name, const ShellWord& w, std::size_t value_at, const Ctx& ctx,
                              Scope& scope);
  void judge_sed(std::string_view script, const Ctx& ctx, Scope& scope, const GivenCommands* given);
  void judge_makefile(std::string_view text, const Ctx& ctx, const Scope& scope);
  void judge_sftp_batch(std::string_view text, const Ctx& ctx, const Scope& scope);

  // ---- code of other languages: interpreters, PowerShell, AppleScript (shell_judge_code.cpp) ----
  void judge_stream_as_code(const Stream& s, const Scope& scope, int nesting);
  void judge_code(std::string_view code, const Scope& scope, int nesting);
  Stream judge_interpreter(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_powershell(Ctx& ctx, Scope& scope, std::size_t p);
  Stream judge_powershell_text(const Ctx& ctx, std::size_t from, Scope& scope);
  Stream judge_osascript(Ctx& ctx, Scope& scope, std::size_t p);
  void judge_applescript(std::string_view text, const Scope& scope, int nesting);

  // ---- what commands print, and where the text comes from (shell_judge_printers.cpp) ----
  Source word_source(const ShellWord& w, const Ctx& ctx) const;
  Stream with_sources(Stream s, const Ctx& ctx) const;
  // unread: set when a command substitution's printed text can't be told (the printer prints
  // text other than its mark); unchecked: when some word is built from a name the command set
  // in a way the floor can't follow (prints_unchecked).
  std::vector<ShellWord> with_values(std::span<const ShellWord> words, const Scope& scope, bool& substituted,
                                     std::vector<std::string>* relied = nullptr, bool* unread = nullptr,
                                     bool* unchecked = nullptr);
  bool prints_unchecked(const ShellWord& w, const Scope& scope);
  bool unchecked_beyond_own_lines(const ShellWord& w, bool expansion_unchecked) const;
  Stream printed_words(std::span<const ShellWord> words, std::size_t p, bool echo, const Scope& scope);
  Stream printf_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  Stream cat_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope, const Ctx& ctx);

  // ---- downloads, copies from other hosts, and the files the command writes (shell_judge_downloads.cpp) ----
  void judge_downloader(std::string_view name, std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void judge_copy_from_host(const std::vector<const ShellWord*>& operands, bool recursive, const Scope& scope);
  void judge_scp(std::string_view name, std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void record_written(const ShellWord& w, const Scope& scope);
  void record_tree(const TreeTarget& target, const Scope& scope);
  bool written_file(const ShellWord& w, const Scope& scope);
  bool in_written_tree(const ShellWord& w, const Scope& scope);
  bool is_written(const ShellWord& w, const Scope& scope);
  const std::string* known_file(const ShellWord& w, const Scope& scope);
  void note_written_text(const ShellWord& target, const Stream& out, const Scope& scope);
  static bool reads_files_only(std::string_view name);
  // What a program that moves, copies, links or installs a file carries to the name it makes.
  struct Carried {
    enum class Mark : std::uint8_t { None, Written, Text, Tree } mark = Mark::None;
    ShellWord made;
    std::string text;
  };
  std::vector<Carried> carried_marks(std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                                    const Stream& in);
  std::vector<Carried> decompressed_marks(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void carry_marks(const std::vector<Carried>& carried, const Scope& scope);

  // ---- the folders a command runs in, and the paths its words name (shell_judge_folders.cpp) ----
  void settle_change_of_folder(Scope& scope, const CommandEffect& effect, const ShellCommand& c,
                               const ShellCommand* next);
  static void add_folders(Folders& to, const std::vector<Place>& more);
  void add_folder(std::vector<Place>& to, std::optional<Folder> folder);
  std::vector<std::string> literal_paths(const ShellWord& w, const Scope& scope);
  void judge_cd(std::span<const ShellWord> words, std::size_t p, Scope& scope, CommandEffect& effect);
  bool enterable(const std::string& path);
  std::optional<Folder> resolve_folder(const ShellWord& e, const Place& place) const;
  std::vector<ShellWord> expanded(const ShellWord& w, const Place& place, std::vector<std::string>* relied,
                                  bool all_values = false, bool* unbounded = nullptr);
  ExpansionPlace at(const Place& place) const;

  // ---- links and moved folders (shell_judge_links.cpp) ----
  // What ln, mv, cp, install or mount is told to make, its options read as the program reads
  // them (long ones through long_options.h, values attached or in the next word).
  struct NamesMade {
    bool runs = true;                   // false: an option the program stops at (ambiguous)
    const ShellWord* folder = nullptr;  // -t, --target-directory: the folder names are made in
    std::vector<const ShellWord*> operands;
    bool symbolic = false, relative = false;  // ln -s, -r
    bool no_target_folder = false;            // -T
    bool bind = false;                        // mount --bind, --rbind, -o bind
    bool copies_links = false;  // cp copies a link named to it as a link: -P, -d, -a; -R unless -L, -H
    bool folders_only = false;  // install -d
    bool recursive = false;  // takes a folder with what is in it: mv, cp -r/-a, ln -s, cp -s
  };
  NamesMade read_names_made(std::string_view name, std::span<const ShellWord> words, std::size_t p);
  void note_links(std::string_view name, std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void note_programs_made(std::string_view name, std::span<const ShellWord> words, std::size_t p);
  void judge_arithmetic_values(const Scope& scope, int nesting);
  void judge_prompt_expansions(const Ctx& ctx, const Scope& scope);
  void judge_ssh_config(std::string_view text, const Ctx& ctx, Scope& scope);
  void judge_built_script(std::string text, const Scope& scope, int nesting);
  void judge_expanded_text(std::string_view text, const Scope& scope, int nesting);
  void judge_glob_qualifiers(std::string_view group, const Scope& scope, int nesting);
  std::vector<std::optional<std::string>> through_links(const std::string& path, bool moved_too = true) const;
  std::vector<std::optional<std::string>> link_ends(const std::optional<std::string>& target,
                                                    bool moved_too = true) const;
  const Link* link_at(std::optional<std::string_view> path, std::string_view name) const;

  // ---- deletion targets: rm, rsync, git clean (shell_judge_deletions.cpp) ----
  bool is_home_or_above(std::string_view path) const;
  bool deletes_home_or_root(const ShellWord& w, const Scope& scope, bool recursive, bool empty_is_nothing = false,
                            bool follow = false);
  Reach classify(const ShellWord& e, const Place& place, bool recursive, bool follow = false) const;
  Reach reach_of(const ShellWord& e, const Walk& w, std::optional<std::size_t> last_glob, bool recursive) const;
  void judge_rm(std::span<const ShellWord> words, std::size_t program, const std::vector<const ShellWord*>& extra,
                const Scope& scope, const Ctx* ctx = nullptr, bool program_unknown = false);
  void judge_rsync(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  void judge_git(std::span<const ShellWord> words, std::size_t p, const Scope& scope);

  // ---- find's deletions, names and commands (shell_judge_find.cpp) ----
  bool find_primary(FindExpression& x, bool limited);
  bool find_and(FindExpression& x, bool limited);
  bool find_or(FindExpression& x, bool limited);
  Stream judge_find(const Ctx& ctx, std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                    bool printed_deletes);

  // ---- words that name credentials (shell_judge_credentials.cpp) ----
  bool may_be_under_home(const ShellWord& w, const Scope& scope);
  Place make_folder(std::string path);
  const std::pair<bool, bool>& credential_of(const ShellWord& w);
  void note_credentials(const ShellWord& w, const Scope& scope);
  bool folder_near_credentials(const std::string& path);

  // ---- what variables hold, and the verdicts that rest on them (shell_judge_variables.cpp) ----
  void set_array(const std::string& name, const ArrayLiteral& array, bool appends, bool associative,
                 const Scope& scope);
  bool declare_attributes(std::span<const ShellWord> words, std::size_t p, bool* references = nullptr);
  void set_reference(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope);
  void set_item(const std::string& name, const ShellWord& word, std::size_t bracket, const Scope& scope);
  void append_variable(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope);
  void assign_defaults(std::span<const ShellWord> words, const Scope& scope);
  void printf_assign(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  bool built_from_unchecked(const ShellWord& w) const;
  const Stream* descriptor(const Ctx& ctx, int fd) const;
  void note_setter(const std::string& name, const void* word);
  void set_unknown(const std::string& name);
  std::optional<std::string> separators_of(const ShellWord& word, std::size_t from, const Scope& scope);
  void set_variable(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope,
                    const Ctx& ctx);
  void assign(const std::string& name, std::vector<Value> values);
  void note_builtin_setters(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                            const Scope& scope, const Ctx& ctx);
  void read_known_input(const std::string& name, std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                        const Stream& in);
  void finish();
  static std::pair<std::size_t, std::size_t> name_bits(std::string_view name);
  void note_names_not_plainly_used(std::string_view text);
  bool maybe_not_plainly_used(std::string_view name) const;

  // ---- functions and aliases the command defines (shell_judge_functions.cpp) ----
  void define_function(const ShellCommand& c, Scope& scope, int nesting);
  Stream call_function(const std::string& name, const FunctionDef& def, Scope& scope, int nesting, const Stream& in,
                       std::optional<std::vector<ShellWord>> args = std::nullopt);
  void define_aliases(std::span<const ShellWord> words, std::size_t p, const Scope& scope);
  std::optional<std::string> alias_expansion(std::span<const ShellWord> words, std::vector<std::string>& used);

  // ---- the judgement's state ----
  std::string home_;         // absolute and normal
  std::string folded_home_;
  // What the whole judgement may read and build; charged by lookups that build sets too.
  mutable Allowance allowance_;
  ShellValues values_;       // what variables hold; what words expand to
  std::vector<std::string> chain_;  // the names of the home folder and its ancestors, lower-cased
  FloorPatterns patterns_;
  std::string_view top_text_;
  bool over_budget_ = false;  // commands found among words nested past kMaxWordsDepth

  mutable std::vector<Part> parts_;  // classify's scratch
  mutable std::vector<Walk> walks_;  // classify's scratch
  std::unordered_map<std::string, Link> links_;           // by folded path
  std::unordered_map<std::string, Link> unplaced_links_;  // made where it can't be told: by folded name
  // The names (folded) of files the command copied, linked, moved or installed: run later by
  // that name or a path to it, such a file may be any program (cp /bin/rm ./ls).
  std::unordered_set<std::string> programs_made_;
  // "[[" may not be the conditional: a reserved word was disabled, or a file was written whose
  // name is "[[" or can't be told.
  bool conditional_unsure_ = false;
  mutable std::string link_key_;  // link_at's scratch
  static constexpr std::size_t kRememberedText = 512;
  static constexpr int kMaxWordsDepth = 48;
  int words_depth_ = 0;
  std::unordered_map<std::string, std::pair<Stream, Folders>> judged_;  // see judge_text
  const ShellReading* current_reading_ = nullptr;
  // What the substitutions of the command judged now printed, and the reading they are in.
  const std::vector<Printed>* current_printed_ = nullptr;
  const ShellReading* printed_reading_ = nullptr;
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
  std::unordered_set<std::string> read_names_;  // set by read or mapfile from text it knows
  // IFS=value before the program of the command judged now: the separators it runs with.
  std::optional<std::optional<std::string>> program_separators_;
  // Some name may have been changed where the floor can't tell which (a nameref whose target
  // it can't tell, declare given a word it can't read).
  bool namerefs_ = false;
  // What the command opened for reading on descriptors with exec ("exec 3<<< text").
  std::unordered_map<int, Stream> fds_;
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
  bool hooks_moved_ = false;  // the command set git's core.hooksPath (see judge_git_hooks)
  std::deque<std::string> code_strings_;  // an interpreter's string literals, read as scripts
  // What a script the program being judged hands to a shell gets on its input (vim's buffer,
  // tar's archive): read by that shell as it reads its input.
  Stream given_input_;
  std::deque<std::string> given_scripts_;  // scripts the table's programs run, read from their texts
  std::unordered_map<std::string, bool> enterable_;
};

}  // namespace orv::computer::safety
