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

namespace orv::computer::safety {
namespace {

// The options of ln, mv, cp and mount that take a value (as a short letter, or a long name).
constexpr std::string_view kLnValued = "tS";
constexpr std::string_view kMvValued = "tS";
constexpr std::string_view kMountValued = "otLUOTN";
// Links followed from one link's target: as many as Linux follows in one path.
constexpr std::size_t kMaxLinkHops = 40;

}  // namespace

// ln -s, mv, cp and mount --bind: the names they make and what each stands for. A symbolic link
// the command made keeps being one when mv moves it, or cp copies it as a link (-P, -d, -a, and
// -R unless -L or -H: GNU cp copies a link named on its command line as a link then).
void ShellJudge::note_links(std::string_view name, std::span<const ShellWord> words, std::size_t p,
                            const Scope& scope) {
  const bool ln = name == "ln", mv = name == "mv", mount = name == "mount", cp = name == "cp";
  if (!ln && !mv && !mount && !cp) return;
  if (cp && links_.empty() && unplaced_links_.empty()) return;
  const std::string_view valued = ln ? kLnValued : mv || cp ? kMvValued : kMountValued;
  bool symbolic = false, bind = false, relative = false, no_target_folder = false;
  bool copies_links = false, follows = false;  // cp
  // GNU's long options, as any unambiguous beginning.
  auto long_is = [](std::string_view option, std::string_view full, std::size_t shortest) {
    return option.size() >= shortest && full.starts_with(option);
  };
  const ShellWord* folder = nullptr;  // -t: the folder the names are made in
  std::vector<const ShellWord*> operands;
  bool options = true;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (!options || !is_option(words[i])) {
      operands.push_back(&words[i]);
      continue;
    }
    if (t.starts_with("--")) {
      const std::string_view option = std::string_view(t).substr(0, t.find('='));
      const bool attached = t.find('=') != std::string::npos;
      symbolic = symbolic || option == "--symbolic";
      relative = relative || option == "--relative";
      no_target_folder = no_target_folder || option == "--no-target-directory" ||
                         (cp && long_is(option, "--no-target-directory", 6));
      bind = bind || option == "--bind" || option == "--rbind";
      if (cp) {
        copies_links = copies_links || long_is(option, "--no-dereference", 5) || long_is(option, "--archive", 4) ||
                       long_is(option, "--recursive", 5);
        follows = follows || long_is(option, "--dereference", 4);
      }
      if (option == "--target-directory" || (cp && long_is(option, "--target-directory", 5))) {
        if (!attached && i + 1 < words.size()) folder = &words[++i];
      } else if (option == "--options" || option == "--suffix" || option == "--types" ||
                 (cp && long_is(option, "--suffix", 4))) {
        const std::string value = attached ? t.substr(t.find('=') + 1) : i + 1 < words.size() ? words[++i].text : "";
        if (option == "--options") bind = bind || value.find("bind") != std::string::npos;
      }
      continue;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char letter = t[k];
      if (valued.find(letter) == std::string_view::npos) {
        symbolic = symbolic || (ln && letter == 's');
        relative = relative || (ln && letter == 'r');
        no_target_folder = no_target_folder || ((ln || mv || cp) && letter == 'T');
        copies_links = copies_links || (cp && std::string_view("PdaRr").find(letter) != std::string_view::npos);
        follows = follows || (cp && (letter == 'L' || letter == 'H'));
        bind = bind || (mount && (letter == 'B' || letter == 'R'));
        continue;
      }
      const ShellWord* value = k + 1 < t.size() ? nullptr : i + 1 < words.size() ? &words[++i] : nullptr;
      const std::string text = value != nullptr ? value->text : t.substr(k + 1);
      if (letter == 't' && !mount) folder = value;
      if (mount && letter == 'o') bind = bind || text.find("bind") != std::string::npos;
      break;
    }
  }
  if ((ln && !symbolic) || (mount && !bind) || (cp && (!copies_links || follows)) || operands.empty()) return;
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
// more ways than that), one that can't be told stands for the rest.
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
    if (!seen.insert(*path).second) continue;
    if (seen.size() > kMaxLinkHops) {
      ends.emplace_back();
      break;
    }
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
