// The shell judge (shell_judge.h) on deletion targets: whether what rm, rsync or git clean deletes
// may be the home folder, one of its ancestors, a system folder or the disk.
#include "safety/shell_judge.h"

#include <algorithm>

#include "orv/unicode_text.h"
#include "safety/command_reasons.h"
#include "safety/deletion_programs.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// A word with no braces, tildes, parameters or substitutions: it stands for itself.
bool plain_target(const ShellWord& w) {
  if (!w.scripts.empty()) return false;
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    const char c = w.text[i];
    if (w.quoting[i] != Quoting::Literal && (c == '$' || c == '`')) return false;
    if (w.quoting[i] == Quoting::None && (c == '{' || c == '~' || c == kUnknown)) return false;
  }
  return true;
}

}  // namespace

// Whether the path is the root, the home folder or a folder that holds the home folder.
bool ShellJudge::is_home_or_above(std::string_view path) const {
  if (is_fresh(path)) return false;
  bool ascii = true;
  for (char c : path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii || path.empty() || path[0] != '/' || path.find("//") != std::string_view::npos ||
      (path.size() > 1 && path.back() == '/')) {
    std::string p = folded(path);
    return p == "/" || folded_home_ == p || (folded_home_.starts_with(p) && folded_home_[p.size()] == '/');
  }
  // A normal path in ASCII: compared in place, ignoring case.
  if (path == "/") return true;
  if (path.size() > folded_home_.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != folded_home_[i]) return false;
  }
  return path.size() == folded_home_.size() || folded_home_[path.size()] == '/';
}

// Whether deleting what the word names (everything under it, when recursive) could delete
// the home folder, one of its ancestors or the whole disk. Unless recursive, only a path the
// floor can work out counts. empty_is_nothing: an empty name deletes nothing (rm '').
bool ShellJudge::deletes_home_or_root(const ShellWord& w, const Scope& scope, bool recursive, bool empty_is_nothing,
                                      bool follow) {
  if (empty_is_nothing && w.text.empty()) return false;
  if (plain_target(w)) {
    for (const Place& place : scope.folders) {
      if (classify(w, place, recursive, follow) == Reach::Wipe) return true;
      if (place && !w.text.starts_with('/'))
        for (const auto& name : place->relies) relied_.emplace(name, kWipeReason);
    }
    return false;
  }
  // Braces standing for more words than the floor expands: what it deletes can't be told.
  auto words = brace_expansion(w, kMaxBraceWords);
  if (words.empty()) return true;
  for (const ShellWord& each : words) {
    const bool per_folder = names_the_folder(each);
    std::vector<ShellWord> alternatives;
    std::vector<std::string> relied;
    for (const Place& place : scope.folders) {
      // Expanded in each folder, or once when the folder doesn't matter.
      if (per_folder || place == scope.folders.front()) {
        relied.clear();
        alternatives = expanded(each, place, &relied);
      }
      if (alternatives.empty()) return true;
      bool wipe = false;
      for (const ShellWord& e : alternatives) {
        if (empty_is_nothing && e.text.empty()) continue;
        if (classify(e, place, recursive, follow) == Reach::Wipe) {
          wipe = true;
          break;
        }
      }
      if (wipe) return true;
      // The verdict rests on what variables hold: it stands only if they hold nothing else.
      for (const std::string& name : relied) relied_.emplace(name, kWipeReason);
      if (place)
        for (const auto& name : place->relies) relied_.emplace(name, kWipeReason);
    }
  }
  return false;
}

// follow: the last name is gone through even when nothing follows it (find -L).
Reach ShellJudge::classify(const ShellWord& e, const Place& place, bool recursive, bool follow) const {
  const std::string& t = e.text;
  auto& parts = parts_;
  parts.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '/') continue;
    parts.push_back({start, i});
    start = i + 1;
  }
  auto unknown_in = [&](Part part) {
    for (std::size_t k = part.a; k < part.b; ++k)
      if (t[k] == kUnknown && e.quoting[k] == Quoting::None) return true;
    return false;
  };
  auto glob_in = [&](Part part) {
    for (std::size_t k = part.a; k < part.b; ++k)
      if ((t[k] == '*' || t[k] == '?' || t[k] == '[') && e.quoting[k] == Quoting::None) return true;
    return false;
  };
  // Trailing parts that stand for everything in a folder ("*", ".*", ".", an empty part).
  auto everything = [&](Part part) {
    std::size_t a = part.a, b = part.b;
    if (a < b && t[a] == '.') ++a;
    for (std::size_t k = a; k < b; ++k)
      if (!((t[k] == '*' || t[k] == '?') && e.quoting[k] == Quoting::None)) return false;
    return true;
  };
  const bool absolute = !t.empty() && t[0] == '/';
  const std::size_t keep = absolute ? 1 : 0;
  const std::size_t written = parts.size();
  while (parts.size() > keep && everything(parts.back())) parts.pop_back();
  // A name followed by "/", "/*" or "/." is gone through: a link's name there stands for the
  // folder it points at.
  const bool through_last = follow || parts.size() < written;

  // Each path it may name so far: besides the path itself, where a link the command made on the
  // way points.
  auto& walks = walks_;
  walks.clear();
  if (absolute) {
    walks.push_back({"/", false});
  } else {
    walks.push_back({place ? std::optional(place->path) : std::nullopt, false});
  }
  std::size_t first = absolute ? 1 : 0;
  std::optional<std::size_t> last_glob;  // the last part is a glob
  for (std::size_t k = first; k < parts.size(); ++k) {
    const Part part = parts[k];
    std::string_view text(t.data() + part.a, part.b - part.a);
    if (unknown_in(part)) {
      for (Walk& w : walks) w = Walk{};
      continue;
    }
    if (glob_in(part)) {
      if (k + 1 == parts.size()) {
        last_glob = k;
        break;
      }
      for (Walk& w : walks) w = Walk{};
      continue;
    }
    if (text.empty() || text == ".") continue;
    const bool last = k + 1 == parts.size();
    const std::size_t n = walks.size();
    for (std::size_t m = 0; m < n; ++m) {
      walks[m].through_unknown = false;
      if (walks[m].path) {
        std::string& path = *walks[m].path;
        if (text == "..") {
          if (is_fresh(path) && path.find('/', 1) == std::string::npos) {
            walks[m].path.reset();
          } else {
            auto slash = path.rfind('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
          }
          continue;
        }
        if (path != "/") path += '/';
        path += text;
      }
      if (links_.empty() && unplaced_links_.empty()) continue;
      const Link* link = link_at(walks[m].path ? std::optional<std::string_view>(*walks[m].path) : std::nullopt, text);
      if (link == nullptr || (last && !through_last && !link->bare)) continue;
      // Where it points, through the links on the way there. More ways than can be told apart
      // can't be told.
      for (auto& end : link_ends(link->target)) {
        if (walks.size() >= kMaxFolders) return recursive ? Reach::Wipe : Reach::Safe;
        const bool unknown = !end;
        walks.push_back({std::move(end), last && unknown});
      }
    }
  }
  for (const Walk& w : walks)
    if (reach_of(e, w, last_glob, recursive) == Reach::Wipe) return Reach::Wipe;
  return Reach::Safe;
}

// What deleting one path classify walked to reaches (parts_ holds the word's parts).
Reach ShellJudge::reach_of(const ShellWord& e, const Walk& w, std::optional<std::size_t> last_glob,
                           bool recursive) const {
  const std::string& t = e.text;
  const auto& parts = parts_;
  const std::optional<std::string>& path = w.path;
  if (last_glob && path) {
    const Part part = parts[*last_glob];
    const std::string_view glob = std::string_view(t).substr(part.a, part.b - part.a);
    // At the top of the disk, a name that may be a system folder's.
    if (recursive && *path == "/")
      for (std::string_view name : system_folder_names())
        if (glob_matches(glob, e.quoting.data() + part.a, name, true)) return Reach::Wipe;
    // Names in a known folder: only in a folder above the home folder may one of them be the
    // next folder on the way to it.
    if (!is_home_or_above(*path) || folded(*path) == folded_home_) return Reach::Safe;
    std::string p = folded(*path);
    std::string_view below = std::string_view(folded_home_).substr(p == "/" ? 1 : p.size() + 1);
    std::string_view next = below.substr(0, below.find('/'));
    return glob_matches(glob, e.quoting.data() + part.a, next, true) ? Reach::Wipe : Reach::Safe;
  }
  // The home folder or above; everything under a top-level system folder (/etc, /usr, ...).
  if (path) return is_home_or_above(*path) || (recursive && is_system_folder(*path)) ? Reach::Wipe : Reach::Safe;
  if (!recursive) return Reach::Safe;
  // What comes before can't be told: a fixed last name that is no name on the way to the home
  // folder keeps it from being one of them (unless it is a link's, which may point anywhere).
  const std::size_t keep = !t.empty() && t[0] == '/' ? 1 : 0;
  if (parts.size() <= keep || w.through_unknown) return Reach::Wipe;
  const Part last = parts.back();
  std::string_view name(t.data() + last.a, last.b - last.a);
  if (name.empty() || name == "." || name == ".." || last_glob) return Reach::Wipe;
  for (std::size_t k = last.a; k < last.b; ++k)
    if (t[k] == kUnknown && e.quoting[k] == Quoting::None) return Reach::Wipe;
  const std::string lower = unicode_lower(name);
  for (const auto& chain : chain_)
    if (chain == lower) return Reach::Wipe;
  return Reach::Safe;
}

// rm with its words; ctx, when given, tells what its substitutions print. program_unknown: the
// program is a word that can't be told, which may be rm with options of its own.
void ShellJudge::judge_rm(std::span<const ShellWord> words, std::size_t program,
                          const std::vector<const ShellWord*>& extra, const Scope& scope, const Ctx* ctx,
                          bool program_unknown) {
  bool forced = false, recursive = false;
  bool options = true;
  // Words that may hold options it can't read (rm $OPTS ~): the deletion may be recursive and
  // forced, for every other word.
  std::vector<std::size_t> hiding;
  // GNU rm takes its options anywhere among its words.
  for (std::size_t i = program + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (options && !is_option(words[i]) && may_hold_options(words[i], scope)) hiding.push_back(i);
    if (!options || !is_option(words[i])) continue;
    if (t.starts_with("--")) {
      // GNU rm takes any unambiguous beginning of a long option.
      const bool r = t.size() >= 3 && std::string_view("--recursive").starts_with(t);
      recursive = recursive || r;
      forced = forced || r || (t.size() >= 3 && std::string_view("--force").starts_with(t));
    } else {
      // An option rm does not know makes it stop before it deletes anything.
      if (t.find_first_not_of("dfiIPRrvWx", 1) != std::string::npos) return;
      recursive = recursive || t.find_first_of("rR") != std::string::npos;
      forced = forced || t.find_first_of("rRf") != std::string::npos;
    }
  }
  const bool hidden = program_unknown || !hiding.empty();
  if (!forced && !hidden) return;
  // The operands in order: rm's own, then those given to it by xargs.
  std::size_t k = 0;
  auto judge = [&](const ShellWord& w) {
    // A word that may hold options is itself judged by the options rm surely has.
    const bool hides = std::any_of(hiding.begin(), hiding.end(), [&](std::size_t i) { return &words[i] == &w; });
    if (hides && !forced) return false;
    const bool recursive_here = recursive || (hidden && !hides);
    // rm itself refuses an operand of slashes only; the first operand is judged all the same.
    const bool slashes = k++ > 0 && !w.text.empty() && w.text.find_first_not_of('/') == std::string::npos;
    if (slashes) return false;
    // The paths a find prints ("$(find ...)" standing alone): judged as find deleting them.
    if (ctx != nullptr && w.scripts.size() == 1 && w.text == "$(\u2026)") {
      const Stream* s = ctx->sub(w.scripts[0].script);
      if (s != nullptr && s->find_words && s->source == Source::None) {
        Ctx find_ctx = *ctx;
        find_ctx.words = *s->find_words;
        (void)judge_find(find_ctx, *s->find_words, s->find_at, scope, true);
        return verdict.reason.has_value();
      }
    }
    return deletes_home_or_root(w, scope, recursive_here, true);
  };
  for (std::size_t i : operand_indexes("rm", words, program))
    if (judge(words[i])) return refuse(kWipeReason);
  for (const ShellWord* w : extra)
    if (judge(*w)) return refuse(kWipeReason);
}

// rsync deleting in its destination (--delete and its kin), or its sources' files.
void ShellJudge::judge_rsync(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  bool deletes = false, removes_sources = false, recursive = false;
  // Words that may hold options it can't read: --delete, --remove-source-files, -r.
  bool hidden = false;
  std::vector<std::pair<const ShellWord*, bool>> operands;  // and whether it may hold options
  bool options = true;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (options && is_option(words[i])) {
      if (t.starts_with("--del")) deletes = true;
      if (one_of(t, {"--recursive", "--archive"}) ||
          (t[1] != '-' && t.find_first_of("ra") != std::string::npos))
        recursive = true;
      if (t == "--remove-source-files") removes_sources = true;
      if (one_of(t, {"-e", "--rsh", "-f", "--filter", "--exclude", "--include", "--exclude-from", "--include-from",
                     "--files-from", "-T", "--temp-dir", "--backup-dir", "--log-file", "--password-file", "-B",
                     "--block-size", "--chmod", "--rsync-path", "--partial-dir", "--compare-dest", "--copy-dest",
                     "--link-dest", "--suffix", "--bwlimit", "--timeout", "--port", "--max-size", "--min-size"}))
        ++i;
      continue;
    }
    const bool hides = options && may_hold_options(words[i], scope);
    hidden = hidden || hides;
    operands.emplace_back(&words[i], hides);
  }
  auto remote = [](const ShellWord& w) { return remote_path(w).has_value(); };
  // A word that may hold options is itself judged by the options rsync surely has.
  auto wipes = [&](const std::pair<const ShellWord*, bool>& operand, bool surely) {
    return (surely || !operand.second) && !remote(*operand.first) && deletes_home_or_root(*operand.first, scope, true);
  };
  if (operands.empty()) return;
  std::vector<const ShellWord*> paths;
  for (const auto& operand : operands) paths.push_back(operand.first);
  judge_copy_from_host(paths, recursive || hidden, scope);
  if ((deletes || hidden) && wipes(operands.back(), deletes)) refuse(kWipeReason);
  if (removes_sources || hidden)
    for (std::size_t k = 0; k + 1 < operands.size(); ++k)
      if (wipes(operands[k], removes_sources)) refuse(kWipeReason);
}

// git clean deletes what git doesn't track under the working folder (or the paths given).
void ShellJudge::judge_git(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  std::size_t i = p + 1;
  Scope at = scope;
  while (i < words.size() && is_option(words[i])) {
    if (words[i].text == "-C" && i + 1 < words.size()) {
      std::vector<Place> next;
      for (const Place& place : at.folders) {
        std::vector<std::string> relied;
        for (const ShellWord& e : expanded(words[i + 1], place, &relied)) {
          std::optional<Folder> to = resolve_folder(e, place);
          if (to) to->relies = relied;
          add_folder(next, std::move(to));
        }
      }
      at.folders = Folders();
      add_folders(at.folders, next.empty() ? std::vector<Place>{nullptr} : next);
      i += 2;
      continue;
    }
    i += (words[i].text == "-c") ? 2 : 1;
  }
  if (auto target = clone_target("git", words, p)) record_tree(*target, at);
  // What can't be read may be "clean -fdx".
  const bool hidden = i < words.size() && may_hold_options(words[i], scope);
  if (i >= words.size() || (words[i].text != "clean" && !hidden)) return;
  bool directories = hidden, dry_run = false;
  std::vector<const ShellWord*> paths;
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t == "--") continue;
    if (may_hold_options(words[k], scope)) {
      directories = true;
      continue;
    }
    if (is_option(words[k])) {
      if (!t.starts_with("--") && t.find('d') != std::string::npos) directories = true;
      if (!t.starts_with("--") && t.find('n') != std::string::npos) dry_run = true;
      if (t == "--dry-run") dry_run = true;
      if (t == "-e" || t == "--exclude") ++k;
      continue;
    }
    paths.push_back(&words[k]);
  }
  if (dry_run || !directories) return;
  ShellWord dot = plain_word(".");
  if (paths.empty()) paths.push_back(&dot);
  for (const ShellWord* path : paths)
    if (deletes_home_or_root(*path, at, true)) return refuse(kWipeReason);
}

}  // namespace orv::computer::safety
