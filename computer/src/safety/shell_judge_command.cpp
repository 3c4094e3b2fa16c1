// The shell judge (shell_judge.h) on one command's words: its assignments, its words as the shell
// splits them, the program found among them, and a program it can't tell.
#include "safety/shell_judge.h"

#include <algorithm>
#include <iterator>

#include "orv/unicode_text.h"
#include "safety/command_reasons.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {

// The command's words, its wrappers set aside and its program judged. top: the words as
// written (aliases and assignments apply); else words composed by the floor (xargs, ...).
Stream ShellJudge::judge_words(Ctx& ctx, Scope& scope, CommandEffect& effect, bool top) {
  const auto& words = ctx.words;
  if (verdict.reason || words.empty()) return {};
  // Commands found among the words of commands (a program after an unknown one, find's
  // -exec, watch's words, ...) are followed this deep, and refused as unread beyond.
  if (words_depth_ >= kMaxWordsDepth) {
    std::string text;
    for (const auto& w : words) text += w.text + " ";
    note_unread(text);
    over_budget_ = true;
    return {};
  }
  Restore<int> depth(words_depth_, words_depth_ + 1);
  judge_arithmetic_values(scope, ctx.nesting);
  judge_prompt_expansions(ctx, scope);
  if (verdict.reason) return {};
  // IFS=value before a program is its own, not that of commands found among its words.
  Restore<std::optional<std::optional<std::string>>> separators(program_separators_, std::nullopt);
  // bash's conditional ("[[ ... ]]", as the command's text gives it) expands its words without
  // splitting them or matching them as file names, and compares the word after "==", "=",
  // "!=" or "=~" as a pattern: that one names no file at all. Not where "[[" may be something
  // else the command made: an alias or a function (zsh can disable the reserved word), or a
  // program sh would run.
  const bool conditional = top && begins_conditional(words) && !conditional_unsure_ &&
                           !programs_made_.contains("[[") && !aliases_.contains("[[") && !functions_.contains("[[");
  if (!ctx.words_judged) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (!conditional) {
        note_credentials(words[k], scope);
        continue;
      }
      if (k > 0 && words[k - 1].scripts.empty() && one_of(words[k - 1].text, {"==", "=", "!=", "=~"})) continue;
      ShellWord literal = words[k];
      for (std::size_t c = 0; c < literal.text.size(); ++c) {
        const char glob = literal.text[c];
        if (literal.quoting[c] == Quoting::None && (glob == '*' || glob == '?' || glob == '['))
          literal.quoting.set(c, Quoting::Literal);
      }
      note_credentials(literal, scope);
    }
    // bash evaluates an array's subscript as arithmetic wherever a name with one is given
    // (assignments, read, printf -v, unset, declare, getopts, let, [[ -v and the number tests,
    // $[...]), and a command substitution in it runs even where it was quoted: such text is
    // judged for what it runs.
    auto runs_in_subscript = [](std::string_view t) {
      const std::size_t open = t.find('[');
      return open != std::string_view::npos && holds_substitution(t.substr(open));
    };
    auto subscript = [&](const ShellWord& w) {
      if (runs_in_subscript(w.text)) {
        judge_expanded_text(w.text, scope, ctx.nesting);
        return;
      }
      // The "[" may come from a value ("a${b}\$(...)]").
      if (!has_parameter(w) || !holds_substitution(w.text)) return;
      for (const ShellWord& e : expanded(w, scope.folders.front(), nullptr))
        if (!verdict.reason && runs_in_subscript(e.text)) judge_expanded_text(e.text, scope, ctx.nesting);
    };
    for (const auto& w : words) subscript(w);
    for (const auto& array : ctx.arrays)
      for (const auto& item : array.items) subscript(item);
    if (verdict.reason) return {};
  }

  if (top) {
    std::vector<std::string> used;
    if (auto expansion = alias_expansion(words, used)) {
      // Read again with these aliases not expanded in their own expansion.
      for (const auto& name : used) expanding_.insert(name);
      Stream out = judge_text(*expansion, scope, ctx.nesting + kRereadDepth, ctx.in);
      for (const auto& name : used) expanding_.erase(name);
      return out;
    }
  }

  // Assignments before the program (or alone), and every NAME=value word anywhere, which
  // some builtin may take as one (export, local, declare, let, ...).
  // name[subscript]=value: the "[" of an item's assignment, or 0.
  auto item_bracket = [](const ShellWord& w) -> std::size_t {
    const std::size_t bracket = w.text.find('[');
    if (bracket == 0 || bracket == std::string::npos || !is_identifier_start(w.text[0])) return 0;
    for (std::size_t k = 0; k < bracket; ++k)
      if (!is_identifier_char(w.text[k]) || w.quoting[k] != Quoting::None) return 0;
    const std::size_t close = w.text.find("]", bracket);
    if (close == std::string::npos || w.quoting[close] != Quoting::None) return 0;
    return w.text.compare(close, 2, "]=") == 0 || w.text.compare(close, 3, "]+=") == 0 ? bracket : 0;
  };
  std::size_t first = 0;
  while (first < words.size() && (is_assignment(words[first]) || item_bracket(words[first]) > 0 ||
                                  is_reserved_word(words[first].text)))
    ++first;
  const bool alone = first >= words.size();
  const bool declared = !alone && declares(program_name(words[first]));
  bool references = false;
  const bool associative = declared && declare_attributes(words, first, &references);
  // ${name:=word}: given as the words are expanded.
  if (top && !ctx.split) assign_defaults(words, scope);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].text.find('=') == std::string::npos) continue;
    if (std::size_t n = assignment_name(words[i])) {
      const std::string name = words[i].text.substr(0, n);
      note_setter(name, &words[i]);
      // The shell's own tables of aliases and commands, written whole or appended to: what
      // later names run can't be told (an item at a time is followed: BASH_ALIASES[ll]=...).
      if (one_of(name, {"BASH_ALIASES", "BASH_CMDS", "aliases", "galiases", "saliases"})) {
        refuse(kUncheckedScriptReason);
        return {};
      }
      if (Source source = word_source(words[i], ctx); source > Source::Local) {
        taint_[name] = std::max(taint_[name], source);
        ++state_version_;
      }
      const bool appends = words[i].text[n] == '+';
      const ArrayLiteral* array = nullptr;
      if (ctx.arrays_of == words.data())
        for (const ArrayLiteral& a : ctx.arrays)
          if (a.word == i) array = &a;
      if (alone || (i > first && declared)) {
        if (references && i > first && array == nullptr && !appends) {
          set_reference(name, words[i], n + 1, scope);
        } else if (array != nullptr) {
          set_array(name, *array, appends, associative, scope);
        } else if (appends) {
          append_variable(name, words[i], n + 2, scope);
        } else {
          set_variable(name, words[i], n + 1, scope, ctx);
        }
      }
      // A variable a program runs as a command (GIT_EDITOR, ...), for this program or all after it.
      if (array == nullptr) judge_command_variable(name, words[i], n + (appends ? 2 : 1), ctx, scope);
    } else if (std::size_t bracket = item_bracket(words[i])) {
      // name[i]=value: one item of an array, where the command sets it; elsewhere (a program's
      // word) it can't be told whether a builtin takes it as one.
      const std::string name = words[i].text.substr(0, bracket);
      note_setter(name, &words[i]);
      // zsh's tables: an item of aliases or functions names what a word runs, and one of
      // commands named in the text (bash arrays called commands are indexed by numbers or
      // values).
      const char key = words[i].text[bracket + 1];
      if (one_of(name, {"aliases", "galiases", "saliases", "functions", "dis_functions"}) ||
          (name == "commands" && !is_digit(key) && key != '$')) {
        refuse(kUncheckedScriptReason);
        return {};
      }
      if (alone || (i > first && declared)) {
        set_item(name, words[i], bracket, scope);
      } else {
        set_unknown(name);
      }
      // An item of the shell's own tables (BASH_CMDS[ls]=/bin/rm).
      if (const std::size_t close = words[i].text.find("]=", bracket);
          close != std::string::npos && (name == "BASH_CMDS" || name == "BASH_ALIASES"))
        judge_command_variable(words[i].text.substr(0, close + 1), words[i], close + 2, ctx, scope);
    }
  }
  if (alone) return {};
  // IFS=value before the program: the program splits text with it (read, eval, a function),
  // though its own words were split before it ran.
  for (std::size_t i = 0; i < first; ++i)
    if (std::size_t n = assignment_name(words[i]); n == 3 && words[i].text.starts_with("IFS="))
      program_separators_ = separators_of(words[i], n + 1, scope);

  // The words as the shell splits them (unquoted values at blanks, "$@", arrays), when that
  // gives other words: judged too.
  Stream split_out;
  // (Builtins that set the shell's own state read their words as they do it: set, for, read,
  // cd, ...)
  const Rule first_rule = has_expansion(words[first]) ? Rule::Other : rule_of(program_name(words[first]));
  if (!ctx.split && !conditional &&
      !one_of_rules(first_rule,
                    {Rule::Set, Rule::Shift, Rule::Setter, Rule::For, Rule::Alias, Rule::Cd, Rule::Popd})) {
    for (auto& composed : split_readings(words, first, scope)) {
      if (verdict.reason) return {};
      Ctx inner = ctx;
      inner.words = composed_.emplace_back(std::move(composed));
      inner.split = true;
      inner.words_judged = false;
      inner.words_plain = false;
      for (const auto& w : inner.words) note_credentials(w, scope);
      ProgramAt inner_at = program_index(inner.words, inner, scope);
      if (inner_at.index >= inner.words.size() || verdict.reason) continue;
      Scope copy = scope;
      CommandEffect ignored;
      split_out = merge(std::move(split_out), judge_program_in_its_folder(inner, copy, ignored, inner_at));
    }
    if (verdict.reason) return {};
  }

  ProgramAt at = program_index(words, ctx, scope);
  if (at.shell && at.index >= words.size() && !verdict.reason) {
    // A shell with no command reads its commands from its input.
    Scope inner = scope;
    return merge(std::move(split_out), judge_stream_as_script(ctx.in, inner, ctx.nesting));
  }
  if (at.index >= words.size() || verdict.reason) return split_out;
  return merge(std::move(split_out), judge_program_in_its_folder(ctx, scope, effect, at));
}

// The program where it runs: in the folder a wrapper changed into for it (env -C), which the
// shell itself doesn't change into.
Stream ShellJudge::judge_program_in_its_folder(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at) {
  if (!at.folder) return judge_program(ctx, scope, effect, at);
  Scope inner = scope;
  const ShellWord cd[] = {plain_word("cd"), *at.folder};
  CommandEffect changed;
  judge_cd(cd, 0, inner, changed);
  return judge_program(ctx, inner, effect, at);
}

// ${x@P} (bash) and ${(e)x} (zsh) expand the value once more, as a prompt or a word: the
// substitutions it holds run.
void ShellJudge::judge_prompt_expansions(const Ctx& ctx, const Scope& scope) {
  for (const ShellWord& w : ctx.words) {
    const std::string& t = w.text;
    for (std::size_t i = t.find("${"); i != std::string::npos && !verdict.reason; i = t.find("${", i + 2)) {
      if (!w.expands(i)) continue;
      std::size_t k = i + 2;
      bool again = false;
      if (k < t.size() && t[k] == '(') {
        const std::size_t close = t.find(')', k);
        if (close == std::string::npos) continue;
        again = t.find('e', k) < close;
        k = close + 1;
      }
      const std::size_t start = k;
      while (k < t.size() && is_identifier_char(t[k])) ++k;
      if (k == start || !(again || t.compare(k, 3, "@P}") == 0)) continue;
      const ShellWord value = plain_word("${" + t.substr(start, k - start) + "}", Quoting::Double);
      for (const std::string& text : given_texts(ctx, value, scope))
        if (!verdict.reason) judge_expanded_text(text, scope, ctx.nesting);
    }
  }
}

// Values set so far that run a substitution where bash reads them as arithmetic.
void ShellJudge::judge_arithmetic_values(const Scope& scope, int nesting) {
  ShellValues::ArithmeticTexts found = values_.take_arithmetic_texts();
  if (found.more) refuse(kUncheckedScriptReason);
  for (const std::string& text : found.texts) {
    if (verdict.reason) return;
    if (holds_substitution(text)) judge_expanded_text(text, scope, nesting);
    for (std::size_t open = text.find('('); open != std::string::npos && !verdict.reason;
         open = text.find('(', open + 1)) {
      const std::size_t close = text.find(')', open + 1);
      judge_glob_qualifiers(std::string_view(text).substr(open + 1, close == std::string::npos ? std::string::npos
                                                                                              : close - open - 1),
                            scope, nesting);
    }
  }
}

// The command's words (from first on) as the shell splits them, when some word splits into
// none or several, or its value makes it an option: each reading, those words replaced by
// what they stand for.
std::vector<std::vector<ShellWord>> ShellJudge::split_readings(std::span<const ShellWord> words, std::size_t first,
                                                               const Scope& scope) {
  std::vector<std::pair<std::size_t, std::vector<std::vector<ShellWord>>>> splits;
  std::size_t readings = 1;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!has_parameter(words[i]) && words[i].scripts.empty()) continue;
    auto fields = values_.fields(words[i], at(scope.folders.front()));
    // It splits, or a value makes it an option ("$o" holding -rf).
    bool splits_here = fields.alternatives.empty();
    for (const auto& alternative : fields.alternatives)
      splits_here = splits_here || alternative.size() != 1 ||
                    (is_option(alternative.front()) && !words[i].text.starts_with('-'));
    if (!splits_here) continue;
    if (fields.alternatives.empty()) fields.alternatives = {{unknown_word()}};
    readings *= fields.alternatives.size();
    splits.emplace_back(i, std::move(fields.alternatives));
  }
  if (splits.empty()) return {};
  // More readings than can be told apart: each word that splits stands for words unknown.
  if (readings > kMaxValues)
    for (auto& [index, alternatives] : splits) alternatives = {{unknown_word()}};
  std::vector<std::vector<ShellWord>> out(1);
  std::size_t next = 0;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (next < splits.size() && splits[next].first == i) {
      std::vector<std::vector<ShellWord>> grown;
      for (const auto& reading : out)
        for (const auto& alternative : splits[next].second) {
          auto r = reading;
          r.insert(r.end(), alternative.begin(), alternative.end());
          grown.push_back(std::move(r));
        }
      out = std::move(grown);
      ++next;
      continue;
    }
    for (auto& reading : out) reading.push_back(words[i]);
  }
  return out;
}

// The words from..to as the shell splits them, when they can be told (one reading, nothing
// unknown: an unknown value may split into any number of words).
std::optional<std::vector<ShellWord>> ShellJudge::split_words(std::span<const ShellWord> words, std::size_t from,
                                                              const Scope& scope) {
  std::vector<ShellWord> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    auto fields = values_.fields(words[i], at(scope.folders.front()));
    if (fields.unbounded || fields.alternatives.size() != 1) return std::nullopt;
    for (const ShellWord& f : fields.alternatives.front())
      if (f.text.find(kUnknown) != std::string::npos) return std::nullopt;
    out.insert(out.end(), fields.alternatives.front().begin(), fields.alternatives.front().end());
  }
  return out;
}

bool ShellJudge::declares(std::string_view name) {
  return one_of(name, {"export", "local", "declare", "typeset", "readonly", "integer", "float"});
}

bool ShellJudge::has_word(std::span<const ShellWord> words, std::size_t from, std::size_t to, std::string_view text) {
  for (std::size_t k = from; k < to && k < words.size(); ++k)
    if (words[k].text == text) return true;
  return false;
}

ShellJudge::ProgramNames ShellJudge::program_names(const ShellWord& w, const Ctx& ctx, const Scope& scope) {

  ProgramNames out;
  // A file the command copied, linked, moved or installed under this name may be any program.
  const auto made_by_command = [&] {
    if (programs_made_.empty()) return;
    for (const std::string& name : out.names)
      if (programs_made_.contains(unicode_lower(name))) out.unknown = true;
  };
  // Text the floor put in that can't be told (what xargs -I or a makefile's function gives).
  if (w.text.find(kUnknown) != std::string::npos) out.unknown = true;
  if (!has_expansion(w) && !out.unknown) {
    out.names.push_back(program_name(w));
    made_by_command();
    return out;
  }
  // A value built past the bound stands as any program; text from elsewhere is refused.
  if (const Source source = word_source(w, ctx); source != Source::Unbounded)
    if (auto reason = source_reason(source)) refuse(*reason);
  // Printed by a substitution: read when it can be, refused when it comes from elsewhere.
  for (const auto& ws : w.scripts) {
    const Stream* s = ctx.sub(ws.script);
    if (s == nullptr) continue;
    if (auto reason = source_reason(s->source)) refuse(*reason);
    if (s->source == Source::Local || s->find_words) out.unknown = true;
  }
  // What its parameters hold, each value it had so far.
  for (const ShellWord& e : expanded(w, scope.folders.front(), nullptr, true)) {
    if (e.text.find(kUnknown) != std::string::npos || e.text.empty()) {
      out.unknown = true;
      continue;
    }
    std::string name = program_name(e);
    if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
  }
  // A substitution's printed words stand for the program and more words: read them as a
  // command.
  for (const auto& ws : w.scripts) {
    const Stream* s = ctx.sub(ws.script);
    if (s != nullptr && s->has_known()) {
      std::string text = joined(*s);
      for (std::size_t k = 1; k < ctx.words.size(); ++k) {
        text += ' ';
        text += quoted(ctx.words[k]);
      }
      Scope inner = scope;
      (void)judge_text(text, inner, ctx.nesting + kRereadDepth, ctx.in);
    }
  }
  made_by_command();
  if (out.names.empty()) out.unknown = true;
  return out;
}

Stream ShellJudge::judge_program(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at) {
  // A file moved, copied, linked or installed keeps its marks under its new name: worked out
  // from what was before, recorded once the program's judgement has forgotten its names.
  std::vector<Carried> carried;
  if (!at.via_xargs) {
    carried = carried_marks(ctx.words, at.index, scope, ctx.in);
    std::vector<Carried> unpacked = decompressed_marks(ctx.words, at.index, scope);
    std::move(unpacked.begin(), unpacked.end(), std::back_inserter(carried));
  }
  Stream out = judge_program_itself(ctx, scope, effect, at);
  if (!carried.empty()) carry_marks(carried, scope);
  return out;
}

Stream ShellJudge::judge_program_itself(Ctx& ctx, Scope& scope, CommandEffect& effect, const ProgramAt& at) {
  const auto& words = ctx.words;
  const std::size_t p = at.index;

  // A file the command wrote, moved or edited (its text known only where it wrote it once
  // with ">" from text it knows) names no longer what it did, once the program has read it
  // (make -f, sed -f).
  struct Forget {
    std::unordered_map<std::string, std::string>& files;
    std::vector<std::string> paths;
    ~Forget() {
      for (const std::string& path : paths) files.erase(path);
    }
  } forget{known_files_, {}};
  if (!known_files_.empty() && !reads_files_only(program_name(words[p])))
    for (std::size_t k = 0; k < words.size(); ++k)
      if (k != p)
        for (const std::string& path : literal_paths(words[k], scope)) forget.paths.push_back(folded(path));
  // A script the command wrote, run as a program: judged by the interpreter its first line
  // names when its text is known, else refused; a tree it fetched runs its build entry points
  // as a build tool reads the tree.
  if (words[p].text.find('/') != std::string::npos) {
    if (const std::string* text = known_file(words[p], scope)) {
      judge_known_script(*text, script_kind(*text), scope, ctx.nesting);
    } else if (written_file(words[p], scope) ||
               (in_written_tree(words[p], scope) && !is_build_entry(program_name(words[p])))) {
      refuse(kUncheckedScriptReason);
    }
  }

  if (at.via_xargs) return judge_xargs(ctx, scope, at);

  ProgramNames names = program_names(words[p], ctx, scope);
  if (verdict.reason) return {};
  Stream out;
  bool handled = false;
  for (const std::string& name : names.names) {
    const bool function = functions_.contains(name);
    if (auto f = functions_.find(name); f != functions_.end()) {
      auto args = split_words(words, p + 1, scope);
      ProgramSeparators separators(*this);
      out = merge(std::move(out), call_function(name, f->second, scope, ctx.nesting, ctx.in, std::move(args)));
      handled = true;
    }
    bool known = false;
    out = merge(std::move(out), judge_named(name, ctx, scope, effect, p, known));
    handled = handled || known;
    judge_given_commands(name, ctx, scope, p);
    if (verdict.reason) return {};
    // A program the computer may not have runs the command's own handler of commands not found
    // (bash's command_not_found_handle, zsh's command_not_found_handler) with the command's
    // words, its name first.
    if (!function && !known)
      for (const char* handler : {"command_not_found_handle", "command_not_found_handler"})
        if (auto f = functions_.find(handler); f != functions_.end()) {
          ProgramSeparators separators(*this);
          out = merge(std::move(out), call_function(handler, f->second, scope, ctx.nesting, ctx.in,
                                                    split_words(words, p, scope)));
          if (verdict.reason) return {};
        }
    if (!known) {
      scan_for_programs(ctx, scope, p);
      auto& early = early_calls_[name];
      if (early.size() < kMaxFolders) early.push_back(scope.folders.get());
    }
  }
  if (names.unknown) {
    out = merge(std::move(out), judge_unknown_program(ctx, scope, p));
    scan_for_programs(ctx, scope, p);
  }
  (void)handled;
  return out;
}

// Whether a word may stand for options the floor can't read: what it expands to may begin with
// text that can't be told (a "-rf" of its own), or split there into words that do. A value it
// can tell was read as the words it splits into (split_readings).
bool ShellJudge::may_hold_options(const ShellWord& w, const Scope& scope) {
  if (!has_expansion(w) && w.text.find(kUnknown) == std::string::npos) return false;
  const bool splits = may_split(w);
  const auto alternatives = expanded(w, scope.folders.front(), nullptr);
  if (alternatives.empty()) return true;
  for (const ShellWord& e : alternatives) {
    if (!e.text.empty() && e.text[0] == kUnknown && e.quoting[0] == Quoting::None) return true;
    if (splits)
      for (std::size_t k = 0; k < e.text.size(); ++k)
        if (e.text[k] == kUnknown && e.quoting[k] == Quoting::None) return true;
  }
  return false;
}

// A word among the arguments of a program the floor doesn't know that names a program it has
// rules for: the program may run it with the words after it.
void ShellJudge::scan_for_programs(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    if (has_expansion(words[k])) continue;
    std::string name = program_name(words[k]);
    if (!has_rules(name) && !functions_.contains(name)) continue;
    Ctx inner = ctx;
    inner.words = words.subspan(k);
    Scope copy = scope;
    CommandEffect ignored;
    (void)judge_words(inner, copy, ignored, false);
    return;
  }
}

bool ShellJudge::has_rules(std::string_view name) const {
  static const auto* names = new std::unordered_set<std::string_view>{
      "rm",       "srm",        "find",     "rsync",    "git",      "dd",        "dcfldd",     "shred",
      "tee",      "security",   "eval",     "trap",     "source",   ".",         "xargs",      "watch",
      "su",       "runuser",    "sg",       "script",   "flock",    "parallel",  "tmux",       "screen",
      "at",       "batch",      "osascript", "telinit", "init",     "systemctl", "loginctl",   "kexec",
      "rtcwake",  "pm-suspend", "pm-hibernate", "shutdown", "reboot", "halt",    "poweroff",   "blkdiscard",
      "sgdisk",   "gdisk",      "sfdisk",   "fdisk",    "parted",   "gpt",       "mkswap",     "wipefs",
      "gh",       "secret-tool", "gpg",     "gpg2",     "aws",      "gcloud",    "az",         "op",
      "bw",       "pass",       "kwallet-query", "lpass", "keyring", "kubectl",  "dbus-send",  "gdbus",
      "busctl",   "qdbus",      "gnome-session-quit", "xfce4-session-logout", "cd", "pushd", "zzz",
      "rimraf",   "rclone",     "cmake",    "runit-init", "openrc-shutdown", "lxqt-leave",
      "cinnamon-session-quit", "setenforce", "aa-teardown", "ufw", "service", "invoke-rc.d"};
  return names->contains(name) || is_shell_like(name) || is_wrapper(name);
}

// A program word whose program can't be told: judged as each program the floor has rules
// for that could take such words.
Stream ShellJudge::judge_unknown_program(Ctx& ctx, Scope& scope, std::size_t p) {
  const auto& words = ctx.words;
  // It may be rm with options of its own (rm -rf).
  judge_rm(words, p, {}, scope, &ctx, true);
  (void)judge_find(ctx, words, p, scope, false);
  judge_dd(words, p, scope, true);
  Stream out;
  {
    Scope inner = scope;
    out = merge(std::move(out), judge_posix_shell("sh", ctx, inner, p));
  }
  out = merge(std::move(out), judge_script_words(ctx, p + 1, words.size(), scope, ctx.nesting, ctx.in));
  out = merge(std::move(out), judge_interpreter("python", ctx, scope, p));
  // A program that runs text of its own as a command.
  judge_given_commands(std::nullopt, ctx, scope, p);
  // A function of the command's own.
  std::vector<std::pair<std::string, FunctionDef>> defs(functions_.begin(), functions_.end());
  for (const auto& [name, def] : defs) out = merge(std::move(out), call_function(name, def, scope, ctx.nesting, ctx.in));
  return merge(std::move(out), source_stream(std::max(Source::Local, ctx.in.source)));
}

}  // namespace orv::computer::safety
