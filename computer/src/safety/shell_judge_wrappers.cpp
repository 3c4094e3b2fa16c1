// The shell judge (shell_judge.h) on wrappers and on programs that run other commands: sudo, env,
// flock, su, watch, tmux, parallel, xargs.
#include "safety/shell_judge.h"

#include <cctype>

#include "orv/text.h"
#include "safety/command_reasons.h"
#include "safety/long_options.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// A printed text as xargs reads it: words between white space.
void split_printed(const ShellWord& text, std::vector<ShellWord>& out) {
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

// More items than this are not told apart: they stand as words that can't be told.
constexpr std::size_t kMaxXargsItems = 4096;

// How xargs reads its items and composes its commands, from its options.
struct XargsOptions {
  // -0, --null: NUL; -d, --delimiter: its character; nothing: items apart by blanks and line
  // breaks, with quotes and backslashes read. A delimiter xargs refuses stands as kUnknown.
  std::optional<char> delimiter;
  bool lines = false;                   // -I, -i, --replace: each line one item
  std::optional<std::string> replace;   // the string replaced by each item
  // -a, --arg-file: the word that names its file, and where in the word the name starts.
  std::optional<std::pair<std::size_t, std::size_t>> arg_file;
  std::optional<std::size_t> per_command;  // -n, --max-args
  bool batches_unknown = false;            // -L, -l, -s, --max-lines, --max-chars
};

// A delimiter as xargs -d reads it: one character, or an escape (\n, \t, \0, \\, octal \NNN,
// hex \xHH).
std::optional<char> xargs_delimiter(std::string_view t) {
  if (t.size() == 1) return t[0];
  if (t.size() < 2 || t[0] != '\\') return std::nullopt;
  if (t.size() == 2) {
    switch (t[1]) {
      case 'a': return '\a';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      case '\\': return '\\';
      default: break;
    }
  }
  unsigned value = 0;
  if (t[1] == 'x') {
    if (t.size() < 3 || t.size() > 4) return std::nullopt;
    for (char c : t.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return static_cast<char>(value);
  }
  if (t.size() > 4) return std::nullopt;
  for (char c : t.substr(1)) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  return value > 255 ? std::nullopt : std::optional<char>(static_cast<char>(value));
}

XargsOptions xargs_options(std::span<const ShellWord> words, std::size_t from, std::size_t to) {
  XargsOptions o;
  auto number = [](std::string_view t) -> std::optional<std::size_t> {
    std::size_t n = 0;
    if (t.empty() || t.size() > 9) return std::nullopt;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  auto delimiter = [&](std::string_view t) { o.delimiter = xargs_delimiter(t).value_or(kUnknown); };
  for (std::size_t k = from; k < to; ++k) {
    const std::string& t = words[k].text;
    if (t == "--") break;
    if (t.size() < 2 || t[0] != '-') continue;
    const bool has_next = k + 1 < to;
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      // As xargs reads it: a beginning of one of its options is that option.
      const std::string full =
          long_option_name("xargs", "", std::string_view(t).substr(0, eq)).value_or(t.substr(0, eq));
      const std::string_view key = full;
      const bool joined = eq != std::string::npos;
      auto value = [&]() -> std::optional<std::string_view> {
        if (joined) return std::string_view(t).substr(eq + 1);
        if (!has_next) return std::nullopt;
        return std::string_view(words[++k].text);
      };
      if (key == "--null") {
        o.delimiter = '\0';
      } else if (key == "--delimiter") {
        if (auto v = value()) delimiter(*v);
      } else if (key == "--arg-file") {
        if (joined) {
          o.arg_file = {k, eq + 1};
        } else if (has_next) {
          ++k;
          o.arg_file = {k, 0};
        }
      } else if (key == "--replace") {
        o.replace = joined ? t.substr(eq + 1) : "{}";
        o.lines = true;
      } else if (key == "--max-args") {
        if (auto v = value()) o.per_command = number(*v);
      } else if (key == "--max-lines" || key == "--max-chars") {
        o.batches_unknown = true;
        if (key == "--max-chars") (void)value();
      } else if (key == "--max-procs" || key == "--process-slot-var") {
        (void)value();
      }
      continue;
    }
    // Letters run together; one that takes a value takes the rest of the word or the next.
    for (std::size_t m = 1; m < t.size(); ++m) {
      const char c = t[m];
      const std::string_view rest = std::string_view(t).substr(m + 1);
      const bool required = std::string_view("adEILnPsJRS").find(c) != std::string_view::npos;
      std::optional<std::string_view> v;
      std::pair<std::size_t, std::size_t> value_at{k, m + 1};
      if (required) {
        if (!rest.empty()) {
          v = rest;
        } else if (has_next) {
          v = words[++k].text;
          value_at = {k, 0};
        }
      } else if (c == 'i' || c == 'l' || c == 'e') {
        v = rest;  // an optional value, only joined
      }
      switch (c) {
        case '0': o.delimiter = '\0'; break;
        case 'd': if (v) delimiter(*v); break;
        case 'a':
          if (v) o.arg_file = value_at;
          break;
        case 'I':
        case 'J':
          if (v) o.replace = std::string(*v);
          o.lines = true;
          break;
        case 'i':
          o.replace = v && !v->empty() ? std::string(*v) : std::string("{}");
          o.lines = true;
          break;
        case 'n': if (v) o.per_command = number(*v); break;
        case 'L':
        case 'l':
        case 's': o.batches_unknown = true; break;
        default: break;
      }
      if (required || c == 'i' || c == 'l' || c == 'e') break;
    }
  }
  return o;
}

// Past xargs' option at word i and its value.
std::size_t xargs_option_end(std::span<const ShellWord> words, std::size_t i) {
  const std::string& t = words[i].text;
  if (t.starts_with("--")) {
    const std::string name = long_option_name("xargs", "", t).value_or(t);  // joined values: no name
    const bool valued = one_of(name, {"--delimiter", "--arg-file", "--max-args", "--max-chars", "--max-procs",
                                      "--process-slot-var"});
    return i + (valued && i + 1 < words.size() ? 2 : 1);
  }
  for (std::size_t m = 1; m < t.size(); ++m) {
    if (std::string_view("adEILnPsJRS").find(t[m]) != std::string_view::npos)
      return i + (m + 1 == t.size() && i + 1 < words.size() ? 2 : 1);
    if (t[m] == 'i' || t[m] == 'l' || t[m] == 'e') break;
  }
  return i + 1;
}

// The items xargs reads from a text: between delimiters (-0, -d); or else between blanks and
// line breaks (whole lines with -I), quotes and backslashes read as xargs reads them. A quote
// left open takes the rest of the text.
std::vector<ShellWord> xargs_items(std::string_view text, const XargsOptions& o) {
  std::vector<ShellWord> out;
  if (o.delimiter) {
    if (*o.delimiter == kUnknown) return {unknown_word()};
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(*o.delimiter, at);
      if (end == std::string_view::npos) end = text.size();
      out.push_back(plain_word(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  ShellWord item;
  bool any = false;
  char quote = '\0';
  auto finish = [&]() {
    if (any) out.push_back(std::move(item));
    item = ShellWord{};
    any = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else {
        item.append(c, Quoting::Literal);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      any = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      item.append(text[++i], Quoting::Literal);
      any = true;
    } else if (c == '\n' || (!o.lines && (c == ' ' || c == '\t'))) {
      finish();
    } else if (o.lines && !any && (c == ' ' || c == '\t')) {
      // -I: blanks at the start of a line are skipped.
    } else {
      item.append(c, Quoting::Literal);
      any = true;
    }
  }
  finish();
  return out;
}

}  // namespace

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
      if (name == "env" && !is_option(words[i]) && t.find('=') != std::string::npos) {
        // env sets every word with "=" before its program. bash takes a value that begins
        // with "() {" as a function it defines (BASH_FUNC_name%%): its body runs as the name.
        const std::string_view value = std::string_view(t).substr(t.find('=') + 1);
        if (t.starts_with("BASH_FUNC_") && has_expansion(words[i])) {
          refuse(kUncheckedScriptReason);
          return {words.size()};
        }
        if (value.starts_with("()")) {
          code_strings_.emplace_back(value.substr(2));
          (void)judge_text(code_strings_.back(), scope, ctx.nesting + kRereadDepth, Stream{});
          // And the shell started defines it: called by its name, or by the shell itself (a
          // command_not_found_handle), it runs there.
          const std::size_t eq = t.find('=');
          if (t.starts_with("BASH_FUNC_") && eq > 12 && t.compare(eq - 2, 2, "%%") == 0 && !verdict.reason)
            judge_built_script(t.substr(10, eq - 12) + "() " + std::string(value.substr(2)), scope, ctx.nesting);
        }
        ++i;
        continue;
      }
      if (name == "env" && is_option(words[i])) {
        // GNU and BSD env: letters run together, and -a, -C, -P, -S and -u take the rest of the
        // word or the next word; long options may be written short. -S splits its text into
        // the program and its words.
        std::optional<std::string> split;
        std::size_t next = i + 1;
        if (t.starts_with("--")) {
          const std::string full = long_option_word("env", "", t);
          if (full.starts_with("--split-string=")) {
            split = full.substr(15);
          } else if (full.starts_with("--chdir=")) {
            at.folder = word_tail(words[i], t.find('=') + 1);
          } else if (one_of(full, {"--split-string", "--unset", "--chdir", "--argv0"})) {
            if (full == "--split-string" && i + 1 < words.size()) split = words[i + 1].text;
            if (full == "--chdir" && i + 1 < words.size()) at.folder = words[i + 1];
            next = i + 2;
          }
        } else {
          for (std::size_t k = 1; k < t.size(); ++k) {
            if (std::string_view("aCPSu").find(t[k]) == std::string_view::npos) continue;
            const bool joined = k + 1 < t.size();
            if (!joined) next = i + 2;
            if (t[k] == 'C') {
              if (joined) {
                at.folder = word_tail(words[i], k + 1);
              } else if (i + 1 < words.size()) {
                at.folder = words[i + 1];
              }
            }
            if (t[k] == 'S') {
              if (joined) {
                split = t.substr(k + 1);
              } else if (i + 1 < words.size()) {
                split = words[i + 1].text;
              }
            }
            break;
          }
        }
        if (split) {
          std::string text = *split;
          for (std::size_t k = next; k < words.size(); ++k) text += " " + quoted(words[k]);
          code_strings_.emplace_back(std::move(text));
          (void)judge_text(code_strings_.back(), scope, ctx.nesting + kRereadDepth, ctx.in);
          return {words.size()};
        }
        i = next;
        continue;
      }
      if ((name == "command" || name == "builtin") && (t == "-v" || t == "-V")) return {words.size()};
      if (name == "xargs" && is_option(words[i])) {
        i = xargs_option_end(words, i);
        continue;
      }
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

// xargs runs its program with more words read from its input (or -a's file): the items it
// reads, split as its options say, where they can be read; the paths find prints; or else words
// that can't be told. Each command it composes is judged as a command of its own: a shell
// given "-c" and no script takes the first item of each command as its script, and the items
// after a script of its own are its $0, $1, ...
Stream ShellJudge::judge_xargs(Ctx& ctx, Scope& scope, const ProgramAt& at) {
  const auto& words = ctx.words;
  std::vector<ShellWord> program(words.begin() + static_cast<std::ptrdiff_t>(at.index), words.end());
  // Without a program it runs echo.
  if (program.empty()) program.push_back(plain_word("echo"));
  const XargsOptions options = xargs_options(words, at.xargs_at + 1, at.index);
  Stream in = ctx.in;
  if (options.arg_file) {
    const ShellWord file = word_tail(words[options.arg_file->first], options.arg_file->second);
    auto s = given_file(file, ctx, scope, true);
    in = s ? *s : source_stream(Source::Local);
  }
  const bool readable = in.source == Source::None && !in.find_words;
  const std::string name = program_name(program.front());
  const bool deletes_found = !options.arg_file && in.find_words &&
                             (name == "rm" || name == "srm" || name == "unlink" || name == "shred");
  // Text that can't be read, given to a shell (xargs sh -c, xargs -I{} bash -c '{}').
  if (is_shell_like(name) || has_expansion(program.front()))
    if (auto reason = source_reason(in.source)) refuse(*reason);
  if (deletes_found) {
    // What find prints is deleted: judged as find deleting what it finds.
    Ctx find_ctx = ctx;
    find_ctx.words = *in.find_words;
    (void)judge_find(find_ctx, *in.find_words, in.find_at, scope, true);
  }
  // The items of each way the input may be read: exactly, where its text is known; else as
  // the option says and at blanks too.
  std::vector<std::vector<ShellWord>> readings;
  if (readable && in.has_known()) {
    if (auto text = printed_text(in)) {
      readings.push_back(xargs_items(*text, options));
    } else {
      readings.push_back(xargs_items(joined(in), options));
      std::vector<ShellWord>& blanks = readings.emplace_back();
      for (const auto& w : in.words()) split_printed(w, blanks);
    }
  } else if (!readable) {
    readings.push_back({unknown_word()});
  } else {
    readings.emplace_back();
  }
  for (auto& items : readings) {
    if (verdict.reason) break;
    if (items.size() > kMaxXargsItems) items = {unknown_word()};
    if (options.replace) {
      // Each item in place of the string, one command for each.
      if (items.empty()) continue;
      for (const ShellWord& item : items) {
        std::vector<ShellWord>& each = composed_.emplace_back(program);
        for (auto& w : each) {
          if (options.replace->empty() || w.text.find(*options.replace) == std::string::npos) continue;
          ShellWord r;
          for (std::size_t k = 0; k < w.text.size();) {
            if (w.text.compare(k, options.replace->size(), *options.replace) == 0) {
              for (std::size_t m = 0; m < item.text.size(); ++m) r.append(item.text[m], item.quoting[m]);
              k += options.replace->size();
            } else {
              r.append(w.text[k], w.quoting[k]);
              ++k;
            }
          }
          w = std::move(r);
        }
        judge_composed(ctx, each, scope);
        if (verdict.reason) break;
      }
      continue;
    }
    if (deletes_found) {
      judge_composed(ctx, composed_.emplace_back(program), scope);
      continue;
    }
    // The commands it composes: all the items at once; n at a time (-n); or, where how many go
    // to each command can't be told (-L, -s), any item may begin one.
    auto compose = [&](std::size_t from, std::size_t to) {
      std::vector<ShellWord>& each = composed_.emplace_back(program);
      each.insert(each.end(), items.begin() + static_cast<std::ptrdiff_t>(from),
                  items.begin() + static_cast<std::ptrdiff_t>(to));
      judge_composed(ctx, each, scope);
    };
    if (options.per_command && *options.per_command > 0 && !options.batches_unknown) {
      for (std::size_t k = 0; k < items.size() && !verdict.reason; k += *options.per_command)
        compose(k, std::min(items.size(), k + *options.per_command));
      if (items.empty()) compose(0, 0);
    } else {
      compose(0, items.size());
      if (options.batches_unknown)
        for (std::size_t k = 1; k < items.size() && !verdict.reason; ++k) compose(k, k + 1);
    }
  }
  // Items built from text the floor can't check first, given to a shell: refused as such where
  // what it composed gave no other reason.
  if (in.unchecked && (is_shell_like(name) || has_expansion(program.front()))) refuse(kUncheckedScriptReason);
  return source_stream(Source::Local);
}

// Words xargs composed, judged as a command of their own.
void ShellJudge::judge_composed(const Ctx& ctx, std::span<const ShellWord> words, const Scope& scope) {
  Ctx inner = ctx;
  inner.words = words;
  inner.in = Stream{};
  // Its items are text no reading of the command met as words.
  inner.words_plain = false;
  inner.words_judged = false;
  inner.split = false;
  Scope copy = scope;
  CommandEffect ignored;
  (void)judge_words(inner, copy, ignored, false);
}

}  // namespace orv::computer::safety
