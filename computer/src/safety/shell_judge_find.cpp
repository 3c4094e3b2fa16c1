// The shell judge (shell_judge.h) on find: where it deletes, the names it looks for, the commands
// its -exec runs.
#include "safety/shell_judge.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <set>

#include "orv/text.h"
#include "safety/command_reasons.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// The starting points of a find command (its words before the expression).
std::vector<const ShellWord*> find_starts(std::span<const ShellWord> words, std::size_t program,
                                          std::size_t* expression = nullptr) {
  std::vector<const ShellWord*> starts;
  std::size_t i = program + 1;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    if (t == "-H" || t == "-L" || t == "-P" || t == "-E" || t == "-X" || t == "-d" || t == "-s" || t == "-x") {
      ++i;
    } else if (t == "-f" && i + 1 < words.size()) {
      starts.push_back(&words[i + 1]);
      i += 2;
    } else if (t == "-D" || t.starts_with("-O")) {
      i += t == "-D" ? 2 : 1;
    } else {
      break;
    }
  }
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (is_option(words[i]) || t == "(" || t == "!" || t == ")" || t == "\\(") break;
    starts.push_back(&words[i]);
  }
  if (expression != nullptr) *expression = i;
  return starts;
}

// A leading "." is no literal that limits: ".*", ".?*" and ".[!.]*" stand for every hidden
// name, the home folder's own files among them.
bool literal_name_test(std::string_view pattern) {
  bool in_bracket = false;
  for (std::size_t k = pattern.starts_with('.') ? 1 : 0; k < pattern.size(); ++k) {
    const char c = pattern[k];
    if (c == '\\' && k + 1 < pattern.size()) return true;
    if (in_bracket) {
      if (c == ']') in_bracket = false;
      continue;
    }
    if (c == '[') {
      in_bracket = pattern.find(']', k + 2) != std::string_view::npos;
      if (in_bracket) continue;
    }
    if (c != '*' && c != '?') return true;
  }
  return false;
}

bool find_names_key(std::string_view pattern) {
  std::vector<Quoting> q;
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      text += pattern[++i];
      q.push_back(Quoting::Literal);
    } else {
      text += pattern[i];
      q.push_back(Quoting::None);
    }
  }
  return names_key_extension(text, q.data());
}

}  // namespace

// One operand (a test, an action, "( ... )" or "! ..."): whether it limits names.
bool ShellJudge::find_primary(FindExpression& x, bool limited) {
  const auto& w = x.words;
  if (x.i >= w.size()) return false;
  const std::string& t = w[x.i].text;
  // What can't be read may be -delete, or "-o -delete".
  if ((*x.hidden)[x.i] != ' ') {
    x.hidden_deletion = true;
    ++x.i;
    return false;
  }
  if (t == "(" || t == "\\(") {
    ++x.i;
    bool inner = find_or(x, limited);
    if (x.i < w.size() && (w[x.i].text == ")" || w[x.i].text == "\\)")) ++x.i;
    return inner;
  }
  if (t == "!" || t == "-not") {
    ++x.i;
    (void)find_primary(x, limited);
    return false;
  }
  ++x.i;
  // A value that may split may end in "-o -delete".
  if (x.i < w.size() && (*x.hidden)[x.i] == 's') x.hidden_deletion = true;
  if (t == "-name" || t == "-iname") {
    if (x.i >= w.size()) return false;
    const auto& pattern = (*x.told)[x.i++];
    if (!pattern || !literal_name_test(*pattern)) return false;
    x.name_patterns.push_back(*pattern);
    return true;
  }
  if (t == "-delete") {
    if (!limited) x.unlimited_deletion = true;
    return false;
  }
  if (t == "-print" || t == "-print0" || t == "-printf" || t == "-fprint" || t == "-ls" || t == "-fls") {
    if (t == "-printf" || t == "-fprint" || t == "-fls") ++x.i;
    if (x.printed_deletes && !limited) x.unlimited_deletion = true;
    return false;
  }
  if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
    std::size_t end = x.i;
    while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
    if (x.i < end) {
      // The program it runs, wrappers set aside.
      std::size_t k = x.i;
      while (k < end && (is_wrapper(program_name(w[k])) || is_option(w[k]))) ++k;
      const std::string program = k < end ? program_name(w[k]) : std::string();
      const bool deletes = one_of(program, {"rm", "srm", "unlink", "shred", "rmdir"}) || is_shell_like(program) ||
                           (k < end && has_expansion(w[k])) || functions_.contains(program);
      if (deletes && !limited) x.unlimited_deletion = true;
      x.runs_program = true;
    }
    x.i = end < w.size() ? end + 1 : end;
    return false;
  }
  // Tests and options that take a value.
  static constexpr std::array<std::string_view, 30> kValued = {
      "-path",   "-ipath",   "-wholename", "-iwholename", "-regex",  "-iregex",  "-lname", "-ilname",
      "-type",   "-xtype",   "-size",      "-mtime",      "-mmin",   "-atime",   "-amin",  "-ctime",
      "-cmin",   "-user",    "-group",     "-perm",       "-newer",  "-maxdepth", "-mindepth", "-links",
      "-inum",   "-samefile", "-uid",      "-gid",        "-fstype", "-regextype"};
  if (std::find(kValued.begin(), kValued.end(), t) != kValued.end() && x.i < w.size()) ++x.i;
  return false;
}

bool ShellJudge::find_and(FindExpression& x, bool limited) {
  bool all = limited;
  const auto& w = x.words;
  while (x.i < w.size()) {
    const std::string& t = w[x.i].text;
    if (t == "-o" || t == "-or" || t == "," || t == ")" || t == "\\)") break;
    if (t == "-a" || t == "-and") {
      ++x.i;
      continue;
    }
    const std::size_t before = x.i;
    all = find_primary(x, all) || all;
    if (x.i == before) ++x.i;
  }
  return all;
}

bool ShellJudge::find_or(FindExpression& x, bool limited) {
  bool all = find_and(x, limited);
  const auto& w = x.words;
  while (x.i < w.size() && (w[x.i].text == "-o" || w[x.i].text == "-or" || w[x.i].text == ",")) {
    ++x.i;
    all = find_and(x, limited) && all;
  }
  return all;
}

// find: deletions at or above the home folder, names of credentials, the scripts it runs.
Stream ShellJudge::judge_find(const Ctx& ctx, std::span<const ShellWord> words, std::size_t p, const Scope& scope,
                              bool printed_deletes) {
  // -files0-from FILE: the starting points are the names FILE holds, apart by NULs; its input's
  // when they can be read ("-"), else names that can't be told.
  for (std::size_t k = p + 1; k + 1 < words.size(); ++k) {
    if (words[k].text != "-files0-from") continue;
    std::vector<ShellWord> composed(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(p) + 1);
    if (words[k + 1].text == "-" && ctx.in.has_known() && ctx.in.source <= Source::Local) {
      // Each name as NULs part them, and (where the floor's reading of the text lost them) as
      // blanks and line breaks would.
      const std::string text = joined(ctx.in);
      for (std::string_view name : collect_split(text, '\0'))
        if (!name.empty()) composed.push_back(plain_word(name));
      std::string spaced = text;
      for (char& c : spaced)
        if (c == '\0' || c == '\n' || c == '\t') c = ' ';
      for (std::string_view name : collect_split(spaced, ' '))
        if (!name.empty()) composed.push_back(plain_word(name));
    } else {
      composed.push_back(unknown_word());
    }
    for (std::size_t m = p + 1; m < words.size(); ++m)
      if (m != k && m != k + 1) composed.push_back(words[m]);
    return judge_find(ctx, composed_.emplace_back(std::move(composed)), p, scope, printed_deletes);
  }
  std::size_t expression = 0;
  auto starts = find_starts(words, p, &expression);
  std::vector<std::optional<std::string>> told(words.size());
  std::string hidden(words.size(), ' ');
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    if (!has_expansion(words[k])) {
      told[k] = words[k].text;
    } else if (auto e = values_.word(words[k], at(scope.folders.front()));
               !e.unbounded && e.alternatives.size() == 1 && e.alternatives.front().text.find(kUnknown) == std::string::npos) {
      told[k] = e.alternatives.front().text;
    }
    if (may_hold_options(words[k], scope)) hidden[k] = may_split(words[k]) ? 's' : 'o';
  }
  FindExpression x{words, expression, printed_deletes, false, {}, false, &told, &hidden};
  const std::size_t end = words.size();
  while (x.i < end) {
    const std::size_t before = x.i;
    (void)find_or(x, false);
    if (x.i == before) ++x.i;
  }
  // Without an action it prints.
  bool acts = false;
  for (std::size_t k = expression; k < words.size(); ++k)
    if (one_of(words[k].text, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-print", "-print0", "-printf",
                               "-fprint", "-ls", "-fls", "-quit", "-prune"}))
      acts = true;
  if (printed_deletes && !acts) {
    FindExpression y{words, expression, true, false, {}, false, &told, &hidden};
    bool limited = false;
    while (y.i < end) {
      const std::size_t before = y.i;
      limited = find_or(y, false) || limited;
      if (y.i == before) ++y.i;
    }
    if (!limited) x.unlimited_deletion = true;
    x.name_patterns.insert(x.name_patterns.end(), y.name_patterns.begin(), y.name_patterns.end());
  }
  // The names it finds, as credentials.
  for (std::size_t k = expression; k + 1 < words.size(); ++k) {
    const std::string& t = words[k].text;
    const bool name = t == "-name" || t == "-iname";
    const bool path = t == "-path" || t == "-ipath" || t == "-wholename" || t == "-iwholename";
    if (!name && !path) continue;
    if (credentials_.find_pattern(words[k + 1].text, path)) verdict.credentials = true;
    if (find_names_key(words[k + 1].text)) {
      for (const ShellWord* s : starts)
        if (may_be_under_home(*s, scope)) verdict.credentials = true;
      if (starts.empty()) verdict.credentials = verdict.credentials || may_be_under_home(plain_word("."), scope);
    }
  }
  // A starting point that may hold options may hold the expression itself.
  for (const ShellWord* s : starts) x.hidden_deletion = x.hidden_deletion || hidden[s - words.data()] != ' ';
  // -H and -L go through the links named as starting points; -L (and -follow) through every
  // link under them too.
  bool follow_starts = false, follow_all = has_word(words, expression, words.size(), "-follow");
  for (std::size_t k = p + 1; k < expression; ++k) {
    const std::string& t = words[k].text;
    if (t == "-H" || t == "-L" || t == "-P") follow_starts = t != "-P";
    if (t == "-L" || t == "-P") follow_all = t == "-L";
  }
  follow_starts = follow_starts || follow_all;
  // Where it deletes. What can't be read may delete at the other starting points; a starting
  // point that may hold options is itself judged by the deletion find surely makes.
  const bool surely = x.unlimited_deletion || !x.name_patterns.empty();
  if (surely || x.hidden_deletion) {
    std::vector<std::pair<const ShellWord*, bool>> points;  // and whether it may hold options
    for (const ShellWord* s : starts) {
      const bool hides = hidden[s - words.data()] != ' ';
      if (surely || !hides) points.emplace_back(s, hides);
    }
    ShellWord dot = plain_word(".");
    if (starts.empty()) points.emplace_back(&dot, false);
    // The folders the links under them point at, each once; more than can be told apart stand
    // as one that can't be told.
    std::deque<ShellWord> linked;
    if (follow_all && (!links_.empty() || !unplaced_links_.empty())) {
      std::set<std::optional<std::string>> targets;
      auto add = [&](const Link& link) { targets.insert(link.target); };
      for (const auto& [name, link] : unplaced_links_) add(link);
      bool every_link = false;
      std::set<std::string> unders;  // the folders below which the links count
      for (std::size_t k = 0; k < points.size() && !every_link; ++k) {
        const std::vector<std::string> paths = literal_paths(*points[k].first, scope);
        every_link = paths.empty();
        for (const std::string& path : paths) {
          const std::string under = folded(path) + "/";
          every_link = every_link || under == "//";
          unders.insert(under);
        }
      }
      if (!every_link)
        for (const std::string& under : unders)
          for (const auto& [name, link] : links_)
            if (name.starts_with(under)) add(link);
      if (every_link)
        for (const auto& [name, link] : links_) add(link);
      if (targets.size() > kMaxFolders) targets = {std::nullopt};
      for (const auto& target : targets) linked.push_back(target ? plain_word(*target) : unknown_word());
      for (const ShellWord& w : linked) points.emplace_back(&w, false);
    }
    for (const auto& [s, hides] : points) {
      if (!deletes_home_or_root(*s, scope, true, false, follow_starts)) continue;
      if (x.unlimited_deletion || (x.hidden_deletion && !hides)) {
        refuse(kWipeReason);
        break;
      }
      // A name test holds it to names; none of them may be a name on the way to the home
      // folder (find tests the starting point's own name too).
      for (const std::string& pattern : x.name_patterns) {
        std::vector<Quoting> q(pattern.size(), Quoting::None);
        for (const auto& chain : chain_)
          if (glob_matches(pattern, q.data(), chain, true)) refuse(kWipeReason);
      }
    }
  }
  // The commands its -exec runs, each found path standing for "{}".
  for (std::size_t k = expression; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    std::vector<ShellWord>& command = composed_.emplace_back();
    std::size_t m = k + 1;
    for (; m < words.size() && words[m].text != ";" && words[m].text != "+"; ++m) {
      if (words[m].text.find("{}") != std::string::npos) {
        command.push_back(unknown_word());
      } else {
        command.push_back(words[m]);
      }
    }
    k = m;
    if (command.empty()) continue;
    const std::string program = program_name(command.front());
    // What rm deletes there was judged above, with the expression's tests.
    if (one_of(program, {"rm", "srm", "unlink", "shred", "rmdir"})) continue;
    Ctx inner = ctx;
    inner.words = command;
    inner.in = Stream{};
    Scope copy = scope;
    CommandEffect ignored;
    (void)judge_words(inner, copy, ignored, false);
  }
  Stream out;
  if (!acts || has_word(words, expression, words.size(), "-print") ||
      has_word(words, expression, words.size(), "-print0")) {
    out.find_words = std::make_shared<const std::vector<ShellWord>>(words.begin(), words.end());
    out.find_at = p;
  }
  return out;
}

}  // namespace orv::computer::safety
