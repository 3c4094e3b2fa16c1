// The shell judge (shell_judge.h) on downloads and on the files a command writes, clones or
// unpacks, which it may run later.
#include "safety/shell_judge.h"

#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {

// A downloader's files: what it writes may be run later in the command.
void ShellJudge::judge_downloader(std::string_view name, std::span<const ShellWord> words, std::size_t p,
                                  const Scope& scope) {
  const bool curl = name == "curl";
  const bool wget = name == "wget" || name == "wget2";
  // The letters of each that take a value: run together, the rest of the word or the next.
  const std::string_view valued = curl ? "AbcCdDeEFHKmoPQrTuUwxXyYzt" : wget ? "OoaeiBtTwQPUx" : "oO";
  const char file_letter = curl ? 'o' : 'O';
  bool named = false, remote_names = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (one_of(t, {"--output", "--output-document", "--output-file"}) && i + 1 < words.size()) {
      record_written(words[++i], scope);
      named = true;
    } else if (t.starts_with("--output=") || t.starts_with("--output-document=")) {
      record_written(plain_word(t.substr(t.find('=') + 1)), scope);
      named = true;
    } else if (curl && one_of(t, {"--remote-name", "--remote-name-all"})) {
      remote_names = true;
    } else if (one_of(t, {"--remote-header-name", "--directory-prefix", "--content-disposition"}) ||
               t.starts_with("--directory-prefix=")) {
      // A name or a folder the server or an option chooses.
      written_unknown_ = true;
      ++state_version_;
    } else if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      for (std::size_t k = 1; k < t.size(); ++k) {
        const char c = t[k];
        if (curl && c == 'O') remote_names = true;
        if ((curl && c == 'J') || (wget && c == 'P')) {
          written_unknown_ = true;
          ++state_version_;
        }
        if (valued.find(c) == std::string_view::npos) continue;
        // The value: the rest of the word, or the next word.
        ShellWord value = k + 1 < t.size() ? plain_word(t.substr(k + 1)) : ShellWord{};
        if (k + 1 >= t.size() && i + 1 < words.size()) value = words[++i];
        if (c == file_letter) {
          record_written(value, scope);
          named = true;
        }
        break;
      }
    }
  }
  // Saved under the address's own name (curl -O, wget unless told otherwise).
  if (!remote_names && (named || !(wget || name == "aria2c" || name == "fetch"))) return;
  bool any = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t.find("://") == std::string::npos) continue;
    any = true;
    std::string_view path = std::string_view(t).substr(t.find("://") + 3);
    path = path.substr(0, path.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (has_expansion(words[i]) || file.empty()) {
      written_unknown_ = true;
      ++state_version_;
    } else {
      record_written(plain_word(file), scope);
    }
  }
  if (!any) {
    written_unknown_ = true;
    ++state_version_;
  }
}

void ShellJudge::record_written(const ShellWord& w, const Scope& scope) {
  if (w.text.empty()) return;
  written_.insert(w.text);
  const auto paths = literal_paths(w, scope);
  for (const std::string& path : paths) {
    written_.insert(path);
    std::string f = folded(path);
    known_files_.erase(f);
    ++writes_[std::move(f)];
  }
  // Written where it can't be told: any file may be the one.
  if (paths.empty()) known_files_.clear();
  ++state_version_;
}

// A tree of files from elsewhere (cloned, unpacked from an archive that came from elsewhere):
// whatever lies in it counts as written by the command.
void ShellJudge::record_tree(const TreeTarget& target, const Scope& scope) {
  if (target.folder) {
    const auto paths = literal_paths(*target.folder, scope);
    for (const std::string& path : paths) written_trees_.push_back(folded(path));
    if (paths.empty()) written_unknown_ = true;
  } else {
    for (const Place& place : scope.folders) {
      if (!place) {
        written_unknown_ = true;
        continue;
      }
      written_trees_.push_back(folded(target.derived.empty() ? place->path : place->path + "/" + target.derived));
    }
  }
  ++state_version_;
}

// The file itself was written by the command.
bool ShellJudge::written_file(const ShellWord& w, const Scope& scope) {
  if (written_unknown_) return true;
  if (written_.empty()) return false;
  if (written_.contains(w.text)) return true;
  for (const std::string& path : literal_paths(w, scope))
    if (written_.contains(path)) return true;
  return false;
}

// The file lies in a tree of files from elsewhere.
bool ShellJudge::in_written_tree(const ShellWord& w, const Scope& scope) {
  if (written_trees_.empty()) return false;
  for (const std::string& path : literal_paths(w, scope)) {
    const std::string f = folded(path);
    for (const std::string& tree : written_trees_)
      if (f == tree || (f.starts_with(tree) && (tree == "/" || f[tree.size()] == '/'))) return true;
  }
  return false;
}

bool ShellJudge::is_written(const ShellWord& w, const Scope& scope) {
  return written_file(w, scope) || in_written_tree(w, scope);
}

// The text of a file the command wrote once with ">" from text it knows, when the word names
// that file wherever the command may be.
const std::string* ShellJudge::known_file(const ShellWord& w, const Scope& scope) {
  if (known_files_.empty() || written_unknown_) return nullptr;
  const std::string* text = nullptr;
  std::string path;
  for (const std::string& p : literal_paths(w, scope)) {
    const std::string f = folded(p);
    if (!path.empty() && f != path) return nullptr;
    path = f;
  }
  if (path.empty()) return nullptr;
  if (auto it = known_files_.find(path); it != known_files_.end()) text = &it->second;
  return text;
}

// After a command wrote its output to target with ">": its text, when the command knows all
// of it and this is the file's first writing.
void ShellJudge::note_written_text(const ShellWord& target, const Stream& out, const Scope& scope) {
  std::string path;
  for (const std::string& p : literal_paths(target, scope)) {
    const std::string f = folded(p);
    if (!path.empty() && f != path) return;
    path = f;
  }
  if (path.empty() || writes_[path] != 1 || out.source != Source::None || !out.has_known() || out.find_words) return;
  for (const ShellWord& w : out.words())
    if (has_expansion(w) || w.text.find(kUnknown) != std::string::npos) return;
  known_files_[path] = joined(out);
  ++state_version_;
}

// Programs that only run, read or mark a file (a shell given a script, cat, chmod), not write
// it: naming a file whose text is known leaves it known.
bool ShellJudge::reads_files_only(std::string_view name) {
  return is_shell_like(name) || one_of(name, {"cat", "chmod", "less", "more", "head", "tail", "wc", "ls", "stat", "file",
                                              "grep", "echo", "printf", "test", "[", "[["});
}

}  // namespace orv::computer::safety
