// The shell judge (shell_judge.h) on each program it has rules for, and on the disks and the
// machine's files a command writes.
#include "safety/shell_judge.h"

#include <algorithm>

#include "orv/unicode_text.h"
#include "safety/command_reasons.h"
#include "safety/deletion_programs.h"
#include "safety/interpreter_code.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// "/dev/" followed by what can't be told: it may be a disk.
bool unknown_device(const ShellWord& w) {
  // Only words that begin with "/dev/" are considered; the scan starts at index 5, just past that
  // prefix, so the prefix's own characters are never tested.
  if (!w.text.starts_with("/dev/")) return false;
  for (std::size_t i = 5; i < w.text.size(); ++i) {
    const char c = w.text[i];
    // A '$' or '`' counts unless it is quoted literally, since inside double quotes it still
    // expands: "/dev/$d" can't be told.
    if (w.quoting[i] != Quoting::Literal && (c == '$' || c == '`')) return true;
    // Glob characters and kUnknown count only when unquoted, since quoting makes them plain text;
    // unquoted "/dev/sd?" may match a disk.
    if (w.quoting[i] == Quoting::None && (c == '*' || c == '?' || c == '[' || c == '{' || c == kUnknown)) return true;
  }
  // Substitutions attached to the word make it unknown even when its text showed none of the
  // characters above.
  return !w.scripts.empty();
}

}  // namespace

// A file the command writes to: a disk, or the kernel's switches for power.
void ShellJudge::judge_written_path(const ShellWord& target, const Scope& scope) {
  // Every literal value the target may take is checked, not just one, so a variable with several
  // possible values is caught on any of them.
  for (const std::string& path : literal_paths(target, scope)) {
    if (auto reason = machine_file_reason(path)) refuse(*reason);
    if (is_disk_device(path)) refuse(kEraseReason);
  }
  // Also catches a "/dev/" target whose remainder can't be known, such as "/dev/$x" or "/dev/sd*".
  if (unknown_device(target)) refuse(kEraseReason);
}

// Tells whether rule appears in rules, by a linear scan of the list.
bool ShellJudge::one_of_rules(Rule rule, std::initializer_list<Rule> rules) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

ShellJudge::Rule ShellJudge::rule_of(std::string_view name) {
  // The table is a function-local static, built once on first call and never freed. Its keys view
  // string literals, which live as long as the program.
  static const auto* rules = new std::unordered_map<std::string_view, Rule>{
      {"cd", Rule::Cd},           {"pushd", Rule::Cd},        {"popd", Rule::Popd},       {"set", Rule::Set},
      {"shift", Rule::Shift},
      {"alias", Rule::Alias},     {"hash", Rule::Alias},     {"read", Rule::Setter},     {"mapfile", Rule::Setter},  {"readarray", Rule::Setter},
      {"getopts", Rule::Setter},  {"unset", Rule::Setter},    {"let", Rule::Setter},      {"select", Rule::For},
      {"for", Rule::For},         {"export", Rule::Setter},   {"local", Rule::Setter},    {"declare", Rule::Setter},
      {"typeset", Rule::Setter},  {"readonly", Rule::Setter}, {"integer", Rule::Setter},  {"float", Rule::Setter},
      {"echo", Rule::Echo},       {"print", Rule::Echo},      {"printf", Rule::Printf},   {"cat", Rule::Cat},
      {"tee", Rule::Tee},         {"rm", Rule::Rm},           {"srm", Rule::Rm},          {"find", Rule::Find},
      {"rsync", Rule::Rsync},     {"git", Rule::Git},         {"dd", Rule::Dd},           {"dcfldd", Rule::Dd},
      {"shred", Rule::Shred},     {"security", Rule::Security}, {"mktemp", Rule::Mktemp}, {"su", Rule::Su},
      {"runuser", Rule::Su},      {"eval", Rule::Eval},       {"iex", Rule::Eval},        {"invoke-expression", Rule::Eval},
      {"trap", Rule::Trap},       {"source", Rule::Source},   {".", Rule::Source},        {"osascript", Rule::Osascript},
      {"watch", Rule::Watch},     {"sg", Rule::Sg},           {"script", Rule::Script},   {"tmux", Rule::Tmux},
      {"screen", Rule::Screen},   {"parallel", Rule::Parallel}, {"at", Rule::At},         {"batch", Rule::At},
  };
  // The match is exact and case-sensitive, so "RM" is not found here and falls through to the
  // checks below.
  if (auto it = rules->find(name); it != rules->end()) return it->second;
  // Names missing from the table but known as POSIX shells get the shell rule; every other name is
  // Other and takes the generic checks after the switch.
  if (is_posix_shell(name)) return Rule::Shell;
  return Rule::Other;
}

// The rules of one program. known tells whether the floor has rules for it.
Stream ShellJudge::judge_named(const std::string& name, Ctx& ctx, Scope& scope, CommandEffect& effect, std::size_t p,
                               bool& known) {
  const auto words = ctx.words;
  // Starts true; only the screen case without "-X stuff" or "-X exec", and the generic tail after
  // the switch, set it otherwise.
  known = true;
  // After "disable" or "enable", which names reach builtins can change, so later conditions are
  // marked unsure. Neither name is in the table, so both then take the Other path.
  if (name == "disable" || name == "enable") conditional_unsure_ = true;
  switch (rule_of(name)) {
    case Rule::Cd:
      judge_cd(words, p, scope, effect);
      return {};
    case Rule::Popd:
      // The folder popd returns to can't be told from the words. The effect keeps the folders from
      // before, and the scope's folders become a single unknown entry.
      effect.changed_folder = true;
      effect.before = scope.folders;
      scope.folders = Folders({nullptr});
      return {};
    case Rule::Set: {
      // Its options, then (after "--", "-" or the first word that is none) the positional
      // parameters.
      std::size_t i = p + 1;
      // Records whether positional parameters follow. A bare "set" or "set -x" ends without it and
      // leaves them untouched.
      bool list = false;
      for (; i < words.size(); ++i) {
        const std::string& t = words[i].text;
        // "--" or "-" ends the options and the index moves past it, so "set -- a b" gives $1=a and
        // $2=b.
        if (t == "--" || t == "-") {
          list = true;
          ++i;
          break;
        }
        // A word shorter than two characters, or not starting with '-' or '+', is the first
        // positional; i stays on it.
        if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) {
          list = true;
          break;
        }
        // Any short cluster that holds an 'e' turns errexit on, e.g. "-ex". A "+e" word never
        // turns it off here.
        if (t[0] == '-' && t[1] != '-' && t.find('e') != std::string::npos) errexit_ = true;
        // "-o" and "+o" take the next word as the option name, which is then skipped. Only "-o
        // errexit" turns errexit on.
        if ((t == "-o" || t == "+o") && i + 1 < words.size()) {
          if (t == "-o" && words[i + 1].text == "errexit") errexit_ = true;
          ++i;
        }
      }
      if (list) values_.set_positionals(split_words(words, i, scope));
      // Bumped even when no positionals were given.
      ++state_version_;
      return {};
    }
    case Rule::Shift: {
      // shift defaults to 1. An operand that isn't a plain number of at most five digits leaves
      // the count empty, which values_.shift is given as unknown: "shift 2" gives 2, "shift $n"
      // gives none.
      std::optional<std::size_t> count = 1;
      if (p + 1 < words.size()) {
        const std::string& t = words[p + 1].text;
        count.reset();
        // The five-digit limit keeps std::stoul far from overflow; "shift 123456" gets no count.
        if (!t.empty() && t.size() < 6 && t.find_first_not_of("0123456789") == std::string::npos) count = std::stoul(t);
      }
      values_.shift(count);
      ++state_version_;
      return {};
    }
    case Rule::Alias:
      define_aliases(words, p, scope);
      return {};
    case Rule::Setter:
    case Rule::For: {
      ProgramSeparators separators(*this);
      note_builtin_setters(name, words, p, scope, ctx);
      return {};
    }
    case Rule::Echo: return with_sources(printed_words(words, p, true, scope), ctx);
    case Rule::Printf:
      // Any assignment printf makes is noted before its output is computed.
      printf_assign(words, p, scope);
      return with_sources(printf_output(words, p, scope), ctx);
    case Rule::Cat: return cat_output(words, p, scope, ctx);
    case Rule::Tee:
      // Every non-option operand of tee is a file it writes. Each is judged, then recorded as
      // written, so later reads of that file can know it.
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        if (is_option(words[i])) continue;
        judge_written_path(words[i], scope);
        // Tests the word's raw text as well as the literal paths judge_written_path derives.
        if (is_disk_device(words[i].text)) refuse(kEraseReason);
        record_written(words[i], scope);
      }
      // tee copies its input through, so its output stream is its input.
      return ctx.in;
    case Rule::Rm: judge_rm(words, p, {}, scope, &ctx); return {};
    case Rule::Find: return judge_find(ctx, words, p, scope, false);
    case Rule::Rsync: judge_rsync(words, p, scope); return source_stream(Source::Local);
    case Rule::Git:
      judge_git(words, p, scope);
      judge_git_hooks(ctx, scope);
      // A saved secret printed marks the verdict as exposing credentials without refusing the
      // command.
      if (prints_saved_secret(name, words, p)) verdict.credentials = true;
      return source_stream(Source::Local);
    case Rule::Dd: judge_dd(words, p, scope); return source_stream(Source::Transformed);
    case Rule::Shred:
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        if (is_option(words[i])) continue;
        // Refuses any disk, any "/dev/" name that can't be told, and any expanded word, since a
        // variable may name a disk.
        if (is_disk_device(words[i].text) || unknown_device(words[i]) || has_expansion(words[i])) refuse(kEraseReason);
      }
      return {};
    case Rule::Security: judge_security(words, p); return source_stream(Source::Local);
    case Rule::Mktemp: return source_stream(Source::Local);
    case Rule::Shell: return judge_posix_shell(name, ctx, scope, p);
    case Rule::Su: return judge_su(name, ctx, scope, p);
    case Rule::Eval: {
      ProgramSeparators separators(*this);
      return judge_script_words(ctx, p + 1, words.size(), scope, ctx.nesting, ctx.in);
    }
    case Rule::Trap:
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        if (is_option(words[i]) || words[i].text == "--") continue;
        // Only the first word that is neither an option nor "--" is judged: it is the handler,
        // read in a copy of the scope so that its folder changes stay inside it.
        Scope inner = scope;
        (void)judge_script_words(ctx, i, i + 1, inner, ctx.nesting, Stream{});
        break;
      }
      return {};
    case Rule::Source: {
      ProgramSeparators separators(*this);
      return judge_source(ctx, scope, p);
    }
    case Rule::Osascript: return judge_osascript(ctx, scope, p);
    case Rule::Watch: return judge_watch(ctx, scope, p);
    case Rule::Sg: {
      // sg group [-c] command: the command is run by sh -c.
      std::size_t i = p + 1;
      while (i < words.size() && is_option(words[i])) ++i;
      // Needs a group and at least one word after it; "sg grp" alone judges nothing.
      if (i + 1 >= words.size()) return {};
      ++i;
      if (words[i].text == "-c") ++i;
      Scope inner = scope;
      return judge_script_words(ctx, i, words.size(), inner, ctx.nesting, ctx.in);
    }
    case Rule::Script: {
      // script -c command [file] (util-linux), or script [file [command ...]] (BSD, macOS).
      std::vector<std::size_t> operands;
      for (std::size_t i = p + 1; i < words.size(); ++i) {
        Stream out;
        // The first -c or --command found returns that script's judgement at once. "EIOBTmo" names
        // the short options that take a value, so a cluster such as "-Tc" is read correctly.
        if (judge_option_script(ctx, i, 'c', {"--command"}, "EIOBTmo", scope, &out)) return out;
        if (!is_option(words[i])) operands.push_back(i);
      }
      // BSD form: the first operand is the log file and the rest is the command. For "script log
      // ls -l", operands[1] is "ls", and the words from there are judged as a command whose folder
      // changes are discarded.
      if (operands.size() >= 2) {
        Ctx inner_ctx = ctx;
        inner_ctx.words = words.subspan(operands[1]);
        Scope inner = scope;
        CommandEffect ignored;
        return judge_words(inner_ctx, inner, ignored, false);
      }
      return {};
    }
    case Rule::Tmux: return judge_tmux(ctx, scope, p);
    case Rule::Screen:
      // "-X stuff" and "-X exec" hand the following words to the session as a script, which is
      // judged with no input.
      for (std::size_t i = p + 1; i + 1 < words.size(); ++i)
        if (words[i].text == "-X" && (words[i + 1].text == "stuff" || words[i + 1].text == "exec")) {
          Scope inner = scope;
          return judge_script_words(ctx, i + 2, words.size(), inner, ctx.nesting, Stream{});
        }
      known = false;
      return source_stream(Source::Local);
    case Rule::Parallel: return judge_parallel(ctx, scope, p);
    case Rule::At:
      // Without -f, at and batch read their commands from the input, and that stream is judged as
      // a script in a copy of the scope.
      if (!has_word(words, p + 1, words.size(), "-f")) {
        Scope inner = scope;
        (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
      }
      return {};
    case Rule::Other: break;
  }

  // Trees of files from elsewhere: a repository cloned, an archive fetched and unpacked.
  if (auto target = clone_target(name, words, p)) record_tree(*target, scope);
  if (auto u = unpacking(name, words, p)) {
    // With an archive named, it counts only if the command wrote it. Without one, it counts when
    // the input's source is Transformed or ranks above it in Source's order.
    const bool fetched = u->archive ? is_written(*u->archive, scope) : ctx.in.source >= Source::Transformed;
    if (fetched) record_tree(u->into, scope);
  }

  // Names made for folders: links, moved and bound folders.
  note_links(name, words, p, scope);
  note_programs_made(name, words, p);

  // Other programs that delete what they are given.
  if (auto deletion = deletion_by(name, words, p)) {
    // The first target that deletes home or root refuses and returns no output, skipping every
    // check below.
    for (std::size_t target : deletion->targets) {
      if (!deletes_home_or_root(words[target], scope, deletion->recursive)) continue;
      refuse(kWipeReason);
      return {};
    }
    for (const ShellWord& target : deletion->within) {
      if (!deletes_home_or_root(target, scope, deletion->recursive)) continue;
      refuse(kWipeReason);
      return {};
    }
  }

  // Programs that stop the machine, erase disks or print saved secrets.
  const std::uint32_t flags = program_flags(name);
  if ((flags & kProgramMachine) != 0) {
    if (auto reason = machine_reason(name, words, p)) refuse(*reason);
    // A verb it can't tell may be any: one it can, with each value it may have.
    if (auto verb = machine_verb(name, words, p); verb && !verdict.reason && has_expansion(words[*verb])) {
      const auto alternatives = expanded(words[*verb], scope.folders.front(), nullptr);
      std::vector<ShellWord> composed(words.begin(), words.end());
      for (const ShellWord& e : alternatives) {
        // Stops at the first value whose text holds kUnknown; the check after the loop then
        // refuses it.
        if (e.text.find(kUnknown) != std::string::npos) break;
        composed[*verb] = e;
        if (auto reason = machine_reason(name, composed, p)) refuse(*reason);
      }
      // A verb that yields no values, or one value that can't be told, may be any verb, so the
      // machine may be stopped.
      if (!verdict.reason && (alternatives.empty() || std::any_of(alternatives.begin(), alternatives.end(),
                                                                  [](const ShellWord& e) {
                                                                    return e.text.find(kUnknown) != std::string::npos;
                                                                  })))
        refuse(kStopReason);
    }
  }
  if (turns_off_protections(name, words, p)) refuse(kProtectionsReason);
  if ((flags & kProgramDiskWriter) != 0 && writes_disks(name, words, p)) refuse(kEraseReason);
  if ((flags & kProgramSecret) != 0 && prints_saved_secret(name, words, p)) verdict.credentials = true;
  // Any other program given a disk: only those known to read disks leave it as it is.
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    std::string_view t = words[i].text;
    // Only words starting with "/dev/" or "--" are looked at. For "--out=/dev/sda" the part after
    // '=' is tested; a "--" word without '=' never names a disk.
    if (!t.starts_with("/dev/") && !t.starts_with("--")) continue;
    if (auto eq = t.find('='); eq != std::string_view::npos && t.starts_with("--")) t = t.substr(eq + 1);
    // Refuses unless the program is known only to read the disks it is given; one refusal is
    // enough, so the loop stops.
    if ((is_disk_device(t) || unknown_device(words[i])) && !reads_disks_only(name, words, p)) {
      refuse(kEraseReason);
      break;
    }
  }
  // Once any reason is set, the remaining checks are skipped and the output is empty.
  if (verdict.reason) return {};

  // Programs that run code of another language.
  if ((flags & kProgramInterpreter) != 0) return judge_interpreter(name, ctx, scope, p);
  if ((flags & kProgramPowershell) != 0) return judge_powershell(ctx, scope, p);
  if ((flags & kProgramDownloader) != 0) {
    judge_downloader(name, words, p, scope);
    // Output is marked Download, so a shell later handed it as words is refused.
    return source_stream(Source::Download);
  }
  if ((flags & kProgramNetwork) != 0) return source_stream(Source::Network);
  if (name == "scp" || name == "sftp") judge_scp(name, words, p, scope);

  // From here on, known holds only for programs flagged as taking no arguments worth reading.
  known = (flags & kProgramNoArguments) != 0;
  // awk's program runs shell commands through system() and pipes: its strings are read.
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      // With a program file, awk reads no program text among its words. -F and -v take the next
      // word as their value, which is skipped.
      if (t == "-f" || t.starts_with("--file")) break;
      if (t == "-F" || t == "-v") {
        ++i;
        continue;
      }
      if (t == "--") continue;
      if (is_option(words[i])) {
        // gawk's program text joined to an option (--source=text, written short too, -etext).
        if (const auto eq = t.find('='); t.starts_with("--") && eq != std::string::npos) {
          judge_code(std::string_view(t).substr(eq + 1), scope, ctx.nesting);
        } else if (t.starts_with("-e") && t.size() > 2) {
          judge_code(std::string_view(t).substr(2), scope, ctx.nesting);
        }
        continue;
      }
      // The first non-option word is the program text; once it is judged the loop ends.
      judge_code(t, scope, ctx.nesting);
      // system($0), or a print into a command: what it reads is run.
      if (code_runs_its_input(t, true)) {
        Scope inner = scope;
        (void)judge_stream_as_script(ctx.in, inner, ctx.nesting);
      }
      break;
    }
  }
  // A transformer's output ranks at least Transformed, or keeps the input's source when that ranks
  // higher.
  if ((flags & kProgramTransformer) != 0 || is_transformer(name, words, p))
    return source_stream(std::max(Source::Transformed, ctx.in.source));
  // Any other program: what it prints is its own, unless it was given text to turn.
  if (ctx.in.has_known() || ctx.in.source == Source::Transformed) return source_stream(std::max(Source::Transformed, ctx.in.source));
  return source_stream(std::max(Source::Local, ctx.in.source));
}

void ShellJudge::judge_dd(std::span<const ShellWord> words, std::size_t p, const Scope& scope, bool program_unknown) {
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    // What dd is given that can't be read may be of=/dev/sda.
    if (!program_unknown && may_hold_options(w, scope)) refuse(kEraseReason);
    if (!w.text.starts_with("of=")) continue;
    // Drops the three characters "of=" and keeps the rest of the word with its quoting.
    const ShellWord target = word_tail(w, 3);
    // Text that can't be told (what xargs puts there) may name a disk.
    const bool unknown = target.text.find(kUnknown) != std::string::npos;
    if (is_disk_device(target.text) || unknown_device(target) || unknown) refuse(kEraseReason);
    // A device named through a variable or a substitution can't be told from a file.
    if (has_expansion(target)) {
      bool known = true;
      // known stays true only while no literal path is a disk.
      for (const std::string& path : literal_paths(target, scope)) known = known && !is_disk_device(path);
      // Refuses when no literal path can be derived, or when any of them is a disk.
      if (literal_paths(target, scope).empty() || !known) refuse(kEraseReason);
      for (const std::string& path : literal_paths(target, scope))
        if (auto reason = machine_file_reason(path)) refuse(*reason);
    }
    // The target is then judged as any written file, and recorded as written.
    judge_written_path(target, scope);
    record_written(target, scope);
  }
}

void ShellJudge::judge_security(std::span<const ShellWord> words, std::size_t program) {
  std::size_t i = program + 1;
  for (; i < words.size() && is_option(words[i]); ++i) {
    const std::string& t = words[i].text;
    // Interactive: it reads its commands from its input.
    if (t.find('i') != std::string::npos && !t.starts_with("--")) return refuse(kPasswordsReason);
    // "-p" takes the next word as its value, which is skipped.
    if (t == "-p") ++i;
  }
  // Without a subcommand there is nothing to judge.
  if (i >= words.size()) return;
  std::string sub = unicode_lower(words[i].text);
  // The lowered subcommand is matched: "export", "dump-keychain", or a find-, dump- or export-
  // name ending in "password", e.g. "find-generic-password".
  bool reads = sub == "export" || sub == "dump-keychain" ||
               ((sub.starts_with("find-") || sub.starts_with("dump-") || sub.starts_with("export-")) &&
                sub.ends_with("password"));
  if (reads) refuse(kPasswordsReason);
}

}  // namespace orv::computer::safety
