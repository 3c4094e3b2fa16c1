// The shell judge (shell_judge.h) on words that name saved credentials or private keys, wherever
// the command runs.
#include "safety/shell_judge.h"

#include "orv/unicode_text.h"

namespace orv::computer::safety {

// Whether a word (a file) may lie under the home folder.
bool ShellJudge::may_be_under_home(const ShellWord& w, const Scope& scope) {
  for (const Place& place : scope.folders) {
    for (const ShellWord& e : expanded(w, place, nullptr)) {
      // The part before anything unknown or a glob.
      std::size_t cut = e.text.size();
      for (std::size_t k = 0; k < e.text.size(); ++k)
        if ((e.text[k] == kUnknown || e.text[k] == '*' || e.text[k] == '?' || e.text[k] == '[') &&
            e.quoting[k] == Quoting::None) {
          cut = k;
          break;
        }
      std::string_view known(e.text.data(), cut);
      if (auto slash = known.rfind('/'); slash != std::string_view::npos) {
        known = known.substr(0, slash + 1);
      } else {
        known = "";
      }
      std::string path;
      if (e.text.starts_with('/')) {
        path = normal_path(known);
      } else if (place) {
        path = normal_path(place->path + "/" + std::string(known));
      } else {
        return true;
      }
      if (cut == 0 && !e.text.starts_with('/')) return true;
      std::string f = folded(path);
      if (is_home_or_above(path) || f.starts_with(folded_home_ + "/") || f == folded_home_) return true;
    }
  }
  return false;
}

Place ShellJudge::make_folder(std::string path) {
  const bool near = folder_near_credentials(path);
  return std::make_shared<const Folder>(Folder{std::move(path), {}, near});
}

// Whether a word names a credential, and whether a key file by its extension: each distinct word
// (its text with its quoting) is judged once.
const std::pair<bool, bool>& ShellJudge::credential_of(const ShellWord& w) {
  key_.assign(w.text);
  key_.append(reinterpret_cast<const char*>(w.quoting.data()), w.quoting.size());
  auto it = credential_cache_.find(key_);
  if (it == credential_cache_.end()) {
    const bool credential = credentials_.word(w);
    it = credential_cache_.emplace(key_, std::pair{credential, !credential && names_key_extension(w.text, w.quoting.data())}).first;
  }
  return it->second;
}

void ShellJudge::note_credentials(const ShellWord& w, const Scope& scope) {
  if (verdict.credentials || w.text.empty()) return;
  const std::pair<bool, bool> named = credential_of(w);
  if (named.first) {
    verdict.credentials = true;
    return;
  }
  // With its parameters' known values in place (a=.aw; b=s; ~/$a$b): each word it may be.
  // A value past the bound may be any text within its segment.
  if (has_parameter(w)) {
    bool past_bound = false;
    for_each_parameter(w, [&](const std::string& name) {
      if (auto t = taint_.find(name); t != taint_.end() && t->second == Source::Unbounded) past_bound = true;
    });
    // Expanded in each folder, or once when the folder doesn't matter.
    const bool per_folder = names_the_folder(w);
    for (const Place& place : scope.folders) {
      if (!per_folder && place != scope.folders.front()) break;
      bool unbounded = false;
      const auto alternatives = expanded(w, place, nullptr, false, &unbounded);
      for (ShellWord e : alternatives) {
        if (unbounded || past_bound)
          for (std::size_t k = 0; k < e.text.size(); ++k)
            if (e.text[k] == kUnknown && e.quoting[k] == Quoting::None) e.text[k] = '*';
        if (e.text == w.text) continue;
        if (credential_of(e).first) {
          verdict.credentials = true;
          return;
        }
      }
    }
  }
  // A relative path in a folder that is part of a credential folder run.
  if (!w.text.starts_with('/') && !w.text.starts_with('~') && !w.text.starts_with('$')) {
    for (const Place& place : scope.folders) {
      if (!place || !place->near_credentials) continue;
      key_.assign(w.text);
      key_.append(reinterpret_cast<const char*>(w.quoting.data()), w.quoting.size());
      std::string near_key = place->path + '\0' + key_;
      auto near = credential_cache_.find(near_key);
      if (near == credential_cache_.end()) {
        ShellWord combined = plain_word(place->path + "/");
        for (std::size_t k = 0; k < w.text.size(); ++k) combined.append(w.text[k], w.quoting[k]);
        near = credential_cache_.emplace(std::move(near_key), std::pair{credentials_.word(combined), false}).first;
      }
      if (near->second.first) {
        verdict.credentials = true;
        return;
      }
    }
  }
  // A private key file named by its extension, under the home folder.
  if (named.second && may_be_under_home(w, scope)) verdict.credentials = true;
}

bool ShellJudge::folder_near_credentials(const std::string& path) {
  auto [it, fresh] = near_credentials_.try_emplace(path, false);
  if (fresh) {
    // Its last few segments, with a name that could begin a credential folder run.
    ShellWord tail = plain_word(path + "/\x03");
    it->second = credentials_.word(tail);
    if (!it->second) {
      std::string_view rest = path;
      for (int k = 0; k < 3 && !rest.empty(); ++k) {
        auto slash = rest.rfind('/');
        std::string segment = unicode_lower(rest.substr(slash + 1));
        if (one_of(segment, {".config", "library", "application support", "google", ".local", "share", "appdata",
                             "local", "roaming", "microsoft", "windows", "system32", ".mozilla"}))
          it->second = true;
        rest = rest.substr(0, slash);
      }
    }
  }
  return it->second;
}

}  // namespace orv::computer::safety
