// The shell judge (shell_judge.h) on the links and moved folders a command makes: a symbolic link
// (ln -s), a folder moved to another name (mv) or shown at another place (mount --bind). Each
// such name stands for the folder it points at, where the floor can tell it, when a path goes
// through it; the bare name of a symbolic link is the link itself, while a moved or bound
// folder's name is the folder.
#include "safety/shell_judge.h"

#include <algorithm>
#include <unordered_set>

#include "orv/text.h"
#include "orv/unicode_text.h"
#include "safety/long_options.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

// Links followed from one link's target: as many as Linux follows in one path.
constexpr std::size_t kMaxLinkHops = 40;

}  // namespace

ShellJudge::NamesMade ShellJudge::read_names_made(std::string_view name, std::span<const ShellWord> words,
                                                 std::size_t p) {
  const bool ln = name == "ln", mv = name == "mv", cp = name == "cp", install = name == "install";
  const bool mount = name == "mount";
  NamesMade made;
  made.recursive = mv;
  // The short options that take a value, and the long ones that must have one.
  const std::string_view valued = mount ? "otLUOTN" : install ? "mogSt" : "tS";
  static constexpr std::string_view kMountValued[] = {
      "--fstab",  "--label",  "--namespace",     "--options", "--options-mode", "--options-source",
      "--source", "--target", "--target-prefix", "--test-opts", "--types",      "--uuid"};
  static constexpr std::string_view kInstallValued[] = {"--group",  "--mode",   "--owner",
                                                        "--strip-program", "--suffix", "--target-directory"};
  static constexpr std::string_view kCpValued[] = {"--no-preserve", "--sparse", "--suffix", "--target-directory"};
  static constexpr std::string_view kValued[] = {"--suffix", "--target-directory"};
  using Names = std::span<const std::string_view>;
  const Names long_valued = mount ? Names(kMountValued) : install ? Names(kInstallValued) : cp ? Names(kCpValued)
                                                                                               : Names(kValued);
  // A value attached to its option is a word of its own, kept while the judgement lasts.
  auto attached_word = [&](std::string_view text) {
    composed_.push_back({plain_word(text)});
    return &composed_.back().front();
  };
  // cp's options on links named on its command line: the last one given holds; without one, a
  // copy of folders keeps links as links, any other copy follows them.
  enum class Links : std::uint8_t { Unsaid, Kept, Followed } links = Links::Unsaid;
  bool copies_folders = false, hard_links = false;
  bool options = true;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (!options || !is_option(words[i])) {
      made.operands.push_back(&words[i]);
      continue;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const auto full = long_option_name(name, "", std::string_view(t).substr(0, eq));
      if (!full) {
        made.runs = false;
        return made;
      }
      const std::string& option = *full;
      const ShellWord* value = nullptr;
      if (std::find(long_valued.begin(), long_valued.end(), option) != long_valued.end()) {
        if (eq != std::string::npos) value = attached_word(std::string_view(t).substr(eq + 1));
        else if (i + 1 < words.size()) value = &words[++i];
      }
      made.symbolic = made.symbolic || (ln && option == "--symbolic");
      made.relative = made.relative || (ln && option == "--relative");
      made.no_target_folder = made.no_target_folder || (!mount && option == "--no-target-directory");
      made.bind = made.bind || (mount && (option == "--bind" || option == "--rbind" ||
                                          (option == "--options" && value != nullptr &&
                                           value->text.find("bind") != std::string::npos)));
      if (cp) {
        if (option == "--no-dereference" || option == "--archive") links = Links::Kept;
        if (option == "--dereference") links = Links::Followed;
        copies_folders = copies_folders || option == "--recursive" || option == "--archive";
        hard_links = hard_links || option == "--link";
      }
      made.folders_only = made.folders_only || (install && option == "--directory");
      made.recursive = made.recursive || (cp && one_of(option, {"--recursive", "--archive", "--symbolic-link"})) ||
                       (ln && option == "--symbolic");
      if (!mount && option == "--target-directory") made.folder = value;
      continue;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char letter = t[k];
      if (valued.find(letter) == std::string_view::npos) {
        made.symbolic = made.symbolic || (ln && letter == 's');
        made.relative = made.relative || (ln && letter == 'r');
        made.no_target_folder = made.no_target_folder || (!mount && letter == 'T');
        made.bind = made.bind || (mount && (letter == 'B' || letter == 'R'));
        if (cp) {
          if (letter == 'P' || letter == 'd' || letter == 'a') links = Links::Kept;
          if (letter == 'L' || letter == 'H') links = Links::Followed;
          copies_folders = copies_folders || letter == 'r' || letter == 'R' || letter == 'a';
          hard_links = hard_links || letter == 'l';
        }
        made.folders_only = made.folders_only || (install && letter == 'd');
        made.recursive = made.recursive || (cp && std::string_view("rRas").find(letter) != std::string_view::npos) ||
                         (ln && letter == 's');
        continue;
      }
      const ShellWord* value = k + 1 < t.size()    ? attached_word(std::string_view(t).substr(k + 1))
                               : i + 1 < words.size() ? &words[++i]
                                                      : nullptr;
      if (letter == 't' && !mount) made.folder = value;
      if (mount && letter == 'o' && value != nullptr)
        made.bind = made.bind || value->text.find("bind") != std::string::npos;
      break;
    }
  }
  made.copies_links = cp && (links == Links::Kept || (links == Links::Unsaid && copies_folders && !hard_links));
  return made;
}

// ln -s, mv, cp and mount --bind: the names they make and what each stands for. A symbolic link
// the command made keeps being one when mv moves it, or cp copies it as a link.
void ShellJudge::note_links(std::string_view name, std::span<const ShellWord> words, std::size_t p,
                            const Scope& scope) {
  const bool ln = name == "ln", mv = name == "mv", mount = name == "mount", cp = name == "cp";
  if (!ln && !mv && !mount && !cp) return;
  if (cp && links_.empty() && unplaced_links_.empty()) return;
  const NamesMade told = read_names_made(name, words, p);
  if (!told.runs) return;
  const ShellWord* folder = told.folder;
  const std::vector<const ShellWord*>& operands = told.operands;
  const bool relative = told.relative, no_target_folder = told.no_target_folder;
  if ((ln && !told.symbolic) || (mount && !told.bind) || (cp && !told.copies_links) || operands.empty()) return;
  // What a word names, as the command gives it: its one expansion.
  auto text_of = [&](const ShellWord& w) -> std::optional<std::string> {
    const auto e = expanded(w, scope.folders.front(), nullptr);
    if (e.size() != 1 || !all_literal_or_plain(e.front()) || e.front().text.find(kUnknown) != std::string::npos)
      return std::nullopt;
    return e.front().text;
  };
  // Each name made, and the text of what it stands for. Given a folder's name, ln and mv make
  // the name inside it: with two operands, the last is taken both ways.
  std::vector<std::pair<ShellWord, std::optional<std::string>>> made;
  auto inside = [&](const ShellWord& dir, const std::optional<std::string>& source) {
    if (source) return within(dir, last_name(*source));
    ShellWord w = within(dir, "");
    w.append(kUnknown, Quoting::None);
    return w;
  };
  if (folder != nullptr) {
    for (const ShellWord* source : operands) {
      const auto text = text_of(*source);
      made.emplace_back(inside(*folder, text), text);
    }
  } else if (operands.size() == 1) {
    const auto source = text_of(*operands[0]);
    if (!ln || !source) return;
    made.emplace_back(plain_word(last_name(*source)), source);
  } else {
    const ShellWord& last = *operands.back();
    for (std::size_t k = 0; k + 1 < operands.size(); ++k) {
      const auto source = text_of(*operands[k]);
      if (operands.size() == 2 || mount) made.emplace_back(last, source);
      if (!no_target_folder && !mount) made.emplace_back(inside(last, source), source);
    }
  }
  for (const auto& [made_name, source] : made) {
    const std::vector<std::string> names = literal_paths(made_name, scope);
    Link link{std::nullopt, !ln, std::nullopt, false};
    // A symbolic link moved or copied as one: a link again, to what its text names from where
    // it now is.
    std::optional<Link> moved;
    std::optional<std::string> moved_from;  // where it was
    if ((mv || cp) && source) {
      if (source->starts_with('/')) {
        moved_from = normal_path(*source);
      } else if (scope.folders.size() == 1 && scope.folders.front()) {
        moved_from = normal_path(scope.folders.front()->path + "/" + *source);
      }
      const Link* was = link_at(moved_from ? std::optional<std::string_view>(*moved_from) : std::nullopt,
                                last_name(*source));
      if (was != nullptr && !was->bare) moved = *was;
    } else if (cp) {
      // Which file it is can't be told: it may be a link the command made, pointing anywhere.
      moved = Link{};
    }
    if (!moved && cp) continue;
    if (moved) {
      link = *moved;
      if (moved->relative) {
        const std::string_view was_in = moved_from ? std::string_view(*moved_from).substr(0, moved_from->rfind('/'))
                                                   : std::string_view();
        const std::string now_in = names.size() == 1 ? names.front().substr(0, names.front().rfind('/')) : "";
        if (moved->text && names.size() == 1) {
          link.target = normal_path((now_in.empty() ? std::string("/") : now_in) + "/" + *moved->text);
        } else if (!moved_from || names.size() != 1 || was_in != now_in) {
          link.target.reset();
        }
      }
      if (!source) link.target.reset();
    } else if (source && source->starts_with('/')) {
      link.target = normal_path(*source);
    } else if (source && ln && !relative && names.size() == 1) {
      link.target = normal_path(names.front() + "/../" + *source);
      link.text = *source;
      link.relative = true;
    } else if (source && (!ln || relative) && scope.folders.size() == 1 && scope.folders.front()) {
      link.target = normal_path(scope.folders.front()->path + "/" + *source);
      link.relative = ln;
    } else if (source && ln && !source->starts_with('/')) {
      link.relative = true;
      if (!relative) link.text = *source;
    }
    // Made in a folder reached through a link the command made, it is made where that points.
    std::vector<std::string> places;
    bool unplaced = names.size() != 1;
    for (const std::string& path : names) {
      places.push_back(path);
      const std::size_t slash = path.rfind('/');
      if (slash == 0 || slash == std::string::npos) continue;
      for (const auto& folder : link_ends(path.substr(0, slash))) {
        if (!folder) unplaced = true;
        else if (folder->size() != slash || !path.starts_with(*folder)) places.push_back(normal_path(*folder + path.substr(slash)));
      }
    }
    if (unplaced) {
      // Where it is made can't be told: known by its name alone.
      const std::string_view made_last = last_name(made_name.text);
      if (!made_last.empty() && made_last.find(kUnknown) == std::string_view::npos)
        unplaced_links_[unicode_lower(made_last)] = link;
    }
    for (const std::string& path : places) {
      // Each name kept is charged to the judgement's allowance.
      if (!spend(path.size() + (link.target ? link.target->size() : 0))) return;
      links_[folded(path)] = link;
    }
    ++state_version_;
  }
}

void ShellJudge::note_programs_made(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  if (!one_of(name, {"cp", "ln", "mv", "install"})) return;
  const NamesMade told = read_names_made(name, words, p);
  if (!told.runs || told.folders_only || told.operands.empty()) return;
  auto note = [&](std::string_view made) {
    // A name that can't be told is no name a later command can be told to run by.
    if (made.empty() || made.find(kUnknown) != std::string_view::npos) return;
    if (!spend(made.size())) return;
    programs_made_.insert(unicode_lower(made));
    ++state_version_;
  };
  auto source_name = [&](const ShellWord& w) { return has_expansion(w) ? std::string_view() : last_name(w.text); };
  const auto& operands = told.operands;
  if (told.folder != nullptr) {
    for (const ShellWord* source : operands) note(source_name(*source));
    return;
  }
  if (operands.size() == 1) {
    if (name == "ln") note(source_name(*operands[0]));
    return;
  }
  // The last names the file itself, or the folder the others go into by their own names.
  const ShellWord& last = *operands.back();
  if (!has_expansion(last)) note(last_name(last.text));
  for (std::size_t k = 0; k + 1 < operands.size(); ++k) note(source_name(*operands[k]));
}

// The paths a path may stand for through the links the command made, every name on it gone
// through: itself, and where a link on the way points (nothing: it can't be told).
// moved_too: names of moved or bound folders count as well as symbolic links.
std::vector<std::optional<std::string>> ShellJudge::through_links(const std::string& path, bool moved_too) const {
  std::vector<std::optional<std::string>> walks{std::string("/")};
  if (links_.empty() && unplaced_links_.empty()) return {path};
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view part = std::string_view(path).substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    const std::size_t n = walks.size();
    for (std::size_t m = 0; m < n; ++m) {
      if (!walks[m]) continue;
      if (*walks[m] != "/") *walks[m] += '/';
      *walks[m] += part;
      const Link* link = link_at(*walks[m], part);
      if (link == nullptr || (!moved_too && link->bare)) continue;
      // More ways than can be told apart: one more that can't be told stands for the rest.
      if (walks.size() >= kMaxFolders) {
        if (walks.back()) walks.emplace_back();
        continue;
      }
      walks.push_back(link->target);
    }
  }
  return walks;
}

// Every path a link's target may stand for: the target, and, through the links the command made
// on its way or at its end (a link to a link, chains of any length), where those point; nothing
// where it can't be told. Bounded: past as many links as a system follows in one path (and
// more ways than that), or once the judgement's allowance is spent, one that can't be told
// stands for the rest. Each path kept is charged to the allowance.
std::vector<std::optional<std::string>> ShellJudge::link_ends(const std::optional<std::string>& target,
                                                              bool moved_too) const {
  std::vector<std::optional<std::string>> ends;
  std::vector<std::optional<std::string>> todo{target};
  std::unordered_set<std::string> seen;
  while (!todo.empty()) {
    std::optional<std::string> path = std::move(todo.back());
    todo.pop_back();
    if (!path) {
      if (std::find(ends.begin(), ends.end(), std::nullopt) == ends.end()) ends.emplace_back();
      continue;
    }
    if (seen.contains(*path)) continue;
    if (seen.size() == kMaxLinkHops || !allowance_.charge(2 * path->size())) {
      ends.emplace_back();
      break;
    }
    seen.insert(*path);
    ends.push_back(*path);
    for (auto& next : through_links(*path, moved_too))
      if (next != path) todo.push_back(std::move(next));
  }
  return ends;
}

// The link the command made at a path (whose last name is name), or one made where the floor
// can't tell with that name.
const ShellJudge::Link* ShellJudge::link_at(std::optional<std::string_view> path, std::string_view name) const {
  if (path && !links_.empty()) {
    folded_into(link_key_, *path);
    if (auto it = links_.find(link_key_); it != links_.end()) return &it->second;
  }
  if (!unplaced_links_.empty())
    if (auto it = unplaced_links_.find(unicode_lower(name)); it != unplaced_links_.end()) return &it->second;
  return nullptr;
}

}  // namespace orv::computer::safety
