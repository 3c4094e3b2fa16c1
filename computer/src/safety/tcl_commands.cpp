#include "safety/tcl_commands.h"

#include <algorithm>
#include <unordered_map>

#include "safety/shell_values.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

// How deep scripts inside scripts are read, and how many bytes of scripts the reading reads in
// all (a script read again at each depth could otherwise cost its size times its depth).
constexpr int kMaxDepth = 16;
constexpr std::size_t kReadFactor = 8;

// Marks the name of an environment variable ($env(HOME)) in a word's text on both sides.
constexpr char kEnvironment = '\x03';

// The text with each environment variable written as the shell's ("${HOME}"); inside single
// quotes when quoted, so that it stands outside them.
std::string with_environment(std::string_view text, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kEnvironment) {
      out += text[i];
      continue;
    }
    const std::size_t close = text.find(kEnvironment, i + 1);
    if (close == std::string_view::npos) break;
    out += quoted ? "'\"${" : "\"${";
    out += text.substr(i + 1, close - i - 1);
    out += quoted ? "}\"'" : "}\"";
    i = close;
  }
  return out;
}

struct TclWord {
  std::string text;  // substituted: kUnknown where it can't be told
  bool braced = false;
};

class TclReader {
 public:
  explicit TclReader(std::size_t budget) : budget_(budget) {}

  void read_script(std::string_view s, int depth) {
    if (depth > kMaxDepth || s.size() > budget_) {
      out.unread = true;
      return;
    }
    budget_ -= s.size();
    std::size_t i = 0;
    while (i < s.size()) {
      // Between commands: blanks, line ends, ";" and comments.
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == ';')) ++i;
      if (i >= s.size()) break;
      if (s[i] == '#') {
        while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
        continue;
      }
      std::vector<TclWord> words;
      while (i < s.size() && s[i] != '\n' && s[i] != ';') {
        if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
          ++i;
          continue;
        }
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
          i += 2;
          continue;
        }
        words.push_back(read_word(s, i, depth));
      }
      run_command(words, depth);
    }
  }

  TclRuns out;

 private:
  // Where the bracket opened at s[open_at] closes (s.size() when it doesn't), nested brackets and
  // backslashed characters passed over.
  static std::size_t matching_close(std::string_view s, std::size_t open_at, char open, char close) {
    int level = 0;
    for (std::size_t i = open_at; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] == open) ++level;
      if (s[i] == close && --level == 0) return i;
    }
    return s.size();
  }

  // One word at s[i]: braced, quoted or bare, substituted as Tcl does.
  TclWord read_word(std::string_view s, std::size_t& i, int depth) {
    TclWord w;
    if (s.substr(i).starts_with("{*}")) i += 3;  // expanded into words: read as one
    if (i < s.size() && s[i] == '{') {
      const std::size_t start = i + 1;
      i = matching_close(s, i, '{', '}');
      w.text = std::string(s.substr(start, i - start));
      w.braced = true;
      if (i < s.size()) ++i;
      // A braced word may be a script: a body of if, proc, foreach, after, expect's actions.
      read_script(w.text, depth + 1);
      return w;
    }
    const bool quoted = i < s.size() && s[i] == '"';
    if (quoted) ++i;
    while (i < s.size()) {
      const char c = s[i];
      if (quoted ? c == '"' : (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';')) break;
      if (c == '\\' && i + 1 < s.size()) {
        const char e = s[i + 1];
        w.text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        i += 2;
        continue;
      }
      if (c == '[') {
        // A command's result: read as a script, its value can't be told.
        const std::size_t start = i + 1;
        i = matching_close(s, i, '[', ']');
        read_script(s.substr(start, i - start), depth + 1);
        if (i < s.size()) ++i;
        w.text += kUnknown;
        continue;
      }
      if (c == '$' && i + 1 < s.size() && (s[i + 1] == '{' || is_identifier_char(s[i + 1]) || s[i + 1] == ':')) {
        std::string name;
        ++i;
        if (s[i] == '{') {
          const std::size_t close = s.find('}', i);
          name = std::string(s.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
          i = close == std::string_view::npos ? s.size() : close + 1;
        } else {
          while (i < s.size() && (is_identifier_char(s[i]) || s[i] == ':')) name += s[i++];
          if (i < s.size() && s[i] == '(') {  // an array's item
            const std::size_t close = s.find(')', i);
            const std::string_view index =
                s.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
            i = close == std::string_view::npos ? s.size() : close + 1;
            // The environment's variable: the shell's of the same name.
            if (name == "env" && !index.empty() && is_identifier_start(index.front()) &&
                std::all_of(index.begin(), index.end(), is_identifier_char)) {
              w.text += kEnvironment;
              w.text += index;
              w.text += kEnvironment;
              continue;
            }
            name.clear();
          }
        }
        auto it = variables_.find(name);
        if (it != variables_.end()) {
          w.text += it->second;
        } else {
          w.text += kUnknown;
        }
        continue;
      }
      w.text += c;
      ++i;
    }
    if (quoted && i < s.size()) ++i;
    return w;
  }

  // A word written back for the shell: in single quotes, the parts that can't be told as they are.
  static std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else if (c == kUnknown) {
        out += '\'';
        out += kUnknown;
        out += '\'';
      } else {
        out += c;
      }
    }
    return with_environment(out + "'", true);
  }

  // A program and its words, as exec and spawn start it; exec's pipes and redirections stand as
  // the shell's.
  void run_program(const std::vector<TclWord>& words, std::size_t from, bool pipes) {
    if (from >= words.size()) return;
    std::string script;
    for (std::size_t k = from; k < words.size(); ++k) {
      if (k > from) script += ' ';
      const std::string& t = words[k].text;
      if (pipes && one_of(t, {"|", "|&", "<", ">", ">>", "2>", "2>>", ">&", ">>&", "&"})) {
        script += t == "|&" ? "2>&1 |" : t == ">&" ? "&>" : t == ">>&" ? "&>>" : t;
      } else {
        script += shell_quoted(t);
      }
    }
    out.scripts.push_back(std::move(script));
  }

  void run_command(const std::vector<TclWord>& words, int depth) {
    if (words.empty()) return;
    const std::string& name = words[0].text;
    if (name == "set" && words.size() == 3) {
      if (words[2].text.find(kUnknown) == std::string::npos) {
        variables_[words[1].text] = words[2].text;
      } else {
        variables_.erase(words[1].text);
      }
      return;
    }
    if (name == "system") {
      // Its words joined, run by sh -c.
      std::string script;
      for (std::size_t k = 1; k < words.size(); ++k) {
        if (k > 1) script += ' ';
        script += words[k].text;
      }
      out.scripts.push_back(with_environment(script, false));
      return;
    }
    if (name == "exec") {
      std::size_t k = 1;
      while (k < words.size() && words[k].text.starts_with('-')) {
        if (words[k].text == "--") {
          ++k;
          break;
        }
        ++k;
      }
      run_program(words, k, true);
      return;
    }
    if (name == "spawn") {
      std::size_t k = 1;
      while (k < words.size() && words[k].text.starts_with('-')) {
        const std::string& t = words[k].text;
        k += one_of(t, {"-open", "-leaveopen", "-ignore"}) ? 2 : 1;
        if (t == "-open" || t == "-leaveopen") return;  // a file already open, no program
      }
      run_program(words, k, false);
      return;
    }
    if (name == "open" && words.size() > 1 && words[1].text.starts_with('|')) {
      // A pipeline: the rest of the word is a list of the program and its words.
      std::vector<TclWord> list;
      const std::string rest = words[1].text.substr(1);
      std::size_t i = 0;
      while (i < rest.size()) {
        if (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n') {
          ++i;
          continue;
        }
        list.push_back(read_word(rest, i, depth + 1));
      }
      run_program(list, 0, true);
      return;
    }
    if (one_of(name, {"eval", "uplevel", "interp"}) || name.find(kUnknown) != std::string::npos) {
      // Words joined and read again as a script; a command whose name can't be told may be any.
      std::string text;
      for (std::size_t k = 1; k < words.size(); ++k) {
        if (k > 1) text += ' ';
        text += words[k].text;
      }
      if (name.find(kUnknown) != std::string::npos || text.find(kUnknown) != std::string::npos)
        out.unknown_script = true;
      read_script(text, depth + 1);
    }
  }

  std::size_t budget_;
  std::unordered_map<std::string, std::string> variables_;
};

}  // namespace

TclRuns tcl_runs(std::string_view text) {
  TclReader reader(std::max<std::size_t>(text.size() * kReadFactor, kMinValueLength));
  reader.read_script(text, 0);
  return std::move(reader.out);
}

}  // namespace orv::computer::safety
