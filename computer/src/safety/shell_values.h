// What the variables, arrays and positional parameters of a command hold, as far as the floor
// can tell, and what a word expands to with them: one word (a path, a program), the words a
// command's word splits into (unquoted values split at IFS, "$@" and "${a[@]}" into one word
// each), or the text eval and a shell's -c re-read. Arrays are read at their subscripts, ${!x},
// namerefs, changes of case, ${x:n}, ${x/a/b}, ${x#a}, ${x%a}, ${x@E}, ${x@Q} and the slices
// ${a[@]:n:m} are followed, an operator's word (${x:-word}, ${x:+word}) stands beside what a
// name of the environment may hold, a command substitution stands for what it printed where
// that is known, and what a process the command starts sets stays in it. A name the command
// set where its value, or an operator on it, can't be followed is told apart from one of the
// environment (unchecked).
//
// Bounded: every value, word and text it expands is charged to the judgement's allowance
// (allowance.h), and one value is held to the command's length (at least kMinValueLength). A
// value past its own bound stands as unknown, exactly as a value from the environment does,
// and the expansion says so (unbounded): doubling a variable sixty times in a short command
// costs no more than the command's length. One the allowance can't pay for stands as unknown
// too, and the allowance is spent: the floor refuses the command.
// Thread-safety: a ShellValues belongs to one judgement.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "safety/allowance.h"
#include "safety/shell_reading.h"

namespace orv::computer::safety {

// In a word as the floor resolves it: a piece whose text can't be told before the command runs
// (any text, the empty text included; several side by side stand as one).
inline constexpr char kUnknown = '\x01';
// The superuser's home folder, as "~root" names it.
#ifdef __APPLE__
inline constexpr std::string_view kSuperuserHome = "/var/root";
#else
inline constexpr std::string_view kSuperuserHome = "/root";
#endif
// A folder mktemp -d makes: new and empty, no home folder and under none.
inline constexpr std::string_view kFreshPrefix = "/\x02fresh";
// The field separators of a shell whose IFS is unset.
inline constexpr std::string_view kShellSeparators = " \t\n";
// More values than this a variable may hold can't be told apart.
inline constexpr std::size_t kMaxValues = 16;
// A value may grow to the command's length, and to at least this many bytes.
inline constexpr std::size_t kMinValueLength = 4096;

// What a variable may hold, resolved where it was set: literal characters, kUnknown for what
// can't be told, and unquoted glob characters where a for loop's glob stands for the names it
// matches.
struct Value {
  ShellWord word;
  // Its globs were expanded when it was set (a for loop's list): each name they match is a
  // value of its own, however the variable is quoted where it is used.
  bool globbed = false;
};

// An array's items in the order written, and the subscript each was set at where the command
// wrote one the floor can tell ([3]=x, or [k]=x in an array declared -A there); an item without
// one may stand at any subscript.
struct ArrayItems {
  std::vector<ShellWord> items;
  std::vector<std::optional<std::string>> keys;  // one per item, or none at all
  bool associative = false;  // its subscripts are texts, and its order is the shell's own

  // The subscript a text inside "[...]" gives, when the floor can tell it: an index written in
  // plain digits, or (associative) a text with nothing the shell expands.
  [[nodiscard]] std::optional<std::string> key_of(std::string_view subscript) const;
};

// What a command substitution printed, where the floor can tell it exactly: its text (without
// the line breaks at its end, which the shell cuts), and the variables it was worked out from.
struct Printed {
  std::size_t script;
  std::string text;
  std::vector<std::string> relies;
};

// Where a word is expanded.
struct ExpansionPlace {
  const std::string* folder = nullptr;      // the working folder ($PWD, "~+"), when known
  const ShellReading* reading = nullptr;    // the reading the word's substitutions are in
  const std::vector<Printed>* printed = nullptr;  // what they printed, by script
};

// A word's expansion: each word (or each list of words, split) it may stand for.
template <typename T>
struct Expansion {
  std::vector<T> alternatives;  // none: more than can be told apart
  bool unbounded = false;       // some value stood as unknown because of the bound
  // It was built from a name the command itself set in a way the floor can't follow (see
  // ShellValues::unchecked): no value of the person's environment, and no text to run unread.
  bool unchecked = false;
};

class ShellValues {
 public:
  // home: what "~" and $HOME expand to; home_user: its own name, lower-cased ("~alice" is "~");
  // allowance: the judgement's, charged for what is built; command_length: the length of the
  // command judged, for the bound on one value.
  ShellValues(std::string home, std::string home_user, Allowance& allowance, std::size_t command_length);

  // The words a word may stand for: parameters, tildes and substitutions resolved where they
  // can be (characters known: Literal, or unquoted globs; kUnknown for the rest). A command
  // substitution stands for what it printed when that is known, split as a value is. Each value a
  // variable may hold gives a word of its own, at most kMaxBraceWords. relied collects the
  // variables used (a verdict that rests on them stands only if they are set once).
  // all_values: each value the variable ever held, not only those it may hold now.
  Expansion<ShellWord> word(const ShellWord& w, const ExpansionPlace& at, std::vector<std::string>* relied = nullptr,
                            bool all_values = false);

  // The words a command's word may stand for, split as the shell splits them: an unquoted value
  // at blanks (an unknown one stays one word), "$@", "${a[@]}" and an unquoted array into a
  // word per item; a word that expands to nothing unquoted gives no word.
  Expansion<std::vector<ShellWord>> fields(const ShellWord& w, const ExpansionPlace& at);

  // The text a word gives when its expansion is read again as a script (eval's words, a shell's
  // -c script): known values in place, raw; a parameter whose value can't be told stays as
  // written, so the script read again still can't tell it.
  Expansion<ShellWord> text(const ShellWord& w, const ExpansionPlace& at, std::vector<std::string>* relied = nullptr,
                            bool all_values = false);

  // Variables and arrays. A value past the bound counts as unknown. Each name is followed
  // through the namerefs that point on to it.
  void assign(const std::string& name, std::vector<Value> values);
  void assign_array(const std::string& name, std::optional<ArrayItems> items);
  // name+=(items): after its items; a name the command never set begins empty (the environment
  // holds no arrays).
  void append_array(const std::string& name, const ArrayItems& items);
  // name[subscript]=value: the item at the subscript the floor can tell (nothing: the array's
  // items can't be told any more); value nothing: it can't be told.
  void assign_item(const std::string& name, std::string_view subscript, std::optional<ShellWord> value);
  // name+=value: each value it holds with the text after it; a value the command never gave it
  // (the environment's) can't be told.
  // suffixes: the values the text may have; none: it can't be told.
  void append(const std::string& name, const std::vector<Value>& suffixes);
  // ${name:=word} (colon: an empty value counts as unset too): the values it may hold
  // afterwards, its own or the word's.
  void assign_default(const std::string& name, std::vector<Value> values, bool colon);
  void set_unknown(const std::string& name);
  // Values that hold the text of a command substitution ("a[$(cmd)]", or "$(cmd)" used as a
  // subscript: a[$x]): bash runs it wherever it evaluates the value as arithmetic ((( x )),
  // $((x)), let, an integer variable, a subscript naming it or made of it), which the floor
  // doesn't follow. Also values with a group in parentheses, which zsh may take for a glob's
  // qualifiers (${~x}, globsubst). Each such value set since the last call, and whether there
  // were more than it keeps.
  struct ArithmeticTexts {
    std::vector<std::string> texts;
    bool more = false;
  };
  [[nodiscard]] ArithmeticTexts take_arithmetic_texts();
  // zsh's hash -d: ~NAME may be a folder the command named, not NAME's home folder.
  void set_tilde_names_unknown() { tilde_names_unknown_ = true; }
  // Whether the command itself set or changed the name in a way the floor can't follow: what
  // it holds is no value of the environment (the person's own), and text built from it can't
  // be read.
  [[nodiscard]] bool unchecked(const std::string& name) const;
  // What the name holds is a line read from the person's own input, which can't be told (see
  // set_own_line): given to a shell's input it reads as that input itself.
  void set_own_line(const std::string& name);
  [[nodiscard]] bool own_line(const std::string& name) const;
  // Whether the command set the name at all (a variable, an array, a nameref).
  [[nodiscard]] bool set_by_command(const std::string& name) const;

  // declare -n name=target: the name stands for the variable target names from now on;
  // nothing: which one can't be told. The name a nameref (or a chain of them) leads to, and
  // nothing where that can't be told.
  void set_reference(const std::string& name, std::optional<std::string> target);
  [[nodiscard]] std::optional<std::string> resolve(const std::string& name) const;
  // declare -l, -u: what the variable is given from now on is turned to lower ('l') or upper
  // ('u') case; nothing: as given.
  void set_case(const std::string& name, std::optional<char> change);

  // The field separators ($IFS) unquoted values split at; nothing: they can't be told, and
  // neither can how a value splits.
  void set_separators(std::optional<std::string> ifs);
  [[nodiscard]] const std::optional<std::string>& separators() const { return ifs_; }
  // Text split as an unquoted value is (read's words), each word taken literally; nothing when
  // the separators can't be told.
  [[nodiscard]] std::optional<std::vector<ShellWord>> split_text(std::string_view text) const;

  // The positional parameters ($1, "$@"): set (set --, a function's call), shifted. Nothing
  // when they can't be told (the command's own, which its shell was given). A word that rests
  // on them gives positionals_name(depth()) to relied.
  void set_positionals(std::optional<std::vector<ShellWord>> values);
  void shift(std::optional<std::size_t> count);
  // A function's call binds its own; when it returns, the caller's are back. leave_call gives
  // how often the call set or shifted them (in a loop the floor reads once, they may then
  // hold anything); changes, how often the command itself did.
  void enter_call(std::optional<std::vector<ShellWord>> args);
  [[nodiscard]] int leave_call();
  [[nodiscard]] int changes() const { return frames_.front().changes; }
  [[nodiscard]] std::size_t depth() const { return frames_.size() - 1; }
  [[nodiscard]] static std::string positionals_name(std::size_t depth) { return "@" + std::to_string(depth); }
  // What the positional parameters hold now, appended to a key of what a judgement depends on.
  void append_positionals_key(std::string& key) const;

  // A process the command starts (a subshell, a pipeline's stage, a substitution, another
  // shell): what it sets and shifts is its own. When it ends, its parent's variables, arrays,
  // separators and positional parameters are back (their changes still count: changes());
  // leave_process tells whether any changed.
  [[nodiscard]] std::size_t enter_process();
  bool leave_process(std::size_t process);

  // Charges n bytes to the judgement's allowance; false when it is spent.
  bool charge(std::size_t n) { return allowance_.charge(n); }
  [[nodiscard]] std::size_t max_value_length() const { return max_value_length_; }

 private:
  struct Variable {
    std::vector<Value> values;  // one of these; none and unknown: nothing can be told
    bool unknown = true;
    // Unknown, a line read from the person's own input (a file on the computer, the command's
    // input): printed into a shell, it is that input as the shell would read it itself.
    bool own_line = false;
  };
  // How many namerefs a name is followed through.
  static constexpr int kMaxReferences = 8;
  struct Frame {
    std::optional<std::vector<ShellWord>> positionals;
    int changes = 0;
  };
  enum class Mode { Word, Fields, Text };
  class Builder;
  // What a name held (a variable, an array), or a call's positional parameters, before a
  // process the command started first changed it.
  struct Saved {
    std::string name;
    std::optional<Variable> variable;
    std::vector<Value> history;
    std::optional<std::optional<ArrayItems>> array;
    std::optional<std::optional<std::string>> reference;
    std::optional<std::size_t> frame;  // the positional parameters of this call, not a name
    std::optional<std::vector<ShellWord>> positionals;
  };
  struct Process {
    std::size_t journal;  // where its entries begin
    std::optional<std::optional<std::string>> ifs;  // the separators before it changed them
    std::set<std::pair<std::string, std::optional<std::size_t>>> saved;  // its entries' name and frame
  };
  // Whether what a parameter holds is the command's own: a name it set (followed or not), or
  // positional parameters it gave.
  [[nodiscard]] bool commands_own(const std::string& name) const;
  // Keeps what a name holds (or, name empty, the positional parameters of the call judged now)
  // for the innermost process, before it first changes it.
  void save(const std::string& name);

  void expand(const ShellWord& w, const ExpansionPlace& at, Mode mode, Builder& out, std::vector<std::string>* relied,
              bool all_values);
  // One word's alternatives (the Word and Text modes).
  Expansion<ShellWord> single(const ShellWord& w, const ExpansionPlace& at, Mode mode, std::vector<std::string>* relied,
                              bool all_values);

  std::string home_;
  std::string home_user_;
  Allowance& allowance_;
  std::size_t max_value_length_;
  std::optional<std::string> ifs_ = std::string(kShellSeparators);
  int fresh_count_ = 0;
  int operator_depth_ = 0;
  std::unordered_map<std::string, Variable> vars_;
  ArithmeticTexts arithmetic_;
  bool tilde_names_unknown_ = false;
  void note_arithmetic(std::string_view text);
  std::unordered_map<std::string, std::vector<Value>> history_;
  std::unordered_map<std::string, std::optional<ArrayItems>> arrays_;  // nothing: unknown items
  std::vector<Frame> frames_{Frame{}};
  std::unordered_map<std::string, char> cases_;
  std::unordered_map<std::string, std::optional<std::string>> references_;  // nothing: can't be told
  std::vector<Saved> journal_;
  std::vector<Process> processes_;
};

// Whether a substitution's script (in reading) is mktemp making a folder.
[[nodiscard]] bool makes_fresh_folder(const ShellReading& reading, std::size_t script);

}  // namespace orv::computer::safety
