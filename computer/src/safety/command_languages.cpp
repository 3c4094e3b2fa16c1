/*
 * Reads the command languages of sed, vim, make and sftp as text and collects the shell commands
 * they would run, without running anything. SedReader walks a sed script once with a single
 * cursor: it skips addresses and arguments, and keeps the text of e and s///e commands. MakeReader
 * keeps variables, rules and recipes across calls of read, which recurses through $(eval ...). It
 * charges every byte it reads or builds to the shared Allowance, so read must come before finish,
 * which expands the recipes last. ex_shell_commands and sftp_batch are plain line-by-line scans,
 * and where a value can't be told, kUnknown or a flag stands in for it.
 */
#include "safety/command_languages.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "safety/shell_values.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Also strips '\r', so a line from a file with CRLF endings compares as written; "endef\r" trims
// to "endef".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---- sed ----

class SedReader {
 public:
  // Holds only a view, so the script must outlive the reader; sed_runs builds one and reads it at
  // once.
  explicit SedReader(std::string_view s) : s_(s) {}

  // Every pass of the loop moves the cursor forward at least one character, so the scan ends;
  // edits records whether any s or y command appears anywhere in the script.
  SedRuns read() {
    bool edits = false;
    while (skip_separators()) {
      if (s_[i_] == '#') {
        to_line_end();
        continue;
      }
      // Skips any address and a '!' before the command letter; a script that ends after an address
      // has no command left.
      address();
      if (i_ >= s_.size()) break;
      const char c = s_[i_++];
      switch (c) {
        case '{':
        case '}':
        case '=':
          break;
        // Labels and branches take their argument up to a ';' or the end of the line.
        case ':':
        case 'b':
        case 't':
        case 'T':
          while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n') ++i_;
          break;
        case 'a':
        case 'i':
        case 'c':
          text_to_line_end();
          break;
        // A file name runs to the end of the line, so a ';' in it is not taken as a separator.
        case 'r':
        case 'R':
        case 'w':
        case 'W':
          to_line_end();
          break;
        case 'e': {
          std::string command = command_text();
          // "e" with nothing after it runs the pattern space itself, while "e date" runs date.
          if (trim(command).empty()) {
            out_.runs_input = true;
          } else {
            out_.commands.push_back(std::move(command));
          }
          break;
        }
        case 's':
          substitute();
          edits = true;
          break;
        // y's two texts are skipped; the command still counts as an edit of the line.
        case 'y':
          if (i_ < s_.size()) {
            const char delimiter = s_[i_++];
            (void)part(delimiter);
            (void)part(delimiter);
          }
          edits = true;
          break;
        default:
          // q, Q, l, L take a number; the rest nothing.
          while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
          break;
      }
    }
    // e alone runs the line as the script edited it.
    if (out_.runs_input && edits) out_.unreadable = true;
    return std::move(out_);
  }

 private:
  // Past blanks, line breaks and semicolons; whether a command follows.
  bool skip_separators() {
    while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';' || s_[i_] == '\r')) ++i_;
    return i_ < s_.size();
  }
  // Stops at the line break without passing it; skip_separators passes it on the next pass of
  // read's loop.
  void to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  std::string_view rest_of_line() {
    const std::size_t start = i_;
    to_line_end();
    return s_.substr(start, i_ - start);
  }
  // e's command as GNU sed reads it: after blanks, a backslash may stand before it, and a line
  // break after that backslash puts it on the next line; a backslash before a line break goes
  // on to the next, \n and its kin stand for their characters, and a backslash before any
  // other character for that character.
  std::string command_text() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == '\\') {
      ++i_;
      if (i_ < s_.size() && s_[i_] == '\n') ++i_;
    }
    std::string out;
    while (i_ < s_.size() && s_[i_] != '\n') {
      // A backslash at the very end of the script is kept as itself.
      if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
        out += s_[i_++];
        continue;
      }
      const char c = s_[++i_];
      ++i_;
      // For example, "e echo a\tb" yields the command with a real tab between a and b.
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'f' ? '\f' : c == 'v' ? '\v' : c == 'a' ? '\a' : c;
    }
    return out;
  }
  // a, i and c: their text to the end of the line, a backslash before a line break going on.
  void text_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
  }
  void one_address() {
    if (i_ >= s_.size()) return;
    if (is_digit(s_[i_]) || s_[i_] == '+' || s_[i_] == '~') {
      ++i_;
      while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '~')) ++i_;
    } else if (s_[i_] == '$') {
      ++i_;
    } else if (s_[i_] == '/' || s_[i_] == '\\') {
      char delimiter = s_[i_++];
      // With \c the character after the backslash becomes the delimiter.
      if (delimiter == '\\' && i_ < s_.size()) delimiter = s_[i_++];
      (void)part(delimiter);
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
  }
  // One address, or two joined by a comma, and then blanks and any '!' that negates them.
  void address() {
    one_address();
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
      one_address();
    }
    while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '!')) ++i_;
  }
  // The text up to the next unescaped delimiter (escapes kept), the delimiter passed.
  std::string part(char delimiter) {
    std::string out;
    while (i_ < s_.size() && s_[i_] != delimiter) {
      // A backslash is copied together with the character after it, so an escaped delimiter such
      // as "\/" does not end the part.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) out += s_[i_++];
      out += s_[i_++];
    }
    // The closing delimiter is passed when present; if it is missing, the part is the rest of the
    // script.
    if (i_ < s_.size()) ++i_;
    return out;
  }
  // A regular expression that matches a whole line wherever it matches: anchored at both ends,
  // or everything.
  static bool whole_line(std::string_view re) {
    const bool start = re.starts_with('^');
    if (start) re.remove_prefix(1);
    // "\$" is a literal dollar sign, not an anchor, so it does not count as the end anchor.
    bool end = re.ends_with('$') && !re.ends_with("\\$");
    if (end) re.remove_suffix(1);
    // "^foo$" gives true; "foo" leaves neither anchor and is not one of the match-everything
    // forms, so it gives false.
    if (start && end) return true;
    return one_of(re, {".*", "\\(.*\\)", "(.*)"});
  }
  void substitute() {
    if (i_ >= s_.size()) return;
    const char delimiter = s_[i_++];
    const std::string re = part(delimiter);
    const std::string replacement = part(delimiter);
    bool execute = false;
    // Flags run up to a ';', a line break or a '}'.
    while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}') {
      const char flag = s_[i_];
      if (flag == 'w') {  // a file to the end of the line
        to_line_end();
        break;
      }
      if (flag == 'e') execute = true;
      ++i_;
    }
    if (!execute) return;
    // The line as replaced: the replacement's text, when it replaces all of it with no part of it.
    std::string text;
    // Only when the regular expression covers the whole line does the replacement become the
    // entire command.
    bool known = whole_line(re);
    for (std::size_t k = 0; k < replacement.size() && known; ++k) {
      char c = replacement[k];
      // '&' puts the matched text in, which can't be told.
      if (c == '&') known = false;
      if (c != '\\' || k + 1 >= replacement.size()) {
        text += c;
        continue;
      }
      c = replacement[++k];
      // A group reference such as \1 brings in input text, so the command can't be told.
      if (is_digit(c)) known = false;
      text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    if (known) {
      out_.commands.push_back(std::move(text));
    } else {
      out_.unreadable = true;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  SedRuns out_;
};

// ---- make ----

constexpr std::string_view kMakeFunctions[] = {
    "subst",   "patsubst", "strip",    "findstring", "filter",    "filter-out", "sort",   "word",  "wordlist",
    "words",   "firstword", "lastword", "dir",       "notdir",    "suffix",     "basename", "addsuffix",
    "addprefix", "join",   "wildcard", "realpath",   "abspath",   "error",      "warning", "info",  "shell",
    "origin",  "flavor",   "foreach",  "if",         "or",        "and",        "call",   "eval",  "file",
    "value",   "let",      "intcmp",   "guile"};

// Searches the names one by one; evaluate calls it only for a name followed by a blank.
bool is_make_function(std::string_view name) {
  return std::find(std::begin(kMakeFunctions), std::end(kMakeFunctions), name) != std::end(kMakeFunctions);
}

// Its state persists across read calls, including those made for $(eval ...), and finish reads
// from it once at the end.
class MakeReader {
 public:
  MakeReader(const std::vector<std::pair<std::string, std::string>>& overrides, Allowance& allowance)
      : allowance_(allowance) {
    for (const auto& [name, value] : overrides) {
      // A command-line value is stored as recursive and known; overridden_ makes the makefile's
      // own assignments to the name skip it unless they carry override.
      vars_[name] = Var{value, true, true};
      overridden_.insert(name);
    }
  }

  // Depth bounds the nesting of $(eval ...); the whole text is charged before any of it is read.
  void read(std::string_view text, int depth) {
    if (depth > kMaxDepth || !spend(text.size())) {
      unread_ = true;
      return;
    }
    std::vector<std::string> lines = logical_lines(text);
    // The rule that tab-started lines belong to, cleared by define and by any statement that is
    // not a rule.
    Recipe* rule = nullptr;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      std::string_view line = lines[n];
      // A tab-started line before any rule is read as an ordinary statement.
      if (line.starts_with('\t') && rule != nullptr) {
        std::string_view recipe = line.substr(1);
        // Strips the @, - and + prefixes and blanks, leaving the text the shell runs.
        while (!recipe.empty() && (recipe.front() == '@' || recipe.front() == '-' || recipe.front() == '+' ||
                                   is_blank(recipe.front())))
          recipe.remove_prefix(1);
        rule->lines.emplace_back(recipe);
        continue;
      }
      line = trim(strip_comment(line));
      if (line.empty()) continue;
      std::string_view word = line.substr(0, line.find_first_of(" \t"));
      std::string_view after = trim(line.substr(word.size()));
      if (word == "define") {
        std::string value;
        while (++n < lines.size() && trim(lines[n]) != "endef" && spend(lines[n].size() + 1)) value += lines[n] + "\n";
        std::string_view name = after;
        bool simple = false;
        // Longer operators are tried first so that ":=" is not taken as "="; "define X :=" gives
        // the name X and a simple value, and ?=, += and != here all become recursive.
        for (std::string_view op : {":::=", "::=", ":=", "?=", "+=", "!=", "="})
          if (name.ends_with(op)) {
            simple = op.find(':') != std::string_view::npos;
            name = trim(name.substr(0, name.size() - op.size()));
            break;
          }
        assign(expand(name, depth, nullptr), simple ? ":=" : "=", value, depth);
        rule = nullptr;
        continue;
      }
      if (one_of(word, {"ifeq", "ifneq", "ifdef", "ifndef"})) {
        // Which branch make takes isn't decided: each test is only expanded, for its $(shell ...)
        // calls, and the count marks later assignments as uncertain.
        ++conditions_;
        (void)expand(after, depth, nullptr);
        continue;
      }
      if (word == "else") {
        (void)expand(after, depth, nullptr);
        continue;
      }
      if (word == "endif") {
        // Held at zero, so a stray endif cannot make the count negative.
        conditions_ = std::max(0, conditions_ - 1);
        continue;
      }
      if (one_of(word, {"include", "-include", "sinclude", "vpath", "endef"})) {
        (void)expand(after, depth, nullptr);
        continue;
      }
      bool override = false;
      // Peels the prefixes, so "override export X = 1" becomes "X = 1" with override set.
      while (one_of(word, {"export", "unexport", "override", "private"}) && !after.empty()) {
        override = override || word == "override";
        line = after;
        word = line.substr(0, line.find_first_of(" \t"));
        after = trim(line.substr(word.size()));
      }
      // A bare "export" or "unexport" with nothing after it sets nothing.
      if (one_of(word, {"export", "unexport"})) continue;
      rule = statement(line, depth, override);
    }
  }

  MakefileRuns finish() {
    MakefileRuns out;
    // By index: a recipe's $(eval ...) may add rules, which run too.
    for (std::size_t n = 0; n < recipes_.size(); ++n) {
      const Recipe& r = recipes_[n];
      std::string all;
      for (const std::string& line : r.lines) {
        // Expanded with its rule, so automatic variables such as $@ can be told.
        std::string expanded = expand(line, 0, &r);
        // Under .ONESHELL all lines of a recipe go to the shell as one script.
        if (oneshell_) {
          all += expanded + "\n";
        } else {
          out.scripts.push_back(std::move(expanded));
        }
      }
      if (oneshell_ && !all.empty()) out.scripts.push_back(std::move(all));
    }
    // Comes after the recipes, so it also takes the $(shell ...) calls found while expanding them.
    for (std::string& s : shell_calls_) out.scripts.push_back(std::move(s));
    // SHELL is read only when the makefile or a command-line override sets it.
    if (vars_.contains("SHELL")) out.shell = std::string(trim(reference("SHELL", 0, nullptr)));
    if (vars_.contains(".SHELLFLAGS")) out.shell_flags = std::string(trim(reference(".SHELLFLAGS", 0, nullptr)));
    out.unread = unread_;
    return out;
  }

 private:
  // Bounds nested references as well as $(eval ...), so a self-referring "A = $(A)" ends as
  // kUnknown instead of recursing forever.
  static constexpr int kMaxDepth = 16;

  // A recursive value is expanded each time it is referenced, and one that is not known reads as
  // kUnknown.
  struct Var {
    std::string value;
    bool recursive = true;
    bool known = true;
  };
  // Targets and prerequisites are stored already expanded at the rule's line.
  struct Recipe {
    std::string targets;
    std::string prereqs;
    std::vector<std::string> lines;
  };

  // Lines as make reads them: a backslash before a line break joins the next line (kept as
  // written in a recipe, where the shell reads it so).
  static std::vector<std::string> logical_lines(std::string_view text) {
    std::vector<std::string> out;
    std::string line;
    bool continued = false;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view piece = text.substr(at, end - at);
      if (continued) {
        // A recipe keeps the backslash and line break and drops one leading tab of the next piece;
        // any other line joins with one space after dropping the next piece's leading blanks.
        if (line.starts_with('\t')) {
          line += "\\\n";
          if (piece.starts_with('\t')) piece.remove_prefix(1);
        } else {
          line += ' ';
          while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
        }
      }
      line += piece;
      std::size_t backslashes = 0;
      while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
      continued = backslashes % 2 == 1 && end < text.size();
      if (continued) {
        line.pop_back();
      } else {
        out.push_back(std::move(line));
        line.clear();
      }
      at = end + 1;
    }
    return out;
  }

  static std::string_view strip_comment(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backslash shields the next character, so "\#" is not a comment.
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '#') {
        return line.substr(0, i);
      }
    }
    return line;
  }

  // Where the first of ':' or '=' stands outside references, or npos.
  static std::size_t separator(std::string_view s) {
    // A ':' or '=' inside $(...) or ${...}, such as in $(X:a=b), is passed over.
    int parens = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '(' || c == '{') ++parens;
      if ((c == ')' || c == '}') && parens > 0) --parens;
      if (parens == 0 && (c == ':' || c == '=')) return i;
    }
    return std::string_view::npos;
  }

  // An assignment or a rule; the rule whose recipe follows, if any.
  Recipe* statement(std::string_view line, int depth, bool override) {
    const std::size_t k = separator(line);
    // With no ':' and no '=', the line is only expanded.
    if (k == std::string_view::npos) {
      (void)expand(line, depth, nullptr);  // $(eval ...), $(info ...) and the like
      return nullptr;
    }
    std::string_view op;
    std::size_t name_end = k;
    if (line[k] == '=') {
      op = "=";
      if (k > 0 && (line[k - 1] == '?' || line[k - 1] == '+' || line[k - 1] == '!')) {
        op = line.substr(k - 1, 2);
        name_end = k - 1;
      }
    } else {
      // One or more colons followed by '=' (":=", "::=", ":::=") all make a simple assignment;
      // without the '=' it is a rule, "::" included.
      std::size_t colons = k;
      while (colons < line.size() && line[colons] == ':') ++colons;
      if (colons < line.size() && line[colons] == '=') op = ":=";
    }
    if (!op.empty()) {
      // For ":=", the value starts after the '=', past the colons.
      const std::size_t value_at = op == ":=" ? line.find('=', k) + 1 : k + 1;
      if (!override && overridden_.contains(std::string(trim(line.substr(0, name_end))))) return nullptr;
      assign(expand(trim(line.substr(0, name_end)), depth, nullptr), op, trim(line.substr(value_at)), depth);
      return nullptr;
    }
    // targets: prerequisites [; recipe]
    std::size_t rest_at = k + 1;
    while (rest_at < line.size() && line[rest_at] == ':') ++rest_at;
    // Skips one or two colons, so double-colon rules read like single ones.
    std::string_view rest = line.substr(rest_at);
    std::string_view first_recipe;
    bool has_recipe = false;
    if (auto semicolon = rest.find(';'); semicolon != std::string_view::npos) {
      first_recipe = trim(rest.substr(semicolon + 1));
      rest = rest.substr(0, semicolon);
      has_recipe = true;
    }
    // A variable for these targets only (target: NAME = value): it may hold that value anywhere.
    if (const std::size_t eq = separator(rest); eq != std::string_view::npos) {
      // For example, "all: CFLAGS := -O2" finds the ':' of ":=", and the name becomes CFLAGS.
      std::string_view name = trim(rest.substr(0, eq));
      while (!name.empty() && (name.back() == '?' || name.back() == '+' || name.back() == '!' || name.back() == ':'))
        name.remove_suffix(1);
      if (std::size_t blank = name.find_last_of(" \t"); blank != std::string_view::npos) name.remove_prefix(blank + 1);
      // The variable may take this value wherever it is used, so it is made unknown everywhere.
      vars_[expand(trim(name), depth, nullptr)] = Var{"", false, false};
      (void)expand(rest.substr(eq + 1), depth, nullptr);
      return nullptr;
    }
    Recipe r{expand(trim(line.substr(0, k)), depth, nullptr), expand(trim(rest), depth, nullptr), {}};
    // .ONESHELL anywhere among the targets applies in finish to every recipe, earlier ones too.
    if (r.targets.find(".ONESHELL") != std::string::npos) oneshell_ = true;
    if (has_recipe && !first_recipe.empty()) r.lines.emplace_back(first_recipe);
    recipes_.push_back(std::move(r));
    // The pointer stays valid because push_back on a deque keeps references to its elements.
    return &recipes_.back();
  }

  void assign(const std::string& name, std::string_view op, std::string_view value, int depth) {
    // The command is kept as a script, and its output, which becomes the value, can't be told.
    if (op == "!=") {
      shell_calls_.push_back(expand(value, depth, nullptr));
      vars_[name] = Var{"", false, false};
      return;
    }
    // Set under a condition: it may hold this or what it held.
    if (conditions_ > 0) {
      if (op != "!=") (void)expand(value, depth, nullptr);
      vars_[name] = Var{"", false, false};
      return;
    }
    auto it = vars_.find(name);
    // ?= leaves any existing value in place, an override or an unknown one included.
    if (op == "?=" && it != vars_.end()) return;
    // An append to an unset name falls through and is stored as a plain recursive "=".
    if (op == "+=" && it != vars_.end()) {
      if (!it->second.known) return;
      // A recursive variable appends the text unexpanded, while a simple one appends it expanded
      // now.
      std::string more = it->second.recursive ? std::string(value) : expand(value, depth, nullptr);
      // The expansion may have set variables ($(eval ...)): the variable is found again.
      it = vars_.find(name);
      if (it == vars_.end() || !it->second.known) return;
      Var& v = it->second;
      // The value is built anew: charged whole.
      if (!spend(v.value.size() + 1 + more.size())) {
        v = Var{"", false, false};
        unread_ = true;
        return;
      }
      v.value += " ";
      v.value += more;
      return;
    }
    if (op == ":=") {
      // The value is expanded once, here, and stored as simple.
      vars_[name] = Var{expand(value, depth, nullptr), false, true};
    } else {
      vars_[name] = Var{std::string(value), true, true};
    }
  }

  // Charges n bytes read or built to the judgement's allowance; false once it is spent.
  bool spend(std::size_t n) { return allowance_.charge(n); }

  // A variable's value, or the shell's variable of the same name when the makefile sets none.
  std::string reference(const std::string& name, int depth, const Recipe* rule) {
    auto it = vars_.find(name);
    if (it == vars_.end()) {
      // An unset name that is a valid identifier becomes "${NAME}", so $(CC) reads as the shell's
      // ${CC}; any other unset name is unknown.
      bool identifier = !name.empty() && is_identifier_start(name[0]);
      for (char c : name) identifier = identifier && is_identifier_char(c);
      return identifier ? "${" + name + "}" : std::string(1, kUnknown);
    }
    const Var& v = it->second;
    if (!v.known) return std::string(1, kUnknown);
    // The value is expanded one level deeper at each reference.
    if (v.recursive) {
      const std::string value = v.value;  // the expansion may set it anew ($(eval ...))
      return expand(value, depth + 1, rule);
    }
    // A simple value is charged each time it is copied out.
    if (!spend(v.value.size())) {
      unread_ = true;
      return std::string(1, kUnknown);
    }
    return v.value;
  }

  // Only a known rule gives a value: "out.o: a.c b.c" gives $< as a.c and $^ as "a.c b.c"; several
  // targets, a '%', or any other automatic variable give kUnknown.
  std::string automatic(std::string_view name, const Recipe* rule) const {
    auto single = [](const std::string& words) {
      return words.find_first_of(" \t%") == std::string::npos ? words : std::string(1, kUnknown);
    };
    if (rule != nullptr && name == "@") return single(rule->targets);
    if (rule != nullptr && name == "<") {
      std::string first = rule->prereqs.substr(0, rule->prereqs.find_first_of(" \t"));
      return single(first);
    }
    if (rule != nullptr && (name == "^" || name == "+"))
      return rule->prereqs.find('%') == std::string::npos ? rule->prereqs : std::string(1, kUnknown);
    return std::string(1, kUnknown);
  }

  std::string expand(std::string_view text, int depth, const Recipe* rule) {
    // The whole text is charged on entry and each expanded piece is charged again, so nested
    // expansion counts every level.
    if (depth > kMaxDepth || !spend(text.size())) {
      unread_ = true;
      return std::string(1, kUnknown);
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A lone '$' at the end of the text is kept as written.
      if (text[i] != '$' || i + 1 >= text.size()) {
        out += text[i];
        continue;
      }
      const char next = text[++i];
      if (next == '$') {
        out += '$';
        continue;
      }
      std::string_view inner;
      if (next == '(' || next == '{') {
        const char close = next == '(' ? ')' : '}';
        int open = 1;
        std::size_t k = i + 1;
        for (; k < text.size() && open > 0; ++k) {
          if (text[k] == next) ++open;
          if (text[k] == close) --open;
        }
        // An unclosed reference takes the rest of the text.
        inner = text.substr(i + 1, (open == 0 ? k - 1 : k) - (i + 1));
        i = open == 0 ? k - 1 : text.size();
      } else {
        // A one-character name, as in $@ or $X.
        inner = text.substr(i, 1);
      }
      const std::string piece = evaluate(inner, depth, rule);
      if (!spend(piece.size())) {
        unread_ = true;
        return std::string(1, kUnknown);
      }
      out += piece;
    }
    return out;
  }

  std::string evaluate(std::string_view inner, int depth, const Recipe* rule) {
    const std::size_t blank = inner.find_first_of(" \t");
    // A function call needs a blank after its name: "$(shell date)" is a call, while "$(shell)"
    // reads the variable named shell.
    if (blank != std::string_view::npos && is_make_function(inner.substr(0, blank))) {
      const std::string_view function = inner.substr(0, blank);
      std::string args = expand(inner.substr(blank + 1), depth + 1, rule);
      if (function == "shell") shell_calls_.push_back(args);
      // The text of an eval is read as more makefile, one level deeper, and leaves nothing in
      // place.
      if (function == "eval") read(args, depth + 1);
      return function == "eval" ? std::string() : std::string(1, kUnknown);
    }
    // A substitution reference ($(NAME:.c=.o)): its words can't be told.
    if (separator(inner) != std::string_view::npos) {
      (void)expand(inner, depth + 1, rule);
      return std::string(1, kUnknown);
    }
    // The name is expanded first, so a computed name such as $($(X)) works.
    const std::string name = expand(inner, depth + 1, rule);
    // Names such as "@D" and "<F" count as automatic too.
    if (one_of(name, {"@", "<", "^", "+", "?", "*", "%", "|"}) ||
        (name.size() == 2 && (name[1] == 'D' || name[1] == 'F') && std::string_view("@<^+?*%").find(name[0]) !=
                                                                          std::string_view::npos))
      return automatic(name, rule);
    return reference(name, depth, rule);
  }

  Allowance& allowance_;
  int conditions_ = 0;
  bool oneshell_ = false;
  bool unread_ = false;  // something went unread past the depth or the budget
  std::unordered_map<std::string, Var> vars_;
  std::unordered_set<std::string> overridden_;
  // A deque, so the Recipe pointer read holds stays valid as rules are added.
  std::deque<Recipe> recipes_;
  std::vector<std::string> shell_calls_;
};

}  // namespace

SedRuns sed_runs(std::string_view script) { return SedReader(script).read(); }

std::vector<std::string_view> ex_shell_commands(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Each '!' yields the rest of its line, so "!a!b" gives both "a!b" and "b".
    for (std::size_t i = line.find('!'); i != std::string_view::npos; i = line.find('!', i + 1))
      out.emplace_back(line.substr(i + 1));
    // :terminal (":ter", ":term", ... after a ":" or a "|", or at the start), its ++options aside.
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Only at the start of a word.
      if (!(i == 0 || line[i - 1] == ':' || line[i - 1] == '|' || is_blank(line[i - 1]))) continue;
      std::size_t k = i;
      while (k < line.size() && k - i < 8 && line[k] == "terminal"[k - i]) ++k;
      if (k - i < 3 || (k < line.size() && !is_blank(line[k]))) continue;
      std::string_view rest = trim(line.substr(k));
      // For example, ":term ++close ls" yields "ls".
      while (rest.starts_with("++")) {
        const std::size_t blank = rest.find_first_of(" \t");
        rest = blank == std::string_view::npos ? std::string_view() : trim(rest.substr(blank));
      }
      if (!rest.empty()) out.emplace_back(rest);
    }
    at = end + 1;
  }
  return out;
}

MakefileRuns makefile_runs(std::string_view text, const std::vector<std::pair<std::string, std::string>>& overrides,
                           Allowance& allowance) {
  MakeReader reader(overrides, allowance);
  // read comes before finish, which expands the recipes with every variable the makefile sets.
  reader.read(text, 0);
  return reader.finish();
}

SftpBatch sftp_batch(std::string_view text) {
  SftpBatch out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(at, end - at));
    // The cursor moves on here, so each continue below goes to the next line.
    at = end + 1;
    // A batch line may start with "-" (its failure ignored) or "@" (not echoed).
    while (!line.empty() && (line.front() == '-' || line.front() == '@')) line.remove_prefix(1);
    if (line.starts_with('!')) {
      out.local_commands.emplace_back(line.substr(1));
      continue;
    }
    std::vector<std::string_view> words;
    // Splits the line into words at blanks, without reading quotes.
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_blank(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_blank(line[i])) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) continue;
    // One lcd anywhere in the batch makes every get's destination unknown.
    if (words[0] == "lcd") out.folder_unknown = true;
    // Only get, reget and mget write local files.
    if (!one_of(words[0], {"get", "reget", "mget"})) continue;
    std::vector<std::string_view> paths;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) {
        // An option word containing 'r', such as -r or -pr, fetches a folder whole.
        if (words[i].find('r') != std::string_view::npos) out.names_unknown = true;
        continue;
      }
      paths.push_back(words[i]);
    }
    if (paths.empty()) continue;
    if (paths[0].find_first_of("*?[") != std::string_view::npos) out.names_unknown = true;
    // The first path is remote and the second, if any, local; any further paths are ignored.
    out.gets.emplace_back(std::string(paths[0]), paths.size() > 1 ? std::string(paths[1]) : std::string());
  }
  return out;
}

}  // namespace orv::computer::safety
