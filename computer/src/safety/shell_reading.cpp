#include "safety/shell_reading.h"

#include <algorithm>

#include "orv/unicode_text.h"

namespace orv::computer::safety {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text with its backslash escapes decoded as in $'...', from i up to its end (or, stop_at_quote,
// up to a "'" not escaped), into out; where it stopped. A NUL ends the text, as the shell would
// cut it there.
std::size_t decode_ansi_c(std::string_view s, std::size_t i, bool stop_at_quote, std::string& out) {
  bool cut = false;
  auto put = [&](char32_t cp) {
    if (cp == 0) cut = true;
    if (!cut) append_utf8(out, cp);
  };
  auto put_byte = [&](unsigned value) {
    if (value == 0) cut = true;
    if (!cut) out += static_cast<char>(value);
  };
  while (i < s.size() && !(stop_at_quote && s[i] == '\'')) {
    char c = s[i++];
    if (c != '\\' || i >= s.size()) {
      put_byte(static_cast<unsigned char>(c));
      continue;
    }
    char e = s[i++];
    auto read_number = [&](int base, int max_digits) {
      unsigned value = 0;
      int digits = 0;
      while (digits < max_digits && i < s.size()) {
        int d = base == 8 ? (s[i] >= '0' && s[i] <= '7' ? s[i] - '0' : -1) : hex_value(s[i]);
        if (d < 0) break;
        value = value * base + d;
        ++digits;
        ++i;
      }
      return std::pair{value, digits};
    };
    switch (e) {
      case 'a': put_byte(7); break;
      case 'b': put_byte(8); break;
      case 'e':
      case 'E': put_byte(27); break;
      case 'f': put_byte(12); break;
      case 'n': put_byte(10); break;
      case 'r': put_byte(13); break;
      case 't': put_byte(9); break;
      case 'v': put_byte(11); break;
      case 'c':
        if (i < s.size()) put_byte(static_cast<unsigned char>(s[i++]) & 0x1f);
        break;
      case 'x': {
        auto [value, digits] = read_number(16, 2);
        if (digits == 0) {
          put_byte('\\');
          put_byte('x');
        } else {
          put_byte(value);
        }
        break;
      }
      case 'u':
      case 'U': {
        auto [value, digits] = read_number(16, e == 'u' ? 4 : 8);
        if (digits == 0) {
          put_byte('\\');
          put_byte(static_cast<unsigned char>(e));
        } else {
          put(value);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          --i;
          put_byte(read_number(8, 3).first & 0xff);
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          put_byte(static_cast<unsigned char>(e));
        } else {
          put_byte('\\');
          put_byte(static_cast<unsigned char>(e));
        }
    }
  }
  return i;
}

// A here-document whose body follows the end of the current line.
struct PendingDocument {
  std::size_t script;
  std::size_t command;
  std::size_t redirect;
  std::string delimiter;
  bool strip_tabs;
  bool quoted;
};

// A word as written: no quoting and no substitution, as reserved words must be.
bool plain_written(const ShellWord& w) {
  return w.scripts.empty() &&
         std::all_of(w.quoting.begin(), w.quoting.end(), [](Quoting q) { return q == Quoting::None; });
}

class Lexer {
 public:
  Lexer(std::string_view text, ShellReading& out, bool bash_forms = true)
      : s_(text), out_(out), bash_forms_(bash_forms) {}

  // Reads commands until the end of the text or, when closer is ')', an unmatched ')'.
  std::size_t script(char closer, int nesting) {
    const std::size_t index = out_.scripts.size();
    out_.scripts.emplace_back();
    // A text's own script is given room for as many commands as it has separators: a long one
    // then grows in place instead of through ever larger copies.
    if (closer == '\0' && i_ == 0 && s_.size() > kLongText) out_.scripts[index].commands.reserve(separators(s_) + 1);
    ShellCommand cmd;
    std::vector<PendingDocument> pending;
    // case commands open in this script: inside one, a ")" ends a pattern, even where it
    // would otherwise close the script ("$(case x in x) ...;; esac)").
    int cases = 0;
    // Whether the command's words so far are reserved words (if, while, !, ...), and whether it
    // is bash's and zsh's conditional ("[[" after them).
    bool leading = true, conditional = false;
    auto finish = [&](Joint joint) {
      // An empty command (a line break after "|" or "&&") keeps the joint before it.
      if (cmd.words.empty() && cmd.redirects.empty() && !cmd.subshell && !cmd.group && !cmd.function) return;
      cmd.joint = joint;
      out_.scripts[index].commands.push_back(std::move(cmd));
      cmd = ShellCommand{};
      leading = true;
      conditional = false;
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (is_blank_char(c)) {
        ++i_;
      } else if (c == '\\' && next == '\n') {
        i_ += 2;
      } else if (c == '\n') {
        finish(Joint::Sequence);
        ++i_;
        read_documents(pending, nesting);
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == ')') {
        ++i_;
        if (closer == ')' && cases == 0) {
          finish(Joint::Sequence);
          return index;
        }
        if (closer == ')') out_.bash_forms_read = true;
        // The end of a case pattern ("case $x in build)", "*)"): the words before it are the
        // case's subject and pattern, no command; the commands of its branch follow.
        cmd.words.clear();
        cmd.arrays.clear();
        leading = true;
        conditional = false;
      } else if (c == '}' && closer == '}' && cmd.words.empty() && (i_ + 1 >= s_.size() || ends_word(next))) {
        // "}" is a reserved word only where a command begins.
        ++i_;
        finish(Joint::Sequence);
        return index;
      } else if (c == '{' && cmd.words.empty() && !cmd.subshell && !cmd.group &&
                 (i_ + 1 >= s_.size() || is_blank_char(next) || next == '\n')) {
        ++i_;
        if (!nested_group(cmd, nesting)) cmd.words.push_back(literal_word("{"));
      } else if (c == ';') {
        i_ += next == ';' || next == '&' ? 2 : 1;
        finish(Joint::Sequence);
      } else if (c == '&' && next == '&') {
        i_ += 2;
        finish(Joint::And);
      } else if (c == '&' && next != '>') {
        ++i_;
        finish(Joint::Background);
      } else if (c == '|') {
        i_ += next == '|' || next == '&' ? 2 : 1;
        finish(next == '|' ? Joint::Or : Joint::Pipe);
      } else if (c == '(' && array_follows(cmd)) {
        ++i_;
        array_items(cmd, nesting);
      } else if (c == '(') {
        ++i_;
        if (!cmd.words.empty() && !cmd.function && function_parentheses()) {
          cmd.function = std::move(cmd.words.back().text);
          cmd.words.pop_back();
          function_body(cmd, nesting);
          // A body that is no group is a command of its own words ("f() case ...").
          leading = cmd.words.empty();
          continue;
        }
        const std::size_t open = i_;
        auto nested = nested_script(nesting);
        if (!cmd.words.empty() || !cmd.redirects.empty() || cmd.subshell) keep_word_group(cmd, open);
        if (!nested) continue;
        if (cmd.words.empty() && cmd.redirects.empty() && !cmd.subshell) {
          cmd.subshell = *nested;
        } else {
          cmd.substitutions.push_back(*nested);
        }
      } else if ((c == '<' || c == '>') && next == '(') {
        ShellWord word;
        read_word(word, cmd.substitutions, nesting);
        cmd.words.push_back(std::move(word));
        leading = false;
      } else if (c == '<' || c == '>' || c == '&' || (is_digit(c) && digits_then_redirect())) {
        redirect(cmd, pending, index, nesting);
      } else if (c == '{' && named_descriptor()) {
        // "{fd}<>file": the shell picks a descriptor and puts its number in fd.
        i_ = s_.find('}', i_) + 1;
        redirect(cmd, pending, index, nesting);
      } else {
        ShellWord word;
        read_word(word, cmd.substitutions, nesting);
        if (cmd.words.size() == kWordsBeforeReserving) cmd.words.reserve(kWordsBeforeReserving + blanks_ahead() + 2);
        const bool plain = plain_written(word);
        const bool keyword = cmd.words.empty() && !cmd.function && !cmd.subshell && !cmd.group && plain &&
                             word.text == "function";
        // case where a command begins (after reserved words, or as a function's body); esac
        // there, or right after "case WORD in" (an empty case).
        const bool command_word = leading && !cmd.subshell && !cmd.group && cmd.redirects.empty();
        const std::size_t n = cmd.words.size();
        const bool after_in = n >= 3 && cmd.words[n - 1].text == "in" && plain_written(cmd.words[n - 1]) &&
                              cmd.words[n - 3].text == "case" && plain_written(cmd.words[n - 3]);
        if (bash_forms_ && plain && command_word && word.text == "case") ++cases;
        if (bash_forms_ && plain && (command_word || after_in) && word.text == "esac" && cases > 0) --cases;
        const bool regex = conditional && plain && word.text == "=~";
        if (leading) {
          conditional = plain && word.text == "[[";
          leading = plain && is_reserved_word(word.text);
        }
        cmd.words.push_back(std::move(word));
        if (keyword) {
          function_keyword(cmd, nesting);
          leading = cmd.words.empty();
        }
        if (regex) {
          skip_blanks(false);
          regular_expression(cmd, nesting);
        }
      }
    }
    finish(Joint::Sequence);
    read_documents(pending, nesting);
    return index;
  }

  // The rest of the text as the body of a here-document whose delimiter was not quoted:
  // parameters and substitutions are read, a backslash escapes only $, ` and itself.
  void document_body(ShellWord& word, std::vector<std::size_t>& subs, int nesting) {
    double_quoted(word, subs, nesting, false);
  }

  // The whole text as one word: characters that would end a word are taken as they are.
  void whole_word(ShellWord& word, std::vector<std::size_t>& subs) {
    while (i_ < s_.size()) {
      if (ends_word(s_[i_])) {
        word.append(s_[i_++], Quoting::None);
      } else {
        read_word(word, subs, 0);
      }
    }
  }

 private:
  static constexpr std::size_t kWordsBeforeReserving = 64;
  static constexpr std::size_t kLongText = 4096;

  static std::size_t separators(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n' || c == ';' || c == '&' || c == '|';
    return n;
  }

  // The blanks before the end of the line or the next operator: about as many words as the
  // command still has.
  std::size_t blanks_ahead() const {
    std::size_t n = 0;
    for (std::size_t k = i_; k < s_.size(); ++k) {
      const char c = s_[k];
      if (c == '\n' || c == ';' || c == '&' || c == '|') break;
      n += is_blank_char(c);
    }
    return n;
  }

  static ShellWord literal_word(std::string_view text) {
    ShellWord w;
    for (char c : text) w.append(c, Quoting::None);
    return w;
  }


  void skip_blanks(bool line_breaks) {
    while (i_ < s_.size() && (is_blank_char(s_[i_]) || (line_breaks && s_[i_] == '\n'))) ++i_;
  }

  // After "{" where a command begins: the group up to its "}". False when it is nested too
  // deeply: its commands are then read on as part of the script around it.
  bool nested_group(ShellCommand& cmd, int nesting) {
    if (nesting + 1 > kMaxShellNesting) return false;
    cmd.group = script('}', nesting + 1);
    return true;
  }

  // After "name()" or "function name": the body, a group or a subshell; any other command
  // (zsh's "f() cmd") is read on as the definition's own words.
  void function_body(ShellCommand& cmd, int nesting) {
    skip_blanks(true);
    if (i_ >= s_.size()) return;
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (s_[i_] == '{' && (i_ + 1 >= s_.size() || is_blank_char(next) || next == '\n')) {
      ++i_;
      if (!nested_group(cmd, nesting)) cmd.words.push_back(literal_word("{"));
    } else if (s_[i_] == '(') {
      ++i_;
      cmd.subshell = nested_script(nesting);
    }
  }

  // The group just read from open to its ")", as written (see ShellCommand::word_groups).
  void keep_word_group(ShellCommand& cmd, std::size_t open) {
    const std::size_t close = i_ > open && s_[i_ - 1] == ')' ? i_ - 1 : i_;
    cmd.word_groups.emplace_back(s_.substr(open, close - open));
  }

  // After "=~" in bash's and zsh's conditional ("[[" where a command begins): a regular
  // expression whose parentheses hold anything up to the one that closes them (blanks, "|",
  // ";", line breaks), all one word; neither shell runs any of it, and in sh the "(" is a
  // syntax error. A "|" outside parentheses is part of it too, as bash reads it (sh reads a
  // pipe: read_shell's bash_forms). An expression with neither is read as any word.
  // When the parentheses don't close, nothing is read here (the caller reads on), and, as the
  // look went to the end of the text, no later one is looked for: the text is read at most
  // twice.
  void regular_expression(ShellCommand& cmd, int nesting) {
    // zsh and sh take a word that begins with "#" for a comment, to the end of the line.
    if (unclosed_expression_ || (i_ < s_.size() && s_[i_] == '#')) return;
    const std::size_t start = i_, subs = cmd.substitutions.size(), scripts = out_.scripts.size();
    const bool too_deep = out_.too_deep, bash_forms_read = out_.bash_forms_read;
    ShellWord word;
    int depth = 0;
    bool parentheses = false, bar = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const bool inside = depth > 0 && (is_blank_char(c) || c == '\n' || c == ';' || c == '&' || c == '<' ||
                                        c == '>' || c == '|');
      if (process_substitution_at(i_)) {
        // bash runs one even here.
        read_word(word, cmd.substitutions, nesting);
      } else if (c == '|' && depth == 0 && bash_forms_) {
        // bash keeps it in the expression; sh reads a pipe (the text is judged that way too).
        out_.bash_forms_read = true;
        bar = true;
        word.append(c, Quoting::None);
        ++i_;
      } else if (c == '(' || inside || (c == ')' && depth > 0)) {
        parentheses = parentheses || c == '(';
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        word.append(c, Quoting::None);
        ++i_;
      } else if (ends_word(c)) {
        break;
      } else {
        read_word(word, cmd.substitutions, nesting);
      }
    }
    if (depth > 0 || (!parentheses && !bar)) {
      unclosed_expression_ = depth > 0;
      i_ = start;
      cmd.substitutions.resize(subs);
      out_.scripts.erase(out_.scripts.begin() + static_cast<std::ptrdiff_t>(scripts), out_.scripts.end());
      out_.too_deep = too_deep;
      out_.bash_forms_read = bash_forms_read;
      return;
    }
    cmd.words.push_back(std::move(word));
  }

  // After the word "function" where a command begins: the name, an optional "()", the body.
  void function_keyword(ShellCommand& cmd, int nesting) {
    skip_blanks(false);
    if (i_ >= s_.size() || ends_word(s_[i_])) return;
    ShellWord name;
    read_word(name, cmd.substitutions, nesting);
    cmd.words.clear();
    cmd.function = std::move(name.text);
    skip_blanks(false);
    if (i_ < s_.size() && s_[i_] == '(') {
      ++i_;
      if (!function_parentheses()) --i_;
    }
    function_body(cmd, nesting);
  }

  // After "name(": the rest of "name()" of a function definition.
  bool function_parentheses() {
    std::size_t j = i_;
    while (j < s_.size() && is_blank_char(s_[j])) ++j;
    if (j >= s_.size() || s_[j] != ')') return false;
    i_ = j + 1;
    return true;
  }

  // At "{": "{name}" right before a redirection.
  bool named_descriptor() const {
    std::size_t j = i_ + 1;
    if (j >= s_.size() || !(s_[j] == '_' || (s_[j] >= 'a' && s_[j] <= 'z') || (s_[j] >= 'A' && s_[j] <= 'Z')))
      return false;
    while (j < s_.size() && (s_[j] == '_' || is_digit(s_[j]) || (s_[j] >= 'a' && s_[j] <= 'z') ||
                             (s_[j] >= 'A' && s_[j] <= 'Z')))
      ++j;
    return j + 1 < s_.size() && s_[j] == '}' && (s_[j + 1] == '<' || s_[j + 1] == '>');
  }

  // At "(" right after "name=" (or "name+="): the items of an array.
  bool array_follows(const ShellCommand& cmd) const {
    if (i_ == 0 || s_[i_ - 1] != '=' || cmd.words.empty() || cmd.function) return false;
    const ShellWord& w = cmd.words.back();
    if (w.text.empty() || w.text.back() != '=' || w.quoting[w.text.size() - 1] != Quoting::None) return false;
    std::size_t n = w.text.size() - 1;
    if (n > 0 && w.text[n - 1] == '+') --n;
    if (n == 0 || is_digit(w.text[0])) return false;
    for (std::size_t k = 0; k < n; ++k) {
      const char ch = w.text[k];
      if (w.quoting[k] != Quoting::None || !(ch == '_' || is_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')))
        return false;
    }
    return true;
  }

  // After "name=(": the items up to ")" (blanks, line breaks and comments between them).
  void array_items(ShellCommand& cmd, int nesting) {
    ArrayLiteral array{cmd.words.size() - 1, {}};
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank_char(c) || c == '\n') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == ')') {
        ++i_;
        break;
      } else if (c == '(') {
        // zsh: a glob's group or qualifiers, which may run code ("a=( *(e:'...':) )").
        ++i_;
        const std::size_t open = i_;
        auto nested = nested_script(nesting);
        keep_word_group(cmd, open);
        if (nested) cmd.substitutions.push_back(*nested);
      } else if (ends_word(c)) {
        ++i_;  // no item: the shell would refuse it
      } else {
        ShellWord item;
        read_word(item, cmd.substitutions, nesting);
        array.items.push_back(std::move(item));
      }
    }
    cmd.arrays.push_back(std::move(array));
  }

  bool digits_then_redirect() const {
    std::size_t j = i_;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    return j < s_.size() && (s_[j] == '<' || s_[j] == '>') && !process_substitution_at(j);
  }

  // "<(" or ">(" at j: a process substitution, which bash reads as part of the word it stands
  // in ("--file=<(cmd)" is one word, "--file=/dev/fd/63").
  [[nodiscard]] bool process_substitution_at(std::size_t j) const {
    return j + 1 < s_.size() && (s_[j] == '<' || s_[j] == '>') && s_[j + 1] == '(';
  }

  // After "(" (or "$(", "<(", ">("): the nested script up to its ")", or nothing when it is
  // nested too deeply (then skipped as text).
  std::optional<std::size_t> nested_script(int nesting) {
    if (nesting + 1 > kMaxShellNesting) {
      out_.too_deep = true;
      skip_balanced();
      return std::nullopt;
    }
    return script(')', nesting + 1);
  }

  // Skips to just past the ")" that closes an already opened "(", minding quotes.
  void skip_balanced() {
    int depth = 1;
    while (i_ < s_.size() && depth > 0) {
      char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '\'') {
        while (i_ < s_.size() && s_[i_] != '\'') ++i_;
        ++i_;
      } else if (c == '"') {
        while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    if (i_ > s_.size()) i_ = s_.size();
  }

  void redirect(ShellCommand& cmd, std::vector<PendingDocument>& pending, std::size_t script_index, int nesting) {
    int fd = -1;
    for (int digits = 0; i_ < s_.size() && is_digit(s_[i_]); ++i_, ++digits)
      fd = digits < 4 ? (fd < 0 ? 0 : fd * 10) + (s_[i_] - '0') : 10000;
    auto take = [&](std::string_view op) {
      if (s_.substr(i_, op.size()) != op) return false;
      i_ += op.size();
      return true;
    };
    std::string op;
    for (std::string_view candidate : {"&>>", "&>", "<<<", "<<-", "<<", "<>", "<&", "<", ">>", ">|", ">&", ">"}) {
      if (take(candidate)) {
        op = candidate;
        break;
      }
    }
    if (op.empty()) {  // a lone "&" before something that is no redirection
      ++i_;
      return;
    }
    while (i_ < s_.size() && is_blank_char(s_[i_])) ++i_;
    Redirect r{op, {}, fd};
    if (i_ + 1 < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && s_[i_ + 1] == '(') {
      // "> >(sh)", "< <(cmd)": a process substitution is the file.
      substitution(r.target, cmd.substitutions, nesting, Quoting::None, 1);
      if (i_ < s_.size() && !ends_word(s_[i_])) read_word(r.target, cmd.substitutions, nesting);
    } else if (i_ < s_.size() && !ends_word(s_[i_])) {
      read_word(r.target, cmd.substitutions, nesting);
    }
    if (op == "<<" || op == "<<-") {
      bool quoted = false;
      for (auto q : r.target.quoting) quoted = quoted || q != Quoting::None;
      pending.push_back({script_index, out_.scripts[script_index].commands.size(), cmd.redirects.size(),
                         r.target.text, op == "<<-", quoted});
    }
    cmd.redirects.push_back(std::move(r));
  }

  // The bodies of the here-documents opened on the line just ended.
  void read_documents(std::vector<PendingDocument>& pending, int nesting) {
    for (const auto& doc : pending) {
      std::string body;
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = end < s_.size() ? end + 1 : end;
        if (doc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == doc.delimiter) break;
        body += line;
        body += '\n';
      }
      ShellWord word;
      std::vector<std::size_t> subs;
      if (doc.quoted) {
        for (char c : body) word.append(c, Quoting::Literal);
      } else {
        Lexer inner(body, out_);
        inner.document_body(word, subs, nesting);
      }
      ShellCommand& cmd = out_.scripts[doc.script].commands[doc.command];
      cmd.redirects[doc.redirect].target = std::move(word);
      cmd.substitutions.insert(cmd.substitutions.end(), subs.begin(), subs.end());
    }
    pending.clear();
  }

  void read_word(ShellWord& w, std::vector<std::size_t>& subs, int nesting) {
    while (i_ < s_.size() && (!ends_word(s_[i_]) || process_substitution_at(i_))) {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (process_substitution_at(i_)) {
        substitution(w, subs, nesting, Quoting::None, 1);
      } else if (c == '\\') {
        if (next == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          w.append(next, Quoting::Literal);
          i_ += 2;
        } else {
          w.append(c, Quoting::Literal);
          ++i_;
        }
      } else if (c == '\'') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\'') w.append(s_[i_++], Quoting::Literal);
        ++i_;
      } else if (c == '"') {
        ++i_;
        double_quoted(w, subs, nesting, true);
      } else if (c == '$' && next == '\'') {
        i_ += 2;
        ansi_c_quoted(w);
      } else if (c == '$' && next == '"') {
        i_ += 2;
        double_quoted(w, subs, nesting, true);
      } else if (c == '$' || c == '`') {
        dollar_or_backtick(w, subs, nesting, Quoting::None);
      } else {
        w.append(c, Quoting::None);
        ++i_;
      }
    }
    if (i_ > s_.size()) i_ = s_.size();
  }

  // Inside "..." (until the closing quotation mark), or a here-document body (to the end).
  void double_quoted(ShellWord& w, std::vector<std::size_t>& subs, int nesting, bool in_quotes) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (in_quotes && c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && next == '\n') {
        i_ += 2;
      } else if (c == '\\' && (next == '$' || next == '`' || next == '\\' || (in_quotes && next == '"'))) {
        w.append(next, Quoting::Literal);
        i_ += 2;
      } else if (c == '$' || c == '`') {
        dollar_or_backtick(w, subs, nesting, Quoting::Double);
      } else {
        w.append(c, Quoting::Double);
        ++i_;
      }
    }
  }

  // At "$" or "`": a substitution, an arithmetic or parameter expansion, or a plain "$".
  void dollar_or_backtick(ShellWord& w, std::vector<std::size_t>& subs, int nesting, Quoting q) {
    const std::size_t start = i_;
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (s_[i_] == '`') {
      backtick(w, subs, nesting, q);
    } else if (next == '(' && i_ + 2 < s_.size() && s_[i_ + 2] == '(') {
      i_ += 3;
      skip_reading_scripts('(', ')', 2, subs, nesting);
      append_raw(w, start, q);
    } else if (next == '(') {
      substitution(w, subs, nesting, q, 1);
    } else if (next == '{') {
      i_ += 2;
      skip_reading_scripts('{', '}', 1, subs, nesting);
      append_raw(w, start, q);
    } else {
      w.append('$', q);
      ++i_;
    }
  }

  // Up to the end of an expansion kept as text ("${...}", "$((...))"), with the scripts of the
  // substitutions in it read (the word keeps them as text), so that what they run is judged.
  void skip_reading_scripts(char open, char close, int depth, std::vector<std::size_t>& subs, int nesting) {
    while (i_ < s_.size() && depth > 0) {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '$' && next == '(' && !(i_ + 2 < s_.size() && s_[i_ + 2] == '(')) {
        i_ += 2;
        if (auto nested = nested_script(nesting)) subs.push_back(*nested);
        continue;
      }
      if (c == '`') {
        ShellWord ignored;
        backtick(ignored, subs, nesting, Quoting::None);
        continue;
      }
      if (c == open) ++depth;
      if (c == close) --depth;
      ++i_;
    }
    if (i_ > s_.size()) i_ = s_.size();
  }

  // At "$(", "<(" or ">(": the nested script. The word holds only its opening and a mark in
  // its place (the script is read on its own), or the whole text when it was too deep to read.
  void substitution(ShellWord& w, std::vector<std::size_t>& subs, int nesting, Quoting q, std::size_t opener) {
    const std::size_t start = i_;
    i_ += opener + 1;
    if (auto nested = nested_script(nesting)) {
      subs.push_back(*nested);
      w.scripts.push_back({*nested, s_[start] == '$' ? '$' : s_[start]});
      append_mark(w, start, opener, q);
    } else {
      append_raw(w, start, q);
    }
  }

  void backtick(ShellWord& w, std::vector<std::size_t>& subs, int nesting, Quoting q) {
    const std::size_t start = i_++;
    std::string inner;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        char e = s_[i_ + 1];
        if (e != '`' && e != '$' && e != '\\') inner += '\\';
        inner += e;
        i_ += 2;
      } else {
        inner += s_[i_++];
      }
    }
    if (i_ < s_.size()) ++i_;
    if (nesting + 1 > kMaxShellNesting) {
      out_.too_deep = true;
      append_raw(w, start, q);
    } else {
      Lexer lexer(inner, out_);
      subs.push_back(lexer.script('\0', nesting + 1));
      w.scripts.push_back({subs.back(), '$'});
      append_mark(w, start, 0, q);
    }
  }

  // "$(…)", "<(…)", ">(…)" or "`…`": where a substitution stands in a word. Copying its
  // text into every enclosing word would make deep nesting quadratic.
  void append_mark(ShellWord& w, std::size_t start, std::size_t opener, Quoting q) {
    const bool backtick = s_[start] == '`';
    for (std::size_t k = start; k <= start + opener; ++k) w.append(s_[k], q);
    for (char c : std::string_view(backtick ? "\u2026`" : "\u2026)")) w.append(c, q);
  }

  void append_raw(ShellWord& w, std::size_t start, Quoting q) {
    for (std::size_t k = start; k < i_ && k < s_.size(); ++k) w.append(s_[k], q);
  }

  // After "$'": the ANSI-C quoted text with its escapes decoded.
  void ansi_c_quoted(ShellWord& w) {
    std::string text;
    i_ = decode_ansi_c(s_, i_, true, text);
    for (char c : text) w.append(c, Quoting::Literal);
    if (i_ < s_.size()) ++i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  ShellReading& out_;
  bool unclosed_expression_ = false;  // a regular expression's parentheses ran to the end
  bool bash_forms_;  // see read_shell
};

const char* joint_text(Joint joint) {
  switch (joint) {
    case Joint::Sequence: return " ; ";
    case Joint::And: return " && ";
    case Joint::Or: return " || ";
    case Joint::Pipe: return " | ";
    case Joint::Background: return " & ";
  }
  return " ; ";
}

}  // namespace

QuotingMarks& QuotingMarks::operator=(const QuotingMarks& other) {
  if (this == &other) return *this;
  release();
  size_ = other.size_;
  if (other.on_heap()) {
    capacity_ = other.capacity_;
    storage_.heap = new Quoting[capacity_];
    std::copy(other.begin(), other.end(), storage_.heap);
  } else {
    storage_ = other.storage_;
  }
  return *this;
}

QuotingMarks& QuotingMarks::operator=(QuotingMarks&& other) noexcept {
  if (this == &other) return *this;
  release();
  size_ = other.size_;
  capacity_ = other.capacity_;
  storage_ = other.storage_;
  other.size_ = 0;
  other.capacity_ = kLocal;
  return *this;
}

void QuotingMarks::release() {
  if (on_heap()) delete[] storage_.heap;
  size_ = 0;
  capacity_ = kLocal;
}

void QuotingMarks::push_back(Quoting q) {
  if (size_ == capacity_) {
    const std::uint32_t capacity = capacity_ * 2;
    auto* grown = new Quoting[capacity];
    std::copy(begin(), end(), grown);
    const std::uint32_t size = size_;
    release();
    storage_.heap = grown;
    capacity_ = capacity;
    size_ = size;
  }
  (on_heap() ? storage_.heap : storage_.local)[size_++] = q;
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

bool begins_conditional(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (!plain_written(w)) return false;
    if (w.text == "[[") return true;
    if (!is_reserved_word(w.text)) return false;
  }
  return false;
}

ShellReading read_shell(std::string_view text, int nesting, bool bash_forms) {
  ShellReading reading;
  Lexer lexer(text, reading, bash_forms);
  (void)lexer.script('\0', nesting);
  return reading;
}

ShellWord read_shell_word(std::string_view text, ShellReading& reading) {
  ShellWord word;
  std::vector<std::size_t> subs;
  Lexer lexer(text, reading);
  lexer.whole_word(word, subs);
  return word;
}

namespace {

// A number of a brace sequence: optional sign, digits; its width when zero-padded.
std::optional<long long> sequence_number(std::string_view t, std::size_t& width) {
  std::size_t k = t.starts_with('-') || t.starts_with('+') ? 1 : 0;
  if (k >= t.size() || t.size() > 18) return std::nullopt;
  long long v = 0;
  for (std::size_t m = k; m < t.size(); ++m) {
    if (!is_digit(t[m])) return std::nullopt;
    v = v * 10 + (t[m] - '0');
  }
  width = t.size() - k > 1 && t[k] == '0' ? t.size() : 0;
  return t[0] == '-' ? -v : v;
}

struct Sequence {
  long long from, to, step;
  bool letters;
  std::size_t width;  // zero-padded to this many characters
};

std::optional<Sequence> parse_sequence(std::string_view content) {
  auto dots = content.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view a = content.substr(0, dots), rest = content.substr(dots + 2), b = rest, step_text;
  if (auto more = rest.find(".."); more != std::string_view::npos) {
    b = rest.substr(0, more);
    step_text = rest.substr(more + 2);
  }
  Sequence q{0, 0, 1, false, 0};
  if (!step_text.empty()) {
    std::size_t ignored = 0;
    auto step = sequence_number(step_text, ignored);
    if (!step) return std::nullopt;
    q.step = *step == 0 ? 1 : (*step < 0 ? -*step : *step);
  }
  auto is_letter = [](std::string_view t) {
    return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  };
  if (is_letter(a) && is_letter(b)) {
    q.letters = true;
    q.from = a[0];
    q.to = b[0];
    return q;
  }
  std::size_t wa = 0, wb = 0;
  auto x = sequence_number(a, wa), y = sequence_number(b, wb);
  if (!x || !y) return std::nullopt;
  q.from = *x;
  q.to = *y;
  q.width = std::max(wa, wb);
  return q;
}

std::size_t sequence_length(const Sequence& q) {
  const unsigned long long span = q.from <= q.to ? static_cast<unsigned long long>(q.to - q.from)
                                                 : static_cast<unsigned long long>(q.from - q.to);
  return static_cast<std::size_t>(std::min<unsigned long long>(span / static_cast<unsigned long long>(q.step) + 1,
                                                               ~std::size_t{0} >> 1));
}

std::string sequence_item(const Sequence& q, std::size_t k) {
  const long long step = static_cast<long long>(k) * q.step;
  const long long v = q.from <= q.to ? q.from + step : q.from - step;
  if (q.letters) return std::string(1, static_cast<char>(v));
  std::string digits = std::to_string(v < 0 ? -v : v);
  const std::size_t sign = v < 0 ? 1 : 0;
  if (digits.size() + sign < q.width) digits.insert(0, q.width - digits.size() - sign, '0');
  return (v < 0 ? "-" : "") + digits;
}

// The unquoted text of w between from and to, or nothing when some of it is quoted.
std::optional<std::string_view> active_text(const ShellWord& w, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k)
    if (!w.active(k)) return std::nullopt;
  return std::string_view(w.text).substr(from, to - from);
}

}  // namespace

std::optional<std::vector<std::string>> brace_sequence(std::string_view content, std::size_t max_items) {
  auto q = parse_sequence(content);
  if (!q) return std::nullopt;
  const std::size_t n = sequence_length(*q);
  if (n > max_items) return std::vector<std::string>{};
  std::vector<std::string> items;
  for (std::size_t k = 0; k < n; ++k) items.push_back(sequence_item(*q, k));
  return items;
}

std::optional<std::size_t> brace_sequence_length(std::string_view content) {
  auto q = parse_sequence(content);
  if (!q) return std::nullopt;
  return sequence_length(*q);
}

std::vector<ShellWord> brace_expansion(const ShellWord& word, std::size_t max_words) {
  // The first "{...}" to close that has a comma at its own level, or is a sequence ("{a..e}"),
  // all unquoted: its start, commas and end (one pass: a stack of the braces still open).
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
        if (marks.size() < 2) {  // "{x}" and "${x}" stay as written, unless a sequence
          if (marks.front() == std::string::npos) continue;
          auto content = active_text(w, marks.front() + 1, i);
          if (!content || !brace_sequence_length(*content)) continue;
        }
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
    std::vector<std::pair<std::size_t, std::size_t>> alternatives;  // of each brace still open; 0 for "${"
    std::size_t words = 1;
    for (std::size_t i = 0; i < word.text.size(); ++i) {
      if (!word.active(i)) continue;
      const char c = word.text[i];
      if (c == '{') {
        alternatives.push_back({i, i > 0 && word.text[i - 1] == '$' ? 0 : 1});
      } else if (c == ',' && !alternatives.empty() && alternatives.back().second != 0) {
        ++alternatives.back().second;
      } else if (c == '}' && !alternatives.empty()) {
        std::size_t n = alternatives.back().second;
        if (n == 1)
          if (auto content = active_text(word, alternatives.back().first + 1, i))
            if (auto length = brace_sequence_length(*content)) n = *length;
        if (n > max_words) return {};
        words *= std::max<std::size_t>(n, 1);
        alternatives.pop_back();
        if (words > max_words) return {};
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
    } else if (marks.size() == 2) {  // a sequence
      auto items = brace_sequence(std::string_view(w.text).substr(marks[0] + 1, marks[1] - marks[0] - 1), max_words);
      if (!items || items->empty()) return {};
      for (const std::string& item : *items) {
        ShellWord alternative;
        slice(w, 0, marks.front(), alternative);
        for (char c : item) alternative.append(c, Quoting::None);
        slice(w, marks.back() + 1, w.text.size(), alternative);
        todo.push_back(std::move(alternative));
      }
    } else {
      for (std::size_t k = 0; k + 1 < marks.size(); ++k) {
        ShellWord alternative;
        slice(w, 0, marks.front(), alternative);
        slice(w, marks[k] + 1, marks[k + 1], alternative);
        slice(w, marks.back() + 1, w.text.size(), alternative);
        todo.push_back(std::move(alternative));
      }
    }
    if (done.size() + todo.size() > max_words) return {};
  }
  return done;
}

std::string reading_text(const ShellReading& reading) {
  std::string out;
  for (const auto& script : reading.scripts) {
    for (const auto& cmd : script.commands) {
      bool first = true;
      for (const auto& word : cmd.words) {
        if (!first) out += ' ';
        out += word.text;
        first = false;
      }
      for (const auto& array : cmd.arrays) {
        out += " (";
        for (const auto& item : array.items) {
          out += ' ';
          out += item.text;
        }
        out += " )";
      }
      for (const auto& r : cmd.redirects) {
        out += ' ';
        out += r.op;
        out += ' ';
        out += r.target.text;
      }
      out += joint_text(cmd.joint);
    }
    out += '\n';
  }
  return out;
}

std::string ansi_c_decoded(std::string_view text) {
  std::string out;
  (void)decode_ansi_c(text, 0, false, out);
  return out;
}

}  // namespace orv::computer::safety
