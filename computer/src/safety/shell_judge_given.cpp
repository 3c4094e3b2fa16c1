// The shell judge (shell_judge.h) on texts programs run as commands: the options, environment
// variables and configuration keys of the closed table (given_commands.h), each read as the
// script it hands to a shell, and the files and input those programs read such text from.
#include "safety/shell_judge.h"

#include "orv/text.h"
#include "orv/unicode_text.h"
#include "safety/command_languages.h"
#include "safety/command_reasons.h"
#include "safety/tcl_commands.h"

namespace orv::computer::safety {

// name: the program, or nothing for a program word that may be any of the table's.
void ShellJudge::judge_given_commands(std::optional<std::string_view> name, Ctx& ctx, Scope& scope, std::size_t p) {
  if (name && !takes_commands(*name)) return;
  const GivenCommands given = given_commands(name, ctx.words, p);
  // The data the scripts it runs get on their input.
  Stream data = given.data_input ? ctx.in : Stream{};
  for (const auto& [word, from] : given.data)
    if (auto s = given_file(word_tail(ctx.words[word], from), ctx, scope, true)) data = merge(std::move(data), *s);
  struct Restore {
    Stream& slot;
    Stream saved;
    ~Restore() { slot = std::move(saved); }
  } restore{given_input_, std::exchange(given_input_, std::move(data))};
  // A text given again (make -f - -f -, -c x -c x) reads as it did while nothing it depends on
  // changed.
  std::unordered_set<std::string> judged;
  std::string key;
  for (const GivenCommand& c : given.commands) {
    if (verdict.reason) return;
    if (c.text == CommandText::Make || c.text == CommandText::Sed) continue;  // read together below
    key.assign({static_cast<char>(c.text), static_cast<char>(c.file)});
    key += std::to_string(state_version_);
    for (std::size_t k = c.word; k < c.to; ++k) {
      const ShellWord& w = ctx.words[k];
      const std::size_t from = k == c.word ? c.from : 0;
      key += '\0';
      key.append(w.text, from);
      key.append(reinterpret_cast<const char*>(w.quoting.data()) + from, w.quoting.size() - from);
    }
    if (judged.insert(key).second) judge_given(ctx, given, c, scope);
  }
  if (given.input) judge_given_stream(ctx.in, *given.input, ctx, scope, &given);
  if (!verdict.reason && (!name || *name == "make" || *name == "gmake"))
    judge_joined_texts(ctx, given, CommandText::Make, scope);
  if (!verdict.reason) judge_joined_texts(ctx, given, CommandText::Sed, scope);
}

// The texts a program reads all as one, joined by line breaks: make's --eval texts first and
// then its makefiles (what one sets, the others use: make -E 'x:=rm -rf' -E 'all:;$(x) ~'),
// and sed's -e scripts and -f files in order (a command's text may go on in the next: sed -e
// '1e\' -e 'cmd'). Without -f, make reads GNUmakefile, makefile or Makefile in its folder: one
// the command wrote is read when its text is known, and refused when not.
void ShellJudge::judge_joined_texts(const Ctx& ctx, const GivenCommands& given, CommandText kind, Scope& scope) {
  std::vector<std::vector<std::string>> pieces;  // each piece's texts, any of which it may be
  std::vector<std::vector<std::string>> files;
  bool file_named = false, any = false;
  for (const GivenCommand& c : given.commands) {
    if (c.text != kind) continue;
    any = true;
    const ShellWord word = word_tail(ctx.words[c.word], c.from);
    if (!c.file) {
      (kind == CommandText::Make ? pieces : files).push_back(given_texts(ctx, word, scope));
      continue;
    }
    file_named = true;
    // make reads a makefile of a tree the command fetched as a build tool does.
    if (auto s = given_file(word, ctx, scope, kind != CommandText::Make)) {
      if (auto reason = source_reason(s->source)) refuse(*reason);
      if (auto texts = stream_texts(*s, ctx, scope); !texts.empty()) files.push_back(std::move(texts));
    }
  }
  if (kind == CommandText::Make && !file_named &&
      !(known_files_.empty() && written_.empty() && !written_unknown_)) {
    std::vector<std::string> defaults;
    for (std::string_view name : {"GNUmakefile", "makefile", "Makefile"}) {
      const ShellWord path = given.folder ? within(ctx.words[*given.folder], name) : plain_word(name);
      if (const std::string* text = known_file(path, scope)) {
        defaults.push_back(*text);
      } else if (written_file(path, scope)) {
        refuse(kUncheckedScriptReason);
      }
    }
    if (!defaults.empty()) files.push_back(std::move(defaults));
  }
  if (verdict.reason || (!any && files.empty())) return;
  for (auto& f : files) pieces.push_back(std::move(f));
  std::erase_if(pieces, [](const std::vector<std::string>& p) { return p.empty(); });
  if (pieces.empty()) return;
  auto judge_choice = [&](const std::vector<std::size_t>& choice) {
    std::string text;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) text += '\n';
      text += pieces[k][choice[k]];
    }
    if (kind == CommandText::Make) {
      judge_makefile(text, ctx, scope);
    } else {
      judge_sed(text, ctx, scope, &given);
    }
  };
  std::size_t count = 1;
  for (const auto& p : pieces) count = std::min(count * p.size(), kMaxValues + 1);
  std::vector<std::size_t> choice(pieces.size(), 0);
  if (count <= kMaxValues) {
    // Every choice of one text for each piece.
    while (!verdict.reason) {
      judge_choice(choice);
      std::size_t k = 0;
      while (k < pieces.size() && ++choice[k] == pieces[k].size()) choice[k++] = 0;
      if (k == pieces.size()) break;
    }
    return;
  }
  // More than can be told apart: each text of each piece with the first of the others.
  judge_choice(choice);
  for (std::size_t k = 0; k < pieces.size() && !verdict.reason; ++k)
    for (std::size_t m = 1; m < pieces[k].size() && !verdict.reason; ++m) {
      choice.assign(pieces.size(), 0);
      choice[k] = m;
      judge_choice(choice);
    }
}

void ShellJudge::judge_given(const Ctx& ctx, const GivenCommands& given, const GivenCommand& c, Scope& scope) {
  const auto& words = ctx.words;
  if (c.file) {
    // make reads a makefile of a tree the command fetched as a build tool does.
    if (auto s = given_file(word_tail(words[c.word], c.from), ctx, scope, c.text != CommandText::Make))
      judge_given_stream(*s, c.text, ctx, scope, &given);
    return;
  }
  if (c.text == CommandText::Script) {
    if (c.to > c.word + 1) {
      // A program and its words (xterm -e, git bisect run, ip netns exec): the first word is
      // run as a script when it is one, the others are its words as they stand.
      std::string text = words[c.word].text;
      for (std::size_t k = c.word; k < c.to; ++k) {
        if (auto reason = source_reason(word_source(words[k], ctx))) refuse(*reason);
        if (k == c.word) continue;
        text += ' ';
        text += quoted(words[k]);
      }
      judge_given_script(text, ctx, scope);
      return;
    }
    Scope inner = scope;
    // A word handed over as it stands: a shell's -c script.
    if (c.from == 0) {
      (void)judge_script_words(ctx, c.word, c.to, inner, ctx.nesting, given_input_);
      return;
    }
    Ctx one = ctx;
    one.words = composed_.emplace_back(1, word_tail(words[c.word], c.from));
    one.words_plain = false;
    (void)judge_script_words(one, 0, 1, inner, ctx.nesting, given_input_);
    return;
  }
  if (c.text == CommandText::GitConfig && c.to > c.word + 1) {
    // git config key value: the value as the key says.
    for (const std::string& key : given_texts(ctx, words[c.word], scope))
      if (auto kind = git_command_key(key))
        for (const std::string& value : given_texts(ctx, words[c.to - 1], scope))
          judge_given_text(value, *kind, ctx, scope, &given);
    return;
  }
  for (const std::string& text : given_texts(ctx, word_tail(words[c.word], c.from), scope))
    judge_given_text(text, c.text, ctx, scope, &given);
}

// The texts a word hands a program: its known values in place, a parameter that can't be told
// as written (read again, it still can't be told). Text from the network, a decoder or a file
// the command wrote is refused.
std::vector<std::string> ShellJudge::given_texts(const Ctx& ctx, const ShellWord& w, const Scope& scope) {
  if (auto reason = source_reason(word_source(w, ctx))) refuse(*reason);
  for (const auto& ws : w.scripts)
    if (const Stream* s = ctx.sub(ws.script); s != nullptr)
      if (auto reason = source_reason(s->source)) refuse(*reason);
  if (verdict.reason) return {};
  if (w.text.find('$') == std::string::npos && w.scripts.empty()) return {w.text};
  const ExpansionPlace place = at(scope.folders.front());
  auto e = values_.text(with_printed_text(w, place), place, nullptr, true);
  if (e.unbounded || e.unchecked) refuse(kUncheckedScriptReason);
  std::vector<std::string> out;
  for (auto& alternative : e.alternatives) {
    if (out.size() >= kMaxValues) break;
    out.push_back(std::move(alternative.text));
  }
  if (out.empty()) out.push_back(w.text);
  return out;
}

void ShellJudge::judge_given_script(std::string_view text, const Ctx& ctx, const Scope& scope) {
  if (verdict.reason) return;
  // Past the allowance (or the depth) nothing more is read, nor kept: a text may give a great
  // many scripts.
  if (over_budget_ || !spend(text.size())) {
    note_unread(text);
    return;
  }
  Scope inner = scope;
  given_scripts_.emplace_back(text);
  (void)judge_text(given_scripts_.back(), inner, ctx.nesting + kRereadDepth, given_input_);
}

void ShellJudge::judge_given_text(std::string_view text, CommandText kind, const Ctx& ctx, Scope& scope,
                                  const GivenCommands* given) {
  if (verdict.reason) return;
  switch (kind) {
    case CommandText::Script: judge_given_script(text, ctx, scope); return;
    case CommandText::GitAlias:
    case CommandText::GitCredential:
    case CommandText::GitBang:
      if (auto script = git_value_script(kind, text)) judge_given_script(*script, ctx, scope);
      return;
    case CommandText::GitConfig: {
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) return;
      if (auto key_kind = git_command_key(text.substr(0, eq)))
        judge_given_text(text.substr(eq + 1), *key_kind, ctx, scope, given);
      return;
    }
    case CommandText::GitConfigEnv: {
      // key=VARIABLE: what the variable holds.
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) return;
      auto key_kind = git_command_key(text.substr(0, eq));
      if (!key_kind) return;
      const ShellWord variable = plain_word("${" + std::string(text.substr(eq + 1)) + "}", Quoting::Double);
      for (const std::string& value : given_texts(ctx, variable, scope)) judge_given_text(value, *key_kind, ctx, scope);
      return;
    }
    case CommandText::GitParameters:
      for (const auto& [key, value] : git_config_parameters(text))
        judge_given_text(key + "=" + value, CommandText::GitConfig, ctx, scope);
      return;
    case CommandText::GitExt:
      if (auto script = git_ext_command(text)) judge_given_script(*script, ctx, scope);
      return;
    case CommandText::SshOption:
      if (auto script = ssh_option_command(text, home_)) judge_given_script(*script, ctx, scope);
      return;
    case CommandText::SshConfig: judge_ssh_config(text, ctx, scope); return;
    case CommandText::TarCheckpoint:
      if (auto script = tar_checkpoint_command(text)) judge_given_script(*script, ctx, scope);
      return;
    case CommandText::AptOption:
      if (auto script = apt_option_command(text)) judge_given_script(*script, ctx, scope);
      return;
    case CommandText::LessOpen: judge_given_script(less_open_command(text), ctx, scope); return;
    case CommandText::Ex: {
      judge_code(text, scope, ctx.nesting);
      // Every "!" may start a shell command that runs to the line's end, so a line of many gives
      // as many overlapping scripts. Reading each costs its length from the allowance: when
      // they can't all be paid for, the allowance is spent now rather than after reading the
      // first of them again and again.
      const std::vector<std::string_view> scripts = ex_shell_commands(text);
      std::size_t total = 0;
      for (std::string_view script : scripts) total += script.size();
      if (total > allowance_.limit() - allowance_.used()) {
        (void)spend(total);
        note_unread(text);
        return;
      }
      for (std::string_view script : scripts) judge_given_script(script, ctx, scope);
      return;
    }
    case CommandText::Lisp: judge_code(text, scope, ctx.nesting); return;
    case CommandText::Sed: judge_sed(text, ctx, scope, given); return;
    case CommandText::Make: judge_makefile(text, ctx, scope); return;
    case CommandText::SftpBatch: judge_sftp_batch(text, ctx, scope); return;
    case CommandText::Tcl: {
      const TclRuns runs = tcl_runs(text);
      if (runs.unknown_script) refuse(kUncheckedScriptReason);
      if (runs.unread) note_unread(text);
      for (const std::string& script : runs.scripts) judge_given_script(script, ctx, scope);
      return;
    }
  }
}

// A program's text from a stream (its input, a file): text from elsewhere is refused, text the
// floor can read is judged.
void ShellJudge::judge_given_stream(const Stream& s, CommandText kind, const Ctx& ctx, Scope& scope,
                                    const GivenCommands* given) {
  if (auto reason = source_reason(s.source)) refuse(*reason);
  if (verdict.reason) return;
  for (const std::string& text : stream_texts(s, ctx, scope)) judge_given_text(text, kind, ctx, scope, given);
}

// The texts a program reads from a stream: a here-document or here-string as the shell expands
// it (known values, and what its substitutions print, in place); other text as it stands.
std::vector<std::string> ShellJudge::stream_texts(const Stream& s, const Ctx& ctx, const Scope& scope) {
  if (!s.has_known()) return {};
  if (s.borrowed != nullptr) {
    const ShellWord& w = *s.borrowed;
    bool expands = !w.scripts.empty();
    for (std::size_t i = 0; i < w.text.size() && !expands; ++i)
      expands = w.text[i] == '$' && w.quoting[i] != Quoting::Literal;
    if (expands) return given_texts(ctx, w, scope);
  }
  return {joined(s)};
}

// The text of a file a program reads: its input ("-"), a process substitution, a file the
// command wrote (its text when known); nothing for a file already on the computer, which is
// judged as a script on disk is. trees: a file in a tree the command fetched counts as written.
std::optional<Stream> ShellJudge::given_file(const ShellWord& file, const Ctx& ctx, const Scope& scope, bool trees) {
  for (const auto& ws : file.scripts)
    if (ws.kind == '<')
      if (const Stream* s = ctx.sub(ws.script)) return *s;
  if (one_of(file.text, {"-", "/dev/stdin", "/dev/fd/0"})) return ctx.in;
  if (const std::string* text = known_file(file, scope)) return known_stream({plain_word(*text)});
  if (written_file(file, scope) || (trees && in_written_tree(file, scope))) return source_stream(Source::Written);
  return std::nullopt;
}

// A variable whose value a program runs as a command, set in the command (NAME=value, export,
// env, declare): its value read as that command.
void ShellJudge::judge_command_variable(const std::string& name, const ShellWord& w, std::size_t value_at,
                                        const Ctx& ctx, Scope& scope) {
  // BASH_ENV (and ENV, for an interactive sh): a file the shell runs before its script, its
  // name expanded as in double quotes. Judged as that shell would source it: a file the
  // command wrote runs what it wrote, one it fetched can't be checked first.
  if (name == "BASH_ENV" || name == "ENV") {
    for (const std::string& text : given_texts(ctx, word_tail(w, value_at), scope)) {
      if (verdict.reason) return;
      // A quote or a final backslash in the name can't be set in quotes as it is: whether it
      // names a file the command wrote can't be told.
      if (text.find('"') != std::string::npos || text.ends_with('\\')) {
        if (written_unknown_ || !written_.empty() || !written_trees_.empty() || !known_files_.empty())
          refuse(kUncheckedScriptReason);
        continue;
      }
      if (text.empty()) continue;
      Scope inner = scope;
      (void)judge_text(". \"" + text + "\"", inner, ctx.nesting + kRereadDepth, Stream{});
    }
    return;
  }
  // The shell's tables of commands and aliases, written item by item: BASH_CMDS[ls]=/bin/rm
  // is hash -p /bin/rm ls, BASH_ALIASES[ll]=find an alias.
  for (const std::string_view table : {"BASH_CMDS[", "BASH_ALIASES["}) {
    if (!name.starts_with(table) || !name.ends_with(']')) continue;
    const std::string key = name.substr(table.size(), name.size() - table.size() - 1);
    const std::vector<std::string> texts = given_texts(ctx, word_tail(w, value_at), scope);
    if (texts.size() != 1 || texts.front().find('$') != std::string::npos) return refuse(kUncheckedScriptReason);
    aliases_[key] = Alias{table == "BASH_CMDS[" ? quoted(plain_word(texts.front())) : texts.front(), false};
    ++state_version_;
    return;
  }
  // A prompt (PS4 before each command traced, the others in an interactive shell) has its
  // substitutions run each time it is shown.
  if (one_of(name, {"PS0", "PS1", "PS2", "PS4"})) {
    for (const std::string& text : given_texts(ctx, word_tail(w, value_at), scope))
      if (!verdict.reason) judge_expanded_text(text, scope, ctx.nesting);
    return;
  }
  // make and tar take the options in MAKEFLAGS and TAR_OPTIONS as their own (--eval's text,
  // --checkpoint-action's command among them): read as the words of such a command, widely (a
  // shell's reading splits at more than theirs does).
  if (one_of(name, {"MAKEFLAGS", "GNUMAKEFLAGS", "TAR_OPTIONS"})) {
    const std::string program = name == "TAR_OPTIONS" ? "tar " : "make ";
    for (const std::string& text : given_texts(ctx, word_tail(w, value_at), scope))
      if (!verdict.reason) judge_built_script(program + text, scope, ctx.nesting);
    return;
  }
  std::optional<CommandText> kind = command_variable(name);
  // GIT_CONFIG_VALUE_<n>: the value of the key GIT_CONFIG_KEY_<n> names, or of any key when
  // that can't be told.
  constexpr std::string_view kValue = "GIT_CONFIG_VALUE_";
  if (!kind && name.starts_with(kValue)) {
    const std::string key_name = "GIT_CONFIG_KEY_" + name.substr(kValue.size());
    std::vector<std::string> keys;
    for (const ShellWord& other : ctx.words)
      if (other.text.starts_with(key_name + "=")) {
        auto texts = given_texts(ctx, word_tail(other, key_name.size() + 1), scope);
        keys.insert(keys.end(), texts.begin(), texts.end());
      }
    if (keys.empty()) keys = given_texts(ctx, plain_word("${" + key_name + "}", Quoting::Double), scope);
    for (const std::string& key : keys) {
      if (key.find('$') != std::string::npos || key.find(kUnknown) != std::string::npos) {
        kind = CommandText::Script;
        break;
      }
      if (auto key_kind = git_command_key(key)) kind = key_kind;
    }
    if (!kind) return;
  }
  if (!kind) return;
  for (const std::string& text : given_texts(ctx, word_tail(w, value_at), scope)) judge_given_text(text, *kind, ctx, scope);
}

void ShellJudge::judge_sed(std::string_view script, const Ctx& ctx, Scope& scope, const GivenCommands* given) {
  SedRuns runs = sed_runs(script);
  for (const std::string& command : runs.commands) judge_given_script(command, ctx, scope);
  if (runs.unreadable) refuse(kUncheckedScriptReason);
  if (!runs.runs_input || verdict.reason) return;
  // e alone: each line it reads runs as a command.
  if (given == nullptr || given->inputs.empty()) {
    Scope inner = scope;
    (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
    return;
  }
  for (std::size_t input : given->inputs)
    if (auto s = given_file(ctx.words[input], ctx, scope, true)) {
      Scope inner = scope;
      (void)judge_stream_as_script(*s, inner, ctx.nesting);
    }
}

void ShellJudge::judge_makefile(std::string_view text, const Ctx& ctx, const Scope& scope) {
  if (!spend(text.size())) {
    note_unread(text);
    return;
  }
  // Variables set on make's command line, which the makefile can't change.
  std::vector<std::pair<std::string, std::string>> overrides;
  bool program_seen = false;
  for (const ShellWord& w : ctx.words) {
    const std::size_t n = assignment_name(w);
    if (n == 0) {
      program_seen = true;
      continue;
    }
    if (!program_seen || w.text[n] != '=') continue;
    overrides.emplace_back(w.text.substr(0, n), w.text.substr(n + 1));
  }
  MakefileRuns runs = makefile_runs(text, overrides, allowance_);
  // What the reading couldn't follow may be any command.
  if (runs.unread) note_unread(text);
  for (std::string& script : runs.scripts) {
    if (verdict.reason) return;
    if (!runs.shell) {
      judge_given_script(script, ctx, scope);
    } else {
      // Its shell runs each recipe: SHELL .SHELLFLAGS recipe.
      judge_given_script(*runs.shell + " " + runs.shell_flags + " " + quoted(plain_word(script)), ctx, scope);
    }
  }
}

// sftp's batch: its "!" lines run in a local shell; its gets write files here.
void ShellJudge::judge_sftp_batch(std::string_view text, const Ctx& ctx, const Scope& scope) {
  SftpBatch batch = sftp_batch(text);
  for (const std::string& command : batch.local_commands) judge_given_script(command, ctx, scope);
  for (const auto& [remote, local] : batch.gets)
    record_written(plain_word(local.empty() ? last_name(remote) : std::string_view(local)), scope);
  if (batch.names_unknown) record_tree(TreeTarget{}, scope);
  if (batch.folder_unknown) {
    written_unknown_ = true;
    ++state_version_;
  }
}

// An ssh configuration: each line an option as -o gives it; "Match ... exec command" runs its
// command too.
void ShellJudge::judge_ssh_config(std::string_view text, const Ctx& ctx, Scope& scope) {
  for (std::string_view line : collect_split(text, '\n')) {
    line = trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() > 5 && ascii_lower(line.substr(0, 5)) == "match" && (line[5] == ' ' || line[5] == '\t')) {
      const std::string lowered = ascii_lower(line);
      for (std::size_t at = lowered.find("exec"); at != std::string::npos; at = lowered.find("exec", at + 4)) {
        std::string_view rest = trim_white_space(line.substr(at + 4));
        if (rest.starts_with('=')) rest = trim_white_space(rest.substr(1));
        std::string_view command = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
        if (rest.starts_with('"')) {
          const std::size_t close = rest.find('"', 1);
          command = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        }
        if (auto script = ssh_option_command("ProxyCommand=" + std::string(command), home_))
          judge_given_script(*script, ctx, scope);
      }
      continue;
    }
    judge_given_text(line, CommandText::SshOption, ctx, scope);
  }
}

// Text the judgement built to read as a script: kept while the judgement lasts, as its reading
// points into it.
void ShellJudge::judge_built_script(std::string text, const Scope& scope, int nesting) {
  code_strings_.push_back(std::move(text));
  Scope inner = scope;
  (void)judge_text(code_strings_.back(), inner, nesting + kRereadDepth, Stream{});
}

// Text whose substitutions run as a here-document's body runs them (a prompt, a value read as
// arithmetic).
void ShellJudge::judge_expanded_text(std::string_view text, const Scope& scope, int nesting) {
  judge_built_script(": <<ORV_TEXT\n" + std::string(text) + "\nORV_TEXT\n", scope, nesting);
}

// A group in parentheses after a command's words, as zsh reads it: a glob's qualifiers, where
// "e" runs the text between the delimiters after it ("e:...:", "e{...}"; a delimiter quoted or
// escaped doesn't end it) and "+" runs the command it names, for each file ("#q" begins them
// inside a pattern). zsh expands the word first, so a value stands in the text, and the
// strings of other qualifiers (P's) are expanded too. Every "e" and "+" is taken for one:
// reading more than zsh would only judges more.
void ShellJudge::judge_glob_qualifiers(std::string_view group, const Scope& scope, int nesting) {
  if (holds_substitution(group)) judge_expanded_text(group, scope, nesting);
  // Groups nest, and each is read again here: charged, so that deep nesting costs no more than
  // the allowance.
  if (group.find_first_of("e+") == std::string_view::npos || verdict.reason || !spend(group.size())) return;
  ShellReading unused;
  const ShellWord word = read_shell_word(group, unused);
  std::vector<ShellWord> forms;
  if (has_expansion(word)) forms = expanded(word, scope.folders.front(), nullptr);
  if (forms.empty()) forms.push_back(word);
  for (const ShellWord& form : forms) {
    const std::string& t = form.text;
    auto plain = [&](std::size_t k) { return form.quoting[k] == Quoting::None; };
    // Delimiters already seen not to close from an earlier "e": they close from no later one.
    std::bitset<256> unclosed;
    for (std::size_t i = 0; i < t.size() && !verdict.reason; ++i) {
      if (!plain(i)) continue;
      if (t[i] == '+') {
        std::size_t end = i + 1;
        while (end < t.size() && is_identifier_char(t[end])) ++end;
        if (end > i + 1) judge_built_script(t.substr(i + 1, end - i - 1), scope, nesting);
        continue;
      }
      if (t[i] != 'e' || i + 1 >= t.size()) continue;
      const char open = t[i + 1];
      const char close = open == '{' ? '}' : open == '[' ? ']' : open == '(' ? ')' : open == '<' ? '>' : open;
      if (unclosed[static_cast<unsigned char>(close)]) continue;
      std::size_t end = i + 2;
      while (end < t.size() && !(t[end] == close && plain(end)))
        end += t[end] == '\\' && plain(end) && end + 1 < t.size() && t[end + 1] == close ? 2 : 1;
      if (end >= t.size()) unclosed.set(static_cast<unsigned char>(close));
      // Each text looked through is charged: many "e"s with one far delimiter cost no more
      // than the allowance.
      if (!spend(end - i)) return;
      std::string code;
      for (std::size_t k = i + 2; k < end && k < t.size(); ++k)
        if (!(t[k] == '\\' && plain(k) && k + 1 < t.size() && t[k + 1] == close)) code += t[k];
      if (!code.empty()) judge_built_script(std::move(code), scope, nesting);
    }
  }
}

}  // namespace orv::computer::safety
