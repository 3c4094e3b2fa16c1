// The shell judge's walk (shell_judge.h): a script read from its text, its commands in order, each
// command's substitutions and redirections.
#include "safety/shell_judge.h"

#include <charconv>

#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// Whether a script runs what it reads as a script: a shell, eval, an interpreter, or a
// program it can't tell.
bool runs_its_input(const ShellReading& r, std::size_t script, int depth = 0) {
  if (depth > kMaxShellNesting) return true;
  for (const ShellCommand& c : r.scripts[script].commands) {
    if ((c.group && runs_its_input(r, *c.group, depth + 1)) || (c.subshell && runs_its_input(r, *c.subshell, depth + 1)))
      return true;
    for (const ShellWord& w : c.words)
      if (!is_option(w) && (is_shell_like(program_name(w)) || has_expansion(w))) return true;
  }
  return false;
}

}  // namespace

// verbatim: the text stands word for word in a reading whose text the patterns were tried
// on (a shell's -c script, eval's words), where they already met it.
Stream ShellJudge::judge_text(std::string_view text, Scope& scope, int nesting, const Stream& in, bool verbatim) {
  if (verdict.reason) return {};
  // The shell reads a script without its NULs (printf '\0' makes them): "rm -rf \0~" runs as
  // "rm -rf ~".
  if (text.find('\0') != std::string_view::npos) {
    given_scripts_.emplace_back(text);
    std::erase(given_scripts_.back(), '\0');
    return judge_text(given_scripts_.back(), scope, nesting, in, false);
  }
  if (nesting > kMaxShellNesting || !spend(text.size() + 1)) {
    note_unread(text);
    return {};
  }
  // A short script read again where nothing it depends on changed (an alias's every use, a
  // function's body): what it was judged to do stands.
  std::string key;
  if (nesting > 0 && in.empty() && text.size() <= kRememberedText) {
    state_key(key, text, scope, nesting);
    if (auto it = judged_.find(key); it != judged_.end()) {
      scope.folders = it->second.second;
      return it->second.first;
    }
  }
  if (nesting > 0) {
    note_names_not_plainly_used(text);
    if (!verbatim && check_patterns(text)) return {};
  }
  auto reading = std::make_shared<const ShellReading>(read_shell(text, nesting));
  const ShellReading& r = *reading;
  if (check_patterns(reading_text(r))) return {};
  // Some substitution in it was kept as text: the whole script stands for what was not read.
  if (r.too_deep) note_unread(text);
  // Text read as bash reads it where sh reads it otherwise (a case inside a substitution, a "|"
  // in a conditional's regular expression) is judged read sh's way too, from the same state:
  // where the shell is sh, or counts case and esac otherwise than the reading did, what follows
  // runs otherwise.
  std::optional<Scope> before;
  if (r.bash_forms_read) before = scope;
  auto saved = std::exchange(current_owner_, reading);
  Stream out = judge_script(r, 0, scope, nesting, in);
  if (before && !verdict.reason && spend(text.size() + 1)) {
    auto other = std::make_shared<const ShellReading>(read_shell(text, nesting, false));
    current_owner_ = other;
    if (!check_patterns(reading_text(*other))) {
      if (other->too_deep) note_unread(text);
      (void)judge_script(*other, 0, *before, nesting, in);
    }
  }
  current_owner_ = std::move(saved);
  if (!key.empty() && !verdict.reason && !verdict.unread) {
    out.own();
    judged_.emplace(std::move(key), std::pair{out, scope.folders});
  }
  return out;
}

// What a script's judgement depends on besides its text: the folders, every change the
// command made so far (variables, functions, aliases, files written, set -e), how deep it
// is read, in how many processes, through how many calls.
void ShellJudge::state_key(std::string& key, std::string_view text, const Scope& scope, int nesting) const {
  key.assign(text);
  key += '\0';
  for (const Place& place : scope.folders) {
    if (place) {
      key += place->path;
    } else {
      key += kUnknown;
    }
    key += '\1';
  }
  // The positional parameters a function's call binds, which its words may name, and whether
  // $_ is still the environment's (a change of it is no change of the judgement's state).
  values_.append_positionals_key(key);
  key += values_.set_by_command("_") ? '\2' : '\3';
  char numbers[96];
  auto* end = numbers;
  for (std::size_t n : {state_version_, static_cast<std::size_t>(nesting), static_cast<std::size_t>(spawn_depth_),
                        calls_.size(), static_cast<std::size_t>(errexit_)}) {
    end = std::to_chars(end, numbers + sizeof numbers, n).ptr;
    *end++ = ' ';
  }
  key.append(numbers, end);
}

bool ShellJudge::check_patterns(std::string_view text) {
  if (patterns_ == nullptr) return false;
  if (auto reason = patterns_(text)) {
    refuse(*reason);
    return true;
  }
  return false;
}

bool ShellJudge::spend(std::size_t work) { return allowance_.charge(work); }

void ShellJudge::refuse(std::string_view reason) {
  if (!verdict.reason) verdict.reason = reason;
}

// The first script the floor could not read to its end, laid flat.
void ShellJudge::note_unread(std::string_view text) {
  if (!verdict.unread) verdict.unread = flat_text(text);
}

Stream ShellJudge::judge_script(const ShellReading& r, std::size_t index, Scope& scope, int nesting, const Stream& in) {
  const ShellReading* saved = current_reading_;
  current_reading_ = &r;
  Stream out = judge_commands(r, index, scope, nesting, in);
  current_reading_ = saved;
  return out;
}

Stream ShellJudge::judge_commands(const ShellReading& r, std::size_t index, Scope& scope, int nesting,
                                  const Stream& in) {
  const auto& commands = r.scripts[index].commands;
  Stream out, pipe;
  bool piped = false;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    if (verdict.reason || allowance_.spent()) return {};
    const ShellCommand& c = commands[k];
    const bool in_pipeline = piped || c.joint == Joint::Pipe;
    const bool spawned = in_pipeline || c.joint == Joint::Background;
    const Stream& input = piped ? pipe : in;
    CommandEffect effect;
    Stream output;
    if (spawned) {
      // Each stage of a pipeline, and a command in the background, runs in a subshell; zsh
      // runs a pipeline's last stage in the shell itself, so its change of folder may stay.
      // (What it sets is judged as bash keeps it: in the subshell.)
      ChildProcess child(*this, true);
      Scope inner = scope;
      output = judge_command(r, c, inner, nesting, input, effect);
      if (piped && c.joint != Joint::Pipe && c.joint != Joint::Background)
        add_folders(scope.folders, inner.folders.get());
    } else {
      output = judge_command(r, c, scope, nesting, input, effect);
      if (effect.changed_folder) settle_change_of_folder(scope, effect, c, k + 1 < commands.size() ? &commands[k + 1] : nullptr);
    }
    // What it writes may reach a shell the command feeds.
    if (fed_ && c.joint != Joint::Pipe && !output.empty()) {
      Scope inner = scope;
      (void)judge_stream_as_script(output, inner, nesting);
    }
    if (c.joint == Joint::Pipe) {
      pipe = std::move(output);
      piped = true;
    } else {
      out = merge(std::move(out), output);
      pipe = Stream{};
      piped = false;
    }
  }
  return out;
}

Stream ShellJudge::judge_command(const ShellReading& r, const ShellCommand& c, Scope& scope, int nesting,
                                 const Stream& stdin_stream, CommandEffect& effect) {
  if (!spend(1 + c.words.size())) return {};
  if (c.function) {
    define_function(c, scope, nesting);
    return {};
  }

  // The substitutions in its words run first, each in a subshell; ">(...)" takes what the
  // command writes to it, so it is judged after.
  std::vector<std::pair<std::size_t, Stream>> subs;
  std::unordered_set<std::size_t> to_writers;
  for (const auto& w : c.words)
    for (const auto& ws : w.scripts)
      if (ws.kind == '>') to_writers.insert(ws.script);
  for (const auto& rd : c.redirects)
    for (const auto& ws : rd.target.scripts)
      if (ws.kind == '>') to_writers.insert(ws.script);
  std::vector<std::size_t> writers;  // scripts of ">(...)"
  for (std::size_t script : c.substitutions) {
    if (verdict.reason) return {};
    if (to_writers.contains(script)) {
      writers.push_back(script);
      continue;
    }
    if (r.scripts[script].commands.empty()) continue;  // prints nothing
    Scope inner = scope;
    ChildProcess child(*this, true);
    subs.emplace_back(script, judge_script(r, script, inner, nesting, stdin_stream));
  }
  for (const std::string& group : c.word_groups) {
    if (verdict.reason) return {};
    judge_glob_qualifiers(group, scope, nesting);
  }

  // What they printed stands in their place where it can be told.
  std::vector<Printed> printed;
  for (const auto& [script, s] : subs)
    if (auto text = exact_text(s)) printed.push_back({script, std::move(*text), s.relies});
  Restore<const std::vector<Printed>*> printed_now(current_printed_, &printed);
  Restore<const ShellReading*> printed_in(printed_reading_, &r);

  Ctx ctx;
  ctx.words = c.words;
  ctx.arrays = c.arrays;
  ctx.arrays_of = c.words.data();
  ctx.subs = &subs;
  ctx.in = stdin_stream;
  ctx.nesting = nesting;

  // Redirections: what it reads, what it writes.
  for (const Redirect& rd : c.redirects) judge_redirect(rd, scope, ctx);
  if (verdict.reason) return {};

  Stream out;
  if (c.subshell) {
    Scope inner = scope;
    ChildProcess child(*this, true);
    out = judge_script(r, *c.subshell, inner, nesting, ctx.in);
  } else if (c.group) {
    out = judge_script(r, *c.group, scope, nesting, ctx.in);
  }
  if (!c.words.empty()) out = merge(std::move(out), judge_words(ctx, scope, effect, true));
  // $_ holds the last word of the command before: the shell's own doing, which the floor
  // doesn't follow, so once a command ran, text built from it is unchecked. (Before any, it is
  // the environment's; a process the command starts changes only its own.)
  if (!c.words.empty() && !values_.set_by_command("_")) values_.set_unknown("_");

  for (std::size_t script : writers) {
    Scope inner = scope;
    ChildProcess child(*this, true);
    (void)judge_script(r, script, inner, nesting, out);
  }
  // A file written once with ">" from text the command knows: that text, until something
  // else writes, moves onto or edits it.
  for (const Redirect& rd : c.redirects)
    if (rd.op == ">" || rd.op == ">|") note_written_text(rd.target, out, scope);

  // A shell that reads what the command writes from now on: a coprocess, or a process
  // substitution exec keeps open ("exec 3> >(sh)").
  const bool exec_alone = c.words.size() == 1 && c.words[0].text == "exec";
  // exec alone keeps its descriptors open for the commands after it; one it closes or opens
  // for writing holds nothing to read.
  if (exec_alone) {
    for (const Redirect& rd : c.redirects)
      if (rd.fd > 0) fds_.erase(rd.fd);
    for (auto& [fd, s] : ctx.fds) {
      s.own();
      fds_[fd] = s;
    }
    ++state_version_;
  }
  bool feeds = false;
  for (std::size_t script : writers) feeds = feeds || (exec_alone && runs_its_input(r, script));
  if (!c.words.empty() && c.words[0].text == "coproc" && c.words[0].quoting[0] == Quoting::None) {
    feeds = feeds || (c.group && runs_its_input(r, *c.group)) || (c.subshell && runs_its_input(r, *c.subshell));
    for (std::size_t k = 1; k < c.words.size(); ++k)
      feeds = feeds || (!is_option(c.words[k]) && (is_shell_like(program_name(c.words[k])) || has_expansion(c.words[k])));
  }
  if (feeds && !fed_) {
    fed_ = true;
    ++state_version_;
  }
  return out;
}

void ShellJudge::judge_redirect(const Redirect& rd, Scope& scope, Ctx& ctx) {
  const std::string& op = rd.op;
  // What a redirection opens on a descriptor other than the input is no input of the
  // command's own: kept by descriptor ("3<<< text"; read -u 3 takes it).
  const bool other_fd = rd.fd > 0 && op.find('>') == std::string::npos;
  if (op == "<<" || op == "<<-" || op == "<<<") {
    // A here-document or here-string is read; what its substitutions print, too.
    Stream s;
    s.owner = current_owner_;
    s.borrowed = &rd.target;
    s.source = word_source(rd.target, ctx);
    s.verbatim = true;
    s.unchecked = prints_unchecked(rd.target, scope);
    if (other_fd) {
      ctx.fds.emplace_back(rd.fd, std::move(s));
    } else {
      ctx.in = std::move(s);
    }
    return;
  }
  // "<&3": the input is what descriptor 3 holds.
  if (op == "<&" && !rd.target.text.empty() && rd.target.text.find_first_not_of("0123456789") == std::string::npos &&
      rd.target.text.size() < 5 && !network_fds_) {
    const Stream* s = descriptor(ctx, std::stoi(rd.target.text));
    Stream copied = s != nullptr ? *s : source_stream(Source::Local);
    if (other_fd) {
      ctx.fds.emplace_back(rd.fd, std::move(copied));
    } else {
      ctx.in = std::move(copied);
    }
    return;
  }
  if (other_fd && op != "<&") {
    // Another descriptor opened on a file: what the file holds can't be told here.
    Ctx opened;
    opened.subs = ctx.subs;
    opened.in = Stream{};
    Redirect as_input = rd;
    as_input.fd = -1;
    judge_redirect(as_input, scope, opened);
    ctx.fds.emplace_back(rd.fd, opened.in.empty() ? source_stream(Source::Local) : std::move(opened.in));
    return;
  }
  note_credentials(rd.target, scope);
  // A connection bash opens for a redirection (/dev/tcp, /dev/udp), or a file it can't tell:
  // from then on, a descriptor copied onto another may carry what the network sends
  // ("exec 3<>/dev/tcp/...; sh <&3", "bash -i >& /dev/tcp/... 0>&1").
  if (!network_fds_ && may_be_network(rd.target, scope)) {
    network_fds_ = true;
    ++state_version_;
  }
  if (op == "<&" || op == ">&") {
    // A descriptor (a number, or a variable that holds one: "{fd}<>..."), or (">&file") a
    // file written.
    if ((!rd.target.text.empty() && rd.target.text.find_first_not_of("0123456789-") == std::string::npos) ||
        has_expansion(rd.target)) {
      if (network_fds_) ctx.in = source_stream(Source::Network);
      return;
    }
  }
  const bool writes = op.find('>') != std::string::npos;
  // A process substitution as the file.
  for (const auto& ws : rd.target.scripts) {
    if (ws.kind == '<' && !writes) {
      if (const Stream* sub = ctx.sub(ws.script)) ctx.in = *sub;
      return;
    }
    if (ws.kind == '>') return;
  }
  if (writes) {
    judge_written_path(rd.target, scope);
    record_written(rd.target, scope);
  }
  if (op == "<" || op == "<>") {
    const std::string& t = rd.target.text;
    if (t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/")) {
      ctx.in = source_stream(Source::Network);
    } else if (const std::string* text = known_file(rd.target, scope)) {
      ctx.in = known_stream({plain_word(*text)});
    } else if (t != "/dev/stdin" && t != "/dev/fd/0") {
      ctx.in = source_stream(is_written(rd.target, scope) ? Source::Written : Source::Local);
    }
  }
}

// Whether a redirection's file may be a network connection.
bool ShellJudge::may_be_network(const ShellWord& target, const Scope& scope) {
  auto network = [](std::string_view t) { return t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/"); };
  if (network(target.text)) return true;
  for (const Place& place : scope.folders)
    for (const ShellWord& e : expanded(target, place, nullptr))
      if (network(e.text) || e.text.find(kUnknown) != std::string::npos) return true;
  return false;
}

}  // namespace orv::computer::safety
