// The shell judge (shell_judge.h) on code of other languages: an interpreter's code and its
// strings, PowerShell, AppleScript's do shell script.
#include "safety/shell_judge.h"

#include <algorithm>

#include "orv/unicode_text.h"
#include "safety/command_reasons.h"
#include "safety/interpreter_code.h"

namespace orv::computer::safety {
namespace {

// Whether PowerShell text (lower-cased) holds one of the words, standing alone.
bool has_powershell_word(std::string_view text, std::initializer_list<std::string_view> list) {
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

}  // namespace

void ShellJudge::judge_stream_as_code(const Stream& s, const Scope& scope, int nesting) {
  if (auto reason = source_reason(s.source)) refuse(*reason);
  if (s.has_known()) judge_code(joined(s), scope, nesting);
  if (s.unchecked) refuse(kUncheckedScriptReason);
}

// An interpreter's code: forks in a loop, text it runs that can't be read, and its string
// literals in every form its language writes them (code_string_literals), each judged as the
// shell script it may be handed to (os.system("..."), execSync("..."), system "...", qx{...},
// %x(...)), alone and joined to the literals concatenated with it.
void ShellJudge::judge_code(std::string_view code, const Scope& scope, int nesting) {
  if (code_spawns_without_end(code)) refuse(kForkBombReason);
  if (code_runs_unread_text(code)) refuse(kUncheckedScriptReason);
  for (std::string_view literal : code_string_literals(code)) {
    if (verdict.reason) return;
    if (literal.size() > 1) {
      Scope inner = scope;
      code_strings_.emplace_back(literal);
      (void)judge_text(code_strings_.back(), inner, nesting + kRereadDepth, Stream{});
    }
  }
  // And the texts literals joined together make ("rm -r" + "f ~").
  for (std::string& text : code_joined_literals(code)) {
    if (verdict.reason) return;
    Scope inner = scope;
    code_strings_.push_back(std::move(text));
    (void)judge_text(code_strings_.back(), inner, nesting + kRereadDepth, Stream{});
  }
}

Stream ShellJudge::judge_interpreter(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  const bool python = name.starts_with("python") || name.starts_with("pypy");
  // Python imports modules from the folder it starts in (and its script's) before its own: a
  // .py file the command wrote may be what "import json" runs.
  if (python) {
    for (const auto& [path, text] : known_files_)
      if (path.ends_with(".py")) judge_known_script(text, ScriptKind::Code, scope, ctx.nesting);
    const bool unknown_module = std::any_of(written_.begin(), written_.end(), [&](const std::string& path) {
      if (!ascii_lower(path).ends_with(".py")) return false;
      return path.starts_with('/') ? !known_files_.contains(folded(path)) : known_file(plain_word(path), scope) == nullptr;
    });
    // Files named where the floor can't tell (a server's name for a download) may be one too.
    if (unknown_module || written_unknown_) refuse(kUncheckedScriptReason);
    if (verdict.reason) return {};
  }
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

}  // namespace orv::computer::safety
