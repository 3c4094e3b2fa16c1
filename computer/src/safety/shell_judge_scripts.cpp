// The shell judge (shell_judge.h) on scripts handed to a shell: eval's words, a shell's -c script
// in every spelling, script files, and what a shell reads on its input.
#include "safety/shell_judge.h"

#include <algorithm>

#include "orv/text.h"
#include "safety/command_reasons.h"

namespace orv::computer::safety {

// Words [from, to) joined by spaces and read as a script (eval's words, a shell's -c script),
// together with what their substitutions print.
Stream ShellJudge::judge_script_words(const Ctx& ctx, std::size_t from, std::size_t to, Scope& scope, int nesting,
                                      const Stream& in) {
  const auto& words = ctx.words;
  if (from >= to || from >= words.size()) return {};
  to = std::min(to, words.size());
  // Words the shell would read back as the very same words: judged as they stand, without
  // reading their text again (the patterns met them where they stand).
  if (ctx.words_plain ||
      std::all_of(words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(to),
                  reads_back_the_same)) {
    std::size_t length = 0;
    for (std::size_t i = from; i < to; ++i) length += words[i].text.size() + 1;
    if (nesting + kRereadDepth > kMaxShellNesting || !spend(length)) {
      std::string text;
      for (std::size_t i = from; i < to; ++i) text += (i > from ? " " : "") + words[i].text;
      note_unread(text);
      return {};
    }
    Ctx inner = ctx;
    inner.words = words.subspan(from, to - from);
    inner.nesting = nesting + kRereadDepth;
    inner.in = in;
    inner.words_plain = true;
    // The words were judged where they stand, in the folders they run in.
    inner.words_judged = true;
    CommandEffect effect;
    Stream out = judge_words(inner, scope, effect, true);
    if (effect.changed_folder && !effect.certain && !errexit_) add_folders(scope.folders, effect.before.get());
    return out;
  }
  std::string text;
  // The words as the shell hands them over, their known values in place (eval ~ reads the
  // tilde a variable holds): each reading, when some value stands in.
  std::vector<std::string> readings(1);
  bool substituted = false;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i].text;
    if (auto reason = source_reason(word_source(words[i], ctx))) refuse(*reason);
    for (const auto& ws : words[i].scripts) {
      const Stream* s = ctx.sub(ws.script);
      if (s == nullptr) continue;
      if (ws.kind == '$') {
        Scope inner = scope;
        (void)judge_stream_as_script(*s, inner, nesting);
      }
    }
    std::vector<std::string> texts;
    if (words[i].text.find('$') != std::string::npos && !readings.empty()) {
      // Each value the variable held (a branch of a case, a loop's turns), not only the last.
      auto e = values_.text(words[i], at(scope.folders.front()), nullptr, true);
      // Text built from a name the command set where the floor can't follow it is no value of
      // the person's environment: it can't be read before it runs.
      if (e.unbounded || e.unchecked) refuse(kUncheckedScriptReason);
      for (auto& w : e.alternatives) texts.push_back(std::move(w.text));
    }
    if (texts.empty() || readings.size() * texts.size() > kMaxValues) {
      texts = {words[i].text};
    } else if (texts.size() > 1 || texts.front() != words[i].text) {
      substituted = true;
    }
    std::vector<std::string> grown;
    for (const auto& r : readings)
      for (const auto& t : texts) grown.push_back(r + (i > from ? " " : "") + t);
    readings = std::move(grown);
  }
  if (verdict.reason) return {};
  Stream out = judge_text(text, scope, nesting + kRereadDepth, in, true);
  if (substituted)
    for (const std::string& reading : readings) {
      if (verdict.reason || reading == text) continue;
      Scope inner = scope;
      out = merge(std::move(out), judge_text(reading, inner, nesting + kRereadDepth, in));
    }
  return out;
}

// A stream read as a script: what can be read is judged; what came from the network, a
// decoder or transformer, or a file the command wrote is refused.
Stream ShellJudge::judge_stream_as_script(const Stream& s, Scope& scope, int nesting) {
  if (auto reason = source_reason(s.source)) refuse(*reason);
  ChildProcess shell(*this, false);
  Stream out = source_stream(Source::Local);
  if (s.words().size() == 1) {
    // One word (a here-document): read where it is.
    out = merge(std::move(out), judge_text(s.words().front().text, scope, nesting + kRereadDepth, Stream{}, s.verbatim));
  } else if (s.has_known()) {
    out = merge(std::move(out), judge_text(joined(s), scope, nesting + kRereadDepth, Stream{}, s.verbatim));
  }
  // Text the floor can't check first, where reading the rest found no other reason to refuse
  // it (a download, nesting past what the floor reads keep theirs).
  if (s.unchecked) refuse(kUncheckedScriptReason);
  return out;
}

// A shell given what a download printed, anywhere in its words: the download reaches it.
void ShellJudge::refuse_downloaded_words(const Ctx& ctx) {
  for (const auto& w : ctx.words)
    for (const auto& ws : w.scripts)
      if (const Stream* s = ctx.sub(ws.script); s != nullptr && s->source == Source::Download)
        refuse(kDownloadReason);
}

// A script file the shell runs: a process substitution, a file the command wrote, or a file
// already on the computer.
Stream ShellJudge::judge_script_file(const ShellWord& file, const Ctx& ctx, Scope& scope, bool code) {
  for (const auto& ws : file.scripts) {
    if (ws.kind != '<') continue;
    if (const Stream* s = ctx.sub(ws.script)) {
      if (code) {
        judge_stream_as_code(*s, scope, ctx.nesting);
        return source_stream(Source::Local);
      }
      return judge_stream_as_script(*s, scope, ctx.nesting);
    }
  }
  if (file.text == "/dev/stdin" || file.text == "-" || file.text == "/dev/fd/0") {
    if (code) {
      judge_stream_as_code(ctx.in, scope, ctx.nesting);
      return source_stream(Source::Local);
    }
    return judge_stream_as_script(ctx.in, scope, ctx.nesting);
  }
  if (const std::string* text = known_file(file, scope)) {
    judge_known_script(*text, code ? ScriptKind::Code : ScriptKind::Shell, scope, ctx.nesting);
    return source_stream(Source::Local);
  }
  if (is_written(file, scope)) refuse(kUncheckedScriptReason);
  return source_stream(Source::Local);
}

namespace {

// Whether a path (absolute, or as written) is a hook of a repository: a file right in the hooks
// folder of a .git folder, or of a bare repository (name.git/hooks/x).
bool is_hook_path(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : collect_split(path, '/'))
    if (!part.empty() && part != ".") parts.push_back(ascii_lower(part));
  const std::size_t n = parts.size();
  return n >= 3 && parts[n - 2] == "hooks" && (parts[n - 3] == ".git" || parts[n - 3].ends_with(".git"));
}

}  // namespace

// A git command runs the repository's hooks (pre-commit, post-checkout, pre-push, ...): a hook
// the command wrote is run then, judged by the interpreter its first line names when its text
// is known, else refused. Once the command moved the hooks folder (core.hooksPath), any file it
// wrote may be one.
void ShellJudge::judge_git_hooks(const Ctx& ctx, const Scope& scope) {
  for (std::size_t i = 0; i < ctx.words.size() && !hooks_moved_; ++i)
    if (ascii_lower(ctx.words[i].text).find("hookspath") != std::string::npos) {
      hooks_moved_ = true;
      ++state_version_;
    }
  if (written_unknown_ && (hooks_moved_ || !written_.empty() || !known_files_.empty()))
    return refuse(kUncheckedScriptReason);
  std::vector<std::string> texts;
  for (const auto& [path, text] : known_files_)
    if (hooks_moved_ || is_hook_path(path)) texts.push_back(text);
  for (const std::string& path : written_) {
    if (!hooks_moved_ && !is_hook_path(path)) continue;
    // Written where its text can't be told.
    if (path.starts_with('/') && known_files_.contains(folded(path))) continue;
    if (!path.starts_with('/') && known_file(plain_word(path), scope) != nullptr) continue;
    return refuse(kUncheckedScriptReason);
  }
  for (const std::string& text : texts) judge_known_script(text, script_kind(text), scope, ctx.nesting);
}

// A script whose text the command wrote and knows, run as its kind says.
void ShellJudge::judge_known_script(const std::string& text, ScriptKind kind, const Scope& scope, int nesting) {
  Scope inner = scope;
  switch (kind) {
    case ScriptKind::Shell: (void)judge_text(text, inner, nesting + kRereadDepth, Stream{}); break;
    case ScriptKind::Code: judge_code(text, scope, nesting); break;
    case ScriptKind::Other: refuse(kUncheckedScriptReason); break;
  }
}

Stream ShellJudge::judge_posix_shell(std::string_view name, Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  ChildProcess shell(*this, false);
  // Its -c script: the first word after its options.
  bool dash_c = false;
  std::size_t i = p + 1;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--" || t == "-") {
      ++i;
      break;
    }
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) dash_c = true;
    if (t == "--command") dash_c = true;
    if (t == "-o" || t == "+o" || t == "-O" || t == "+O" || t == "--rcfile" || t == "--init-file") ++i;
  }
  Scope inner = scope;
  if (dash_c) {
    if (i >= words.size()) return judge_stream_as_script(ctx.in, inner, ctx.nesting);
    // The words after the script are its $0, $1, ...: what "$1" holds there is no value of the
    // person's environment but the word given. (Without them, the floor reads its parameters
    // as it reads the command's own.)
    if (i + 1 >= words.size()) return judge_script_words(ctx, i, i + 1, inner, ctx.nesting, ctx.in);
    values_.enter_call(split_words(words, i + 2, scope));
    Stream out = judge_script_words(ctx, i, i + 1, inner, ctx.nesting, ctx.in);
    const std::string positionals = ShellValues::positionals_name(values_.depth());
    if (values_.leave_call() > 0 && relied_.contains(positionals)) refuse(kWipeReason);
    relied_.erase(positionals);
    return out;
  }
  // With -s, or no script file, it reads its script from its input.
  bool from_input = i >= words.size();
  for (std::size_t k = p + 1; k < i && k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('s') != std::string::npos) from_input = true;
  }
  (void)name;
  if (from_input) return judge_stream_as_script(ctx.in, inner, ctx.nesting);
  return judge_script_file(words[i], ctx, inner, false);
}

// The script an option at word k hands to a shell ("-c script", "-cscript", a cluster that
// ends in c, "--command script", "--command=script"): judged, in a scope of its own. Whether
// the word gave one.
bool ShellJudge::judge_option_script(const Ctx& ctx, std::size_t k, char letter,
                                     std::initializer_list<std::string_view> long_names, std::string_view takes_value,
                                     const Scope& scope, Stream* out) {
  const auto& words = ctx.words;
  const std::string& t = words[k].text;
  Scope inner = scope;
  Stream judged;
  std::optional<std::string_view> attached;
  bool next = false;
  for (std::string_view name : long_names) {
    if (t == name) next = true;
    if (t.size() > name.size() && t.starts_with(name) && t[name.size()] == '=')
      attached = std::string_view(t).substr(name.size() + 1);
  }
  if (!next && !attached) {
    attached = short_option_value(t, letter, takes_value);
    if (attached && attached->empty()) {
      next = true;
      attached.reset();
    }
  }
  if (next) {
    if (k + 1 >= words.size()) return false;
    judged = judge_script_words(ctx, k + 1, k + 2, inner, ctx.nesting, ctx.in);
  } else if (attached) {
    judged = judge_text(*attached, inner, ctx.nesting + kRereadDepth, ctx.in);
  } else {
    return false;
  }
  if (out != nullptr) *out = std::move(judged);
  return true;
}

Stream ShellJudge::judge_source(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  refuse_downloaded_words(ctx);
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i])) ++i;
  if (i >= words.size()) return {};
  // A file named by what the command set where the floor can't follow it.
  if (built_from_unchecked(words[i])) refuse(kUncheckedScriptReason);
  return judge_script_file(words[i], ctx, scope, false);
}

}  // namespace orv::computer::safety
