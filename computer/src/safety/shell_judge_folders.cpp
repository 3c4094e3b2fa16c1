// The shell judge (shell_judge.h) on the folders a command runs in (cd, pushd, git -C) and the
// paths its words name there.
#include "safety/shell_judge.h"

#include <unistd.h>

#include <filesystem>

#include "orv/text.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

namespace fs = std::filesystem;

// A path from base through the parts of rel; nothing when ".." climbs out of a fresh folder.
std::optional<Folder> walk(std::string base, std::string_view rel) {
  std::string path = base.empty() ? std::string("/") : base;
  for (auto part : collect_split(rel, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (is_fresh(path) && path.find('/', 1) == std::string::npos) return std::nullopt;
      auto slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
      continue;
    }
    if (path != "/") path += '/';
    path += part;
  }
  return Folder{path, {}, false};
}

}  // namespace

// A change of folder that may fail leaves the command where it was: what follows may run in
// either folder, unless it runs only when the change worked ("cd x && ..."), the shell stops
// on a failure (set -e, "cd x || exit"), or the folder is there to change into.
void ShellJudge::settle_change_of_folder(Scope& scope, const CommandEffect& effect, const ShellCommand& c,
                                         const ShellCommand* next) {
  if (effect.certain || errexit_ || c.joint == Joint::And) return;
  if (c.joint == Joint::Or && next != nullptr && !next->words.empty()) {
    const std::string name = program_name(next->words.front());
    if (name == "exit" || name == "return") return;
  }
  add_folders(scope.folders, effect.before.get());
}

void ShellJudge::add_folders(Folders& to, const std::vector<Place>& more) {
  for (const Place& p : more) {
    bool seen = false;
    for (const Place& q : to) seen = seen || (!p == !q && (!p || p == q || p->path == q->path));
    if (!seen) to.edit().push_back(p);
  }
  if (to.size() > kMaxFolders) to = Folders({nullptr});
}

// A folder changed into, and each folder it stands for through the links the command made. A
// path built past the bound a value has is a folder that can't be told.
void ShellJudge::add_folder(std::vector<Place>& to, std::optional<Folder> folder) {
  if (!folder || folder->path.size() > values_.max_value_length()) {
    to.push_back(nullptr);
    return;
  }
  // Each folder kept is charged to the judgement's allowance; past it, where the command runs
  // can't be told (and the command is refused as unread).
  if (!spend(folder->path.size())) {
    to.push_back(nullptr);
    return;
  }
  if (!links_.empty() || !unplaced_links_.empty()) {
    for (const auto& path : through_links(folder->path)) {
      if (path == folder->path) continue;
      Place other;
      if (path && spend(path->size())) other = std::make_shared<const Folder>(Folder{*path, folder->relies, folder_near_credentials(*path)});
      to.push_back(std::move(other));
    }
  }
  folder->near_credentials = folder_near_credentials(folder->path);
  to.push_back(std::make_shared<const Folder>(std::move(*folder)));
}

// The absolute paths a word names where they can be told (normal).
std::vector<std::string> ShellJudge::literal_paths(const ShellWord& w, const Scope& scope) {
  std::vector<std::string> out;
  if (w.text.empty()) return out;
  for (const Place& place : scope.folders) {
    for (const ShellWord& e : expanded(w, place, nullptr)) {
      if (e.text.find(kUnknown) != std::string::npos) continue;
      std::string base = e.text.starts_with('/') ? std::string() : (place ? place->path + "/" : std::string());
      if (!e.text.starts_with('/') && !place) continue;
      out.push_back(normal_path(base + e.text));
    }
  }
  return out;
}

void ShellJudge::judge_cd(std::span<const ShellWord> words, std::size_t p, Scope& scope, CommandEffect& effect) {
  effect.changed_folder = true;
  effect.before = scope.folders;
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i]) && words[i].text != "-") ++i;
  if (i < words.size() && words[i].text == "--") ++i;
  std::vector<Place> next;
  if (i >= words.size()) {
    next.push_back(make_folder(home_));
  } else if (words[i].text == "-") {
    next.push_back(nullptr);
  } else {
    const bool per_folder = names_the_folder(words[i]);
    std::vector<std::string> relied;
    std::vector<ShellWord> alternatives;
    for (const Place& place : scope.folders) {
      // Expanded in each folder, or once when the folder doesn't matter.
      if (per_folder || place == scope.folders.front()) {
        relied.clear();
        alternatives = expanded(words[i], place, &relied);
      }
      for (const ShellWord& e : alternatives) {
        std::optional<Folder> to = resolve_folder(e, place);
        if (to) {
          to->relies = relied;
          if (place) to->relies.insert(to->relies.end(), place->relies.begin(), place->relies.end());
        }
        add_folder(next, std::move(to));
      }
      if (alternatives.empty()) next.push_back(nullptr);
    }
  }
  if (next.empty()) next.push_back(nullptr);
  scope.folders = Folders();
  add_folders(scope.folders, next);
  effect.certain = true;
  for (const Place& place : scope.folders) {
    if (!place) {
      effect.certain = false;
      continue;
    }
    if (is_fresh(place->path)) continue;
    effect.certain = effect.certain && enterable(place->path);
  }
}

// Whether a folder exists and may be entered, asked of the computer once per judgement.
bool ShellJudge::enterable(const std::string& path) {
  if (auto it = enterable_.find(path); it != enterable_.end()) return it->second;
  std::error_code ec;
  const bool yes = fs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
  if (enterable_.size() < 256) enterable_.emplace(path, yes);
  return yes;
}

// The folder a word names, changed into from place.
std::optional<Folder> ShellJudge::resolve_folder(const ShellWord& e, const Place& place) const {
  const std::string& t = e.text;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k] == kUnknown && e.quoting[k] == Quoting::None) return std::nullopt;
    if (e.quoting[k] == Quoting::None && (t[k] == '*' || t[k] == '?' || t[k] == '[')) return std::nullopt;
  }
  if (t.starts_with('/')) return walk(std::string(), t);
  if (!place) return std::nullopt;
  return walk(place->path, t);
}

// A word with its parameters, tildes and substitutions resolved where the floor can tell them
// (ShellValues::word); nothing when it stands for too many words. unbounded, when given, tells
// whether a value stood as unknown because of the bound.
std::vector<ShellWord> ShellJudge::expanded(const ShellWord& w, const Place& place, std::vector<std::string>* relied,
                                            bool all_values, bool* unbounded) {
  auto e = values_.word(w, at(place), relied, all_values);
  if (unbounded != nullptr) *unbounded = e.unbounded;
  return std::move(e.alternatives);
}

ExpansionPlace ShellJudge::at(const Place& place) const {
  return {place ? &place->path : nullptr, current_reading_,
          current_reading_ == printed_reading_ ? current_printed_ : nullptr};
}

}  // namespace orv::computer::safety
