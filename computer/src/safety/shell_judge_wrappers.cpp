// The shell judge (shell_judge.h) on wrappers and on programs that run other commands: sudo, env,
// flock, su, watch, tmux, parallel, xargs.
#include "safety/shell_judge.h"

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
          } else if (one_of(full, {"--split-string", "--unset", "--chdir", "--argv0"})) {
            if (full == "--split-string" && i + 1 < words.size()) split = words[i + 1].text;
            next = i + 2;
          }
        } else {
          for (std::size_t k = 1; k < t.size(); ++k) {
            if (std::string_view("aCPSu").find(t[k]) == std::string_view::npos) continue;
            const bool joined = k + 1 < t.size();
            if (!joined) next = i + 2;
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

// xargs runs its program with more words read from its input: the words printed before it
// where they can be read, the paths find prints, or else words that can't be told.
Stream ShellJudge::judge_xargs(Ctx& ctx, Scope& scope, const ProgramAt& at) {
  const auto& words = ctx.words;
  std::vector<ShellWord>& composed = composed_.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(at.index), words.end());
  // -I replaces its string in the program's words instead.
  std::optional<std::string> replace;
  bool from_file = false, delimited = false;
  for (std::size_t k = at.xargs_at + 1; k < at.index; ++k) {
    const std::string& t = words[k].text;
    if ((t == "-I" || t == "-J") && k + 1 < at.index) replace = words[k + 1].text;
    if (t.starts_with("-I") && t.size() > 2) replace = t.substr(2);
    if (t == "-i" || t.starts_with("--replace")) replace = "{}";
    if (t == "-a" || t.starts_with("--arg-file")) from_file = true;
    if (t == "-0" || t == "--null" || t.starts_with("-d") || t.starts_with("--delimiter")) delimited = true;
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
    // Each line it reads (leading blanks aside) in place of the string, one command per line,
    // where the lines can be read; else text that can't be told.
    std::vector<ShellWord> lines;
    if (readable && !delimited && in.has_known()) {
      const std::string text = joined(in);
      for (std::string_view line : collect_split(text, '\n')) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        // Quotes and backslashes it reads as the shell would: not followed here.
        if (line.find_first_of("'\"\\") != std::string_view::npos || lines.size() == kMaxValues) {
          lines = {unknown_word()};
          break;
        }
        lines.push_back(plain_word(line));
      }
    } else if (!readable || delimited) {
      lines.push_back(unknown_word());
    }
    const std::vector<ShellWord> words_given = composed;
    for (const ShellWord& line : lines) {
      std::vector<ShellWord>& each = composed_.emplace_back(words_given);
      for (auto& w : each) {
        if (replace->empty() || w.text.find(*replace) == std::string::npos) continue;
        ShellWord r;
        for (std::size_t k = 0; k < w.text.size();) {
          if (w.text.compare(k, replace->size(), *replace) == 0) {
            for (std::size_t m = 0; m < line.text.size(); ++m) r.append(line.text[m], line.quoting[m]);
            k += replace->size();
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
    return source_stream(Source::Local);
  }
  if (!(in.find_words && (name == "rm" || name == "srm" || name == "unlink" || name == "shred")))
    composed.insert(composed.end(), operands.begin(), operands.end());
  judge_composed(ctx, composed, scope);
  return source_stream(Source::Local);
}

// Words xargs composed, judged as a command of their own.
void ShellJudge::judge_composed(const Ctx& ctx, std::span<const ShellWord> words, const Scope& scope) {
  Ctx inner = ctx;
  inner.words = words;
  inner.in = Stream{};
  Scope copy = scope;
  CommandEffect ignored;
  (void)judge_words(inner, copy, ignored, false);
}

}  // namespace orv::computer::safety
