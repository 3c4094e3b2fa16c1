#include "safety/interpreter_code.h"

#include <algorithm>
#include <initializer_list>

#include "common/pcre_regex.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

// Whether code holds any of the names as a whole identifier.
bool has_identifier(std::string_view code, std::initializer_list<std::string_view> names) {
  std::size_t i = 0;
  while (i < code.size()) {
    if (!is_identifier_char(code[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < code.size() && is_identifier_char(code[i])) ++i;
    if (one_of(code.substr(start, i - start), names)) return true;
  }
  return false;
}

// Ruby's %x with any delimiter (%x(...), %x{...}, %x|...|).
bool has_ruby_command_literal(std::string_view code) {
  for (auto at = code.find("%x"); at != std::string_view::npos; at = code.find("%x", at + 1)) {
    if (at + 2 >= code.size()) return false;
    const char d = code[at + 2];
    if (!is_identifier_char(d) && d != ' ' && d != '\t' && d != '\n') return true;
  }
  return false;
}

// The closing delimiter of an opening one: brackets pair, any other closes itself.
char closing_of(char open) {
  switch (open) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return open;
  }
}

// The body of a literal opened by the delimiter at code[i] (brackets nest, a backslash escapes
// the next character); its end is one past the closing delimiter. Nothing when it doesn't close.
std::optional<std::string_view> delimited_at(std::string_view code, std::size_t i, std::size_t& end,
                                             std::size_t& work) {
  const char open = code[i];
  // What a literal that never closes costs is the rest of the code: counted, so that many of
  // them can't cost its square.
  struct Count {
    std::size_t& work;
    std::size_t from, at = 0;
    ~Count() { work += at - from; }
  } count{work, i, i};
  const char close = closing_of(open);
  int depth = 0;
  for (std::size_t k = i + 1; k < code.size(); ++k) {
    count.at = k;
    const char c = code[k];
    if (c == '\\') {
      ++k;
      continue;
    }
    if (c == close && depth == 0) {
      end = k + 1;
      return code.substr(i + 1, k - i - 1);
    }
    if (open != close) {
      if (c == open) ++depth;
      if (c == close) --depth;
    }
  }
  return std::nullopt;
}

// Calls that start a process: Python's subprocess and os, Node's child_process, Perl's and
// Ruby's system, exec, backquotes and their kin.
bool starts_processes(std::string_view code) {
  if (has_identifier(code, {"Popen", "system", "popen", "spawn", "spawnSync", "exec", "execSync", "execFile",
                            "execFileSync", "fork", "forkpty", "execv", "execve", "execvp", "execvpe", "execl",
                            "execlp", "execle", "spawnv", "spawnve", "spawnl", "spawnle", "spawnlp", "spawnvp",
                            "posix_spawn", "posix_spawnp", "check_call", "check_output", "getoutput",
                            "getstatusoutput", "create_subprocess_exec", "create_subprocess_shell", "qx",
                            "capture2", "capture3", "popen3", "shell_exec", "passthru", "proc_open", "readpipe"}))
    return true;
  if (has_identifier(code, {"subprocess"}) && has_identifier(code, {"run", "call"})) return true;
  return code.find('`') != std::string_view::npos || has_ruby_command_literal(code);
}

// A loop that never ends by itself: while True, while 1, while(true), for(;;), loop do/{},
// until false, setInterval, itertools.count, redo.
const Regex& endless_loop() {
  // Never destroyed: a thread still running at exit may use it.
  static const Regex* pattern = new Regex(
      R"((?i)\bwhile\s*+\(?\s*+(?:true|1|!\s*+0|!\s*+false|not\s++false|:)\s*+\)?(?!\s*+(?:[<>=!]|and\b|or\b|&&|\|\||[-+*/%.]))|\bfor\s*+\([^;()]*+;\s*+;|\bloop\s*+(?:\{|do\b)|\buntil\s*+\(?\s*+(?:false|0)\s*+\)?(?!\s*+(?:[<>=!]|and\b|or\b|&&|\|\||[-+*/%.]))|\bsetInterval\s*+\(|\bitertools\s*+\.\s*+(?:count|cycle|repeat)\b|\bredo\b)",
      "endless loop pattern");
  return *pattern;
}

// Reads what is given on its input.
bool reads_input(std::string_view code) {
  for (std::string_view mark : {"<STDIN>", "<>", "$_", "$<", "sys.stdin", "STDIN", "$stdin", "ARGF", "process.stdin",
                                "/dev/stdin", "readFileSync(0", "readline", "gets", "input("})
    if (code.find(mark) != std::string_view::npos) return true;
  return false;
}

// At code[i], a quotation mark: the literal up to its end with the escapes that only lay text
// out read (\n, \t, \\, \', \"); nothing when it holds another escape or an interpolation.
std::optional<std::string> literal_at(std::string_view code, std::size_t& i) {
  const char quote = code[i];
  std::string out;
  for (std::size_t k = i + 1; k < code.size(); ++k) {
    const char c = code[k];
    if (c == quote) {
      i = k + 1;
      return out;
    }
    if (c == '\\') {
      if (k + 1 >= code.size()) return std::nullopt;
      const char e = code[++k];
      if (e == 'n') {
        out += '\n';
      } else if (e == 't') {
        out += '\t';
      } else if (e == '\\' || e == '\'' || e == '"') {
        out += e;
      } else {
        return std::nullopt;
      }
      continue;
    }
    // Interpolation ($x, #{x}, ${x}) in text the language fills in.
    if (quote == '"' && (c == '$' || c == '@' || (c == '#' && k + 1 < code.size() && code[k + 1] == '{')))
      return std::nullopt;
    if (quote == '`') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

void skip_blanks(std::string_view code, std::size_t& i) {
  while (i < code.size() && (code[i] == ' ' || code[i] == '\t')) ++i;
}

// At code[i], past a quoted literal: the next quoted literal joined to it by concatenation
// ("a" + "b", "a" . "b", or "a" "b" side by side, across blanks and line breaks), with its
// string prefix (r"", b'', u''); its opening quotation mark's place, or nothing.
std::optional<std::size_t> joined_literal_at(std::string_view code, std::size_t i) {
  auto blanks = [&] {
    while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || code[i] == '\n' || code[i] == '\r' ||
                               (code[i] == '\\' && i + 1 < code.size() && code[i + 1] == '\n')))
      ++i;
  };
  blanks();
  if (i < code.size() && (code[i] == '+' || code[i] == '.')) {
    ++i;
    blanks();
  }
  std::size_t prefix = 0;
  while (prefix < 2 && i + prefix < code.size() && std::string_view("rRbBuU").find(code[i + prefix]) != std::string_view::npos)
    ++prefix;
  if (i + prefix < code.size() && (code[i + prefix] == '\'' || code[i + prefix] == '"')) return i + prefix;
  return std::nullopt;
}

// The code's string literals (code_string_literals), and in joined each text that literals
// joined by concatenation make.
void read_literals(std::string_view code, std::vector<std::string_view>& out, std::vector<std::string>* joined) {
  std::size_t i = 0;
  // How much the forms of their own have read; past a few times the code's size, the rest is
  // read for its quotes only.
  std::size_t work = 0;
  const std::size_t allowance = code.size() * 8 + 4096;
  // The last character before i that is no blank: whether a "%" there is an operator.
  char before = '\0';
  while (i < code.size()) {
    const char c = code[i];
    std::size_t end = 0;
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t k = i + 1;
      while (k < code.size() && code[k] != c) k += code[k] == '\\' ? 2 : 1;
      if (k >= code.size()) break;
      out.push_back(code.substr(i + 1, k - i - 1));
      i = k + 1;
      before = c;
      if (c == '`') continue;
      // Literals joined into one text ("rm -r" + "f ~"): each is read alone as well.
      std::string text(out.back());
      std::size_t parts = 1;
      while (auto next = joined_literal_at(code, i)) {
        const char q = code[*next];
        std::size_t m = *next + 1;
        while (m < code.size() && code[m] != q) m += code[m] == '\\' ? 2 : 1;
        if (m >= code.size()) break;
        out.push_back(code.substr(*next + 1, m - *next - 1));
        text += out.back();
        ++parts;
        i = m + 1;
      }
      if (parts > 1 && joined != nullptr) joined->push_back(std::move(text));
      continue;
    }
    if (is_identifier_start(c) && !(i > 0 && one_of(std::string_view(&code[i - 1], 1), {"$", "@", "&", ">", "-"}))) {
      std::size_t k = i;
      while (k < code.size() && is_identifier_char(code[k])) ++k;
      const std::string_view name = code.substr(i, k - i);
      if (one_of(name, {"q", "qq", "qx", "qw"})) {
        // Perl: the operator, blanks, then any delimiter but "#" after a blank, "=" of "=>" and
        // what ends an expression.
        std::size_t d = k;
        while (d < code.size() && (code[d] == ' ' || code[d] == '\t' || code[d] == '\n')) ++d;
        if (d < code.size() && !is_identifier_char(code[d]) && !one_of(std::string_view(&code[d], 1), {",", ";", ")", " ", "\t", "\n"}) &&
            !(code[d] == '#' && d > k) &&
            // An assignment or comparison to a variable of that name in another language (q = 1, q == 2).
            !(code[d] == '=' && (d + 1 >= code.size() || one_of(std::string_view(&code[d + 1], 1), {">", "=", " ", "\t"})))) {
          if (auto body = work < allowance ? delimited_at(code, d, end, work) : std::nullopt) {
            out.push_back(*body);
            i = end;
            before = ')';
            continue;
          }
        }
      }
      i = k;
      before = 'a';
      continue;
    }
    if (c == '%' && i + 1 < code.size()) {
      // Ruby: %x, %q, %Q, %w, %W, %i, %I with any delimiter; a bare % with a bracket where no
      // value stands before it (there it is the remainder).
      std::size_t d = i + 1;
      const bool letter = std::string_view("xqQwWiI").find(code[d]) != std::string_view::npos;
      if (letter) ++d;
      const bool opens = d < code.size() && (letter ? !is_identifier_char(code[d]) && code[d] != ' ' && code[d] != '\t' &&
                                                         code[d] != '\n' && code[d] != '='
                                                   : std::string_view("([{<").find(code[d]) != std::string_view::npos &&
                                                         !is_identifier_char(before) && before != ')' && before != ']');
      if (opens && work < allowance)
        if (auto body = delimited_at(code, d, end, work)) {
          out.push_back(*body);
          i = end;
          before = ')';
          continue;
        }
    }
    if (c == '[' && i + 1 < code.size() && (code[i + 1] == '[' || code[i + 1] == '=') && work < allowance) {
      // Lua: [[...]] and [==[...]==].
      std::size_t k = i + 1;
      while (k < code.size() && code[k] == '=') ++k;
      if (k < code.size() && code[k] == '[') {
        const std::string close = "]" + std::string(k - i - 1, '=') + "]";
        const std::size_t stop = code.find(close, k + 1);
        work += (stop == std::string_view::npos ? code.size() : stop) - k;
        if (stop != std::string_view::npos) {
          out.push_back(code.substr(k + 1, stop - k - 1));
          i = stop + close.size();
          before = ')';
          continue;
        }
      }
    }
    if (c == '<' && code.substr(i).starts_with("<<") && work < allowance) {
      // A here-document: its body, the lines after this one up to the line that is its tag.
      std::size_t k = i + 2;
      if (k < code.size() && code[k] == '<') ++k;
      if (k < code.size() && (code[k] == '~' || code[k] == '-')) ++k;
      const char quote = k < code.size() && (code[k] == '"' || code[k] == '\'' || code[k] == '`') ? code[k] : '\0';
      if (quote != '\0') ++k;
      std::size_t tag_end = k;
      while (tag_end < code.size() && is_identifier_char(code[tag_end])) ++tag_end;
      const std::string_view tag = code.substr(k, tag_end - k);
      const std::size_t line = code.find('\n', tag_end);
      if (!tag.empty() && is_identifier_start(tag.front()) && line != std::string_view::npos) {
        std::size_t at = line + 1;
        while (at <= code.size()) {
          std::size_t eol = code.find('\n', at);
          if (eol == std::string_view::npos) eol = code.size();
          std::string_view text = code.substr(at, eol - at);
          while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
          if (text.ends_with(';')) text.remove_suffix(1);
          if (text == tag) {
            out.push_back(code.substr(line + 1, at - line - 1));
            break;
          }
          at = eol + 1;
        }
        work += std::min(at, code.size()) - line;
      }
    }
    if (c != ' ' && c != '\t' && c != '\n') before = c;
    ++i;
  }
}

}  // namespace

std::vector<std::string_view> code_string_literals(std::string_view code) {
  std::vector<std::string_view> out;
  read_literals(code, out, nullptr);
  return out;
}

std::vector<std::string> code_joined_literals(std::string_view code) {
  std::vector<std::string_view> literals;
  std::vector<std::string> out;
  read_literals(code, literals, &out);
  return out;
}

bool code_spawns_without_end(std::string_view code) {
  // Forks inside any loop.
  if (has_identifier(code, {"fork", "forkpty"}) &&
      has_identifier(code, {"while", "for", "until", "loop", "times", "each", "repeat", "setInterval", "do"}))
    return true;
  return starts_processes(code) && endless_loop().search(code) != MatchResult::NoMatch;
}

bool code_runs_unread_text(std::string_view code) {
  const bool runs = has_identifier(code, {"exec", "eval", "system", "popen", "spawn", "execSync", "spawnSync",
                                          "execFile", "execFileSync", "Function", "compile", "instance_eval",
                                          "class_eval", "module_eval", "qx", "Popen", "subprocess", "check_output",
                                          "getoutput", "getstatusoutput", "execv", "execve", "execvp", "runInThisContext",
                                          "runInNewContext", "IO"}) ||
                    code.find('`') != std::string_view::npos;
  if (!runs) return false;
  return has_identifier(code, {"b64decode", "decodebytes", "a85decode", "b85decode", "b32decode", "b16decode",
                               "unhexlify", "fromhex", "decompress", "decode_base64", "decode_base64url",
                               "decode64", "strict_decode64", "urlsafe_decode64", "unpack", "pack", "chr", "fromCharCode", "atob", "base64",
                               "urlopen", "urllib", "urlretrieve", "requests", "httpx", "http", "https", "fetch",
                               "socket", "LWP", "HTTP", "open_uri", "URI", "rot13", "codecs", "zlib", "gzip",
                               "bz2", "lzma", "marshal", "pickle", "Net", "Buffer"}) ||
         code.find("[::-1]") != std::string_view::npos || code.find("open-uri") != std::string_view::npos;
}

bool code_runs_its_input(std::string_view code, bool awk) {
  if (awk) {
    // system() given anything but one literal, or what it prints piped into a command.
    static const Regex* pattern = new Regex(R"(\bsystem\s*+\((?!\s*+"[^"\\]*+"\s*+\))|\|\s*+(?:"|[a-zA-Z_]))",
                                            "awk command pattern");  // never destroyed
    return pattern->search(code) != MatchResult::NoMatch;
  }
  return reads_input(code) && (starts_processes(code) || has_identifier(code, {"eval", "Function", "instance_eval"}));
}

std::optional<std::string> code_prints_only(std::string_view code) {
  std::string printed;
  std::size_t i = 0;
  bool any = false;
  int ambiguous = 0;
  while (i < code.size()) {
    // Between statements.
    while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || code[i] == '\n' || code[i] == ';')) ++i;
    if (i >= code.size()) break;
    std::size_t start = i;
    while (i < code.size() && (is_identifier_char(code[i]) || code[i] == '.' || code[i] == '$')) ++i;
    const std::string_view name = code.substr(start, i - start);
    if (name == "import" || name == "use" || name == "from" || name == "require") {
      // An import: up to the end of the statement, names only.
      while (i < code.size() && code[i] != ';' && code[i] != '\n') {
        if (code[i] == '(' || code[i] == '\'' || code[i] == '"' || code[i] == '`') return std::nullopt;
        ++i;
      }
      continue;
    }
    // Whether it adds a line break depends on the language for print and echo: only one of
    // them is read (a single line either way).
    const bool either = one_of(name, {"print", "echo"});
    const bool line = one_of(name, {"puts", "say", "console.log", "$stdout.puts", "STDOUT.puts"});
    const bool raw = one_of(name, {"sys.stdout.write", "process.stdout.write", "$stdout.print", "STDOUT.print",
                                   "$stdout.write"});
    if (!either && !line && !raw) return std::nullopt;
    if (either && ambiguous++ > 0) return std::nullopt;
    skip_blanks(code, i);
    const bool parenthesis = i < code.size() && code[i] == '(';
    if (parenthesis) ++i;
    skip_blanks(code, i);
    if (i >= code.size() || (code[i] != '"' && code[i] != '\'')) return std::nullopt;
    auto text = literal_at(code, i);
    if (!text) return std::nullopt;
    skip_blanks(code, i);
    if (parenthesis) {
      if (i >= code.size() || code[i] != ')') return std::nullopt;
      ++i;
    }
    skip_blanks(code, i);
    if (i < code.size() && code[i] != ';' && code[i] != '\n') return std::nullopt;
    printed += *text;
    if (!raw) printed += '\n';
    any = true;
  }
  if (!any) return std::nullopt;
  return printed;
}

}  // namespace orv::computer::safety
