// How a POSIX-style shell (zsh, bash, sh) reads a command line, as far as the floor needs it:
// the words after quote removal and escapes (with a note of which characters were quoted),
// the operators between commands, redirections with their targets and here-document bodies,
// subshells, brace groups, function definitions, and the commands nested in command and
// process substitutions. It runs and expands nothing: parameters, globs, braces and tildes
// stay as written, and the quoting marks tell the floor which of them the shell would expand.
//
// Bounded: one pass over the text per nesting level, and substitutions nested deeper than
// kMaxShellNesting are kept as text only (`too_deep` tells).
// Thread-safety: pure functions; the records are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "safety/word_tests.h"

namespace orv::computer::safety {

inline constexpr int kMaxShellNesting = 16;

// How one character of a word was written.
enum class Quoting : std::uint8_t {
  None,     // unquoted: globs, tildes, braces and parameters are expanded
  Double,   // inside "...": parameters and substitutions are expanded, globs are not
  Literal,  // inside '...', $'...', or escaped with a backslash: taken as it is
};

// A command or process substitution standing in a word: the script it runs and how its
// output is used ('$' for "$(...)" and backquotes, '<' for "<(...)", '>' for ">(...)").
struct WordScript {
  std::size_t script;
  char kind;
};

// How each byte of a word was written. A word of up to 16 bytes keeps them in place: a long
// command's many short words then need no memory of their own for it.
class QuotingMarks {
 public:
  QuotingMarks() = default;
  QuotingMarks(const QuotingMarks& other) { *this = other; }
  QuotingMarks(QuotingMarks&& other) noexcept { *this = std::move(other); }
  QuotingMarks& operator=(const QuotingMarks& other);
  QuotingMarks& operator=(QuotingMarks&& other) noexcept;
  ~QuotingMarks() { release(); }

  void push_back(Quoting q);
  void set(std::size_t i, Quoting q) { (on_heap() ? storage_.heap : storage_.local)[i] = q; }
  [[nodiscard]] Quoting operator[](std::size_t i) const { return data()[i]; }
  [[nodiscard]] const Quoting* data() const { return on_heap() ? storage_.heap : storage_.local; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const Quoting* begin() const { return data(); }
  [[nodiscard]] const Quoting* end() const { return data() + size_; }

 private:
  static constexpr std::uint32_t kLocal = 16;
  [[nodiscard]] bool on_heap() const { return capacity_ > kLocal; }
  void release();

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kLocal;
  union {
    Quoting local[kLocal];
    Quoting* heap;
  } storage_{};
};

// The substitutions of a word, which most words have none of.
class WordScripts {
 public:
  WordScripts() = default;
  WordScripts(const WordScripts& other)
      : list_(other.list_ ? std::make_unique<std::vector<WordScript>>(*other.list_) : nullptr) {}
  WordScripts(WordScripts&&) noexcept = default;
  WordScripts& operator=(const WordScripts& other) {
    if (this != &other) list_ = other.list_ ? std::make_unique<std::vector<WordScript>>(*other.list_) : nullptr;
    return *this;
  }
  WordScripts& operator=(WordScripts&&) noexcept = default;

  void push_back(WordScript s) {
    if (!list_) list_ = std::make_unique<std::vector<WordScript>>();
    list_->push_back(s);
  }
  [[nodiscard]] const WordScript* begin() const { return list_ ? list_->data() : nullptr; }
  [[nodiscard]] const WordScript* end() const { return list_ ? list_->data() + list_->size() : nullptr; }
  [[nodiscard]] std::size_t size() const { return list_ ? list_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const WordScript& operator[](std::size_t i) const { return (*list_)[i]; }

 private:
  std::unique_ptr<std::vector<WordScript>> list_;
};

struct ShellWord {
  std::string text;      // quotes and escapes removed
  QuotingMarks quoting;  // one entry per byte of text
  WordScripts scripts;   // the substitutions in it, in the order written

  void append(char c, Quoting q) {
    text += c;
    quoting.push_back(q);
  }
  // The character at i is an unquoted shell character (a glob, a tilde, a brace).
  [[nodiscard]] bool active(std::size_t i) const { return quoting[i] == Quoting::None; }
  // A parameter such as $HOME at i would be expanded.
  [[nodiscard]] bool expands(std::size_t i) const { return quoting[i] != Quoting::Literal; }
};

// The word from character `from` on ("--file=a.tgz" from 7 is "a.tgz"), with its substitutions.
[[nodiscard]] inline ShellWord word_tail(const ShellWord& w, std::size_t from) {
  if (from == 0) return w;
  ShellWord out;
  for (std::size_t k = from; k < w.text.size(); ++k) out.append(w.text[k], w.quoting[k]);
  out.scripts = w.scripts;
  return out;
}

// A word that reads as an option ("-x", "--long"); "-" alone is an operand (standard input).
inline bool is_option(const ShellWord& word) { return word.text.size() > 1 && word.text[0] == '-'; }

struct Redirect {
  std::string op;    // "<", ">", ">>", ">|", "<>", "<<", "<<-", "<<<", "&>", "&>>", ">&", "<&"
  ShellWord target;  // the file, descriptor or here-string; for "<<" and "<<-" the document's body
  int fd = -1;       // the descriptor written before the operator ("3<<<"); -1: none
};

// How a command is joined to the one after it.
enum class Joint : std::uint8_t { Sequence, And, Or, Pipe, Background };

// An array's items written in an assignment: name=(a b c), name+=(d).
struct ArrayLiteral {
  std::size_t word;               // the assignment's word ("name=") among the command's words
  std::vector<ShellWord> items;
};

struct ShellCommand {
  std::vector<ShellWord> words;
  std::vector<ArrayLiteral> arrays;
  std::vector<Redirect> redirects;
  // Scripts (indexes into ShellReading::scripts) of the substitutions in its words, redirects
  // and here-documents, in the order written.
  std::vector<std::size_t> substitutions;
  // A "( ... )" group: the script it runs in a subshell.
  std::optional<std::size_t> subshell;
  // A "{ ...; }" group: the script it runs in the shell itself.
  std::optional<std::size_t> group;
  // "( ... )" after its words, as written (without the parentheses): zsh takes each for a
  // glob's group or qualifiers, which may run code ("*(e:'...':)", "*(+name)"). Each is read as
  // a script too (in substitutions).
  std::vector<std::string> word_groups;
  // A function definition ("name() body" or "function name body"): the function's name. Its
  // body is the group or subshell, or else the command's own words (zsh's "f() cmd").
  std::optional<std::string> function;
  Joint joint = Joint::Sequence;
};

struct ShellScript {
  std::vector<ShellCommand> commands;
};

struct ShellReading {
  std::vector<ShellScript> scripts;  // [0] is the command line itself
  bool too_deep = false;             // some substitution was nested too deeply to be read
  // Some text was read as bash reads it where sh reads it otherwise (see read_shell): the
  // text is to be judged read the other way too.
  bool bash_forms_read = false;
};

// bash_forms: read as bash reads what sh reads otherwise. Inside "$(...)", a ")" ends a case
// pattern while a case is open ("$(case x in x) ...;; esac)"); without, it closes the
// substitution. In a conditional's regular expression, "|" is part of it; without, a pipe.
[[nodiscard]] ShellReading read_shell(std::string_view text, int nesting = 0, bool bash_forms = true);

// A word the shell takes for a reserved word where a command begins (if, do, {, !, coproc, ...).
[[nodiscard]] bool is_reserved_word(std::string_view text);

// Whether a command's words begin (after reserved words: if, while, !, ...) with bash's and
// zsh's conditional, "[[" as written, unquoted.
[[nodiscard]] bool begins_conditional(std::span<const ShellWord> words);

// Text read as one word, as the shell reads a word (quotes, escapes, parameters, up to the end
// of the text, blanks included); its substitutions are read into reading, which the word's
// scripts index.
[[nodiscard]] ShellWord read_shell_word(std::string_view text, ShellReading& reading);

// Text with its backslash escapes decoded as $'...' decodes them (${x@E}); a NUL ends it.
[[nodiscard]] std::string ansi_c_decoded(std::string_view text);

// The words a word's unquoted braces stand for ("~/{*,.*}" is "~/*" and "~/.*", "x{1..3}" is
// x1, x2 and x3), as the shell expands them before anything else; the word itself when it has
// none; nothing when it would give more than max_words.
inline constexpr std::size_t kMaxBraceWords = 64;
[[nodiscard]] std::vector<ShellWord> brace_expansion(const ShellWord& word, std::size_t max_words);

// The items a brace sequence's text stands for ("a..e", "1..10", "01..10..3", without the
// braces): nothing when the text is no sequence, no items when there are more than max_items.
[[nodiscard]] std::optional<std::vector<std::string>> brace_sequence(std::string_view content, std::size_t max_items);
// How many items it stands for, without listing them.
[[nodiscard]] std::optional<std::size_t> brace_sequence_length(std::string_view content);

// The reading as one text for the floor's patterns: each script on lines of its own, its
// commands' words (quotes removed) joined by single spaces, redirections written as
// operator and target, and the operators between commands.
[[nodiscard]] std::string reading_text(const ShellReading& reading);

}  // namespace orv::computer::safety
