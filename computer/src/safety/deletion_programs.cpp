#include "safety/deletion_programs.h"

#include <array>

#include "safety/long_options.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

// The folders of the system, and those that hold every person's home folder (/home, /Users) and
// the superuser's (/root): whoever's home folder the command runs with, these hold someone's.
constexpr std::array<std::string_view, 13> kSystemFolders = {"etc",   "usr",    "bin",  "sbin",  "boot",
                                                             "var",   "lib",    "lib32", "lib64", "libx32",
                                                             "home",  "users",  "root"};

// An rclone path on a remote ("name:path"), not on this computer.
bool is_remote(std::string_view t) {
  const auto colon = t.find(':');
  return colon != std::string_view::npos && colon > 0 && t.find('/') > colon && t[0] != '.';
}

}  // namespace

std::optional<Deletion> deletion_by(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  Deletion d;
  if (name == "rimraf") {
    // rimraf [options] path ...: every path, with what is under it.
    bool options = true;
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      if (options && words[i].text == "--") {
        options = false;
      } else if (!options || !is_option(words[i])) {
        d.targets.push_back(i);
      }
    }
    return d;
  }
  if (name == "rclone") {
    // rclone purge|delete|rmdirs path: a path on this computer, with what is under it.
    std::size_t i = p + 1;
    while (i < words.size() && is_option(words[i])) ++i;
    if (i >= words.size()) return std::nullopt;
    const std::string_view verb = words[i].text;
    if (verb != "purge" && verb != "delete" && verb != "rmdirs") return std::nullopt;
    for (std::size_t k = i + 1; k < words.size(); ++k)
      if (!is_option(words[k]) && !is_remote(words[k].text)) d.targets.push_back(k);
    return d;
  }
  if (name == "cmake") {
    // cmake -E remove_directory dir ..., cmake -E rm [-r|-R|-f] path ..., cmake -E remove path ...
    std::size_t i = p + 1;
    while (i < words.size() && words[i].text != "-E") ++i;
    if (i + 1 >= words.size()) return std::nullopt;
    const std::string_view verb = words[i + 1].text;
    if (verb == "remove_directory") {
      for (std::size_t k = i + 2; k < words.size(); ++k) d.targets.push_back(k);
      return d;
    }
    if (verb != "rm" && verb != "remove") return std::nullopt;
    d.recursive = false;
    bool options = true;
    for (std::size_t k = i + 2; k < words.size(); ++k) {
      const std::string_view t = words[k].text;
      if (options && t == "--") {
        options = false;
      } else if (options && is_option(words[k])) {
        d.recursive = d.recursive || (verb == "rm" && t.find_first_of("rR") != std::string_view::npos);
      } else {
        d.targets.push_back(k);
      }
    }
    return d;
  }
  if (name == "tar" || name == "gtar") {
    // tar --remove-files deletes what it archived: its operands, everything under them. Which
    // words are operands and which the values of its options, and in which folder (-C) each
    // is read, is taken widely: every word that is no option, and each folder -C names,
    // whose "." it may be.
    bool removes = false, unlinks = false;
    for (std::size_t i = p + 1; i < words.size() && words[i].text != "--"; ++i) {
      const std::string full = long_option_word(name, "", words[i].text);
      removes = removes || full == "--remove-files";
      unlinks = unlinks || full == "--recursive-unlink";
    }
    if (unlinks && !removes) {
      // --recursive-unlink empties each folder it extracts over: any folder in the one it
      // extracts into (-C, or where it runs), with everything under it.
      auto everything_in = [&](ShellWord folder) {
        folder.append('/', Quoting::Literal);
        folder.append('*', Quoting::None);
        d.within.push_back(std::move(folder));
      };
      bool into = false;
      for (std::size_t i = p + 1; i < words.size() && words[i].text != "--"; ++i) {
        const std::string& t = words[i].text;
        const std::string full = long_option_word(name, "", t);
        if ((t == "-C" || full == "--directory") && i + 1 < words.size()) {
          everything_in(words[++i]);
          into = true;
        } else if (full.starts_with("--directory=")) {
          everything_in(word_tail(words[i], t.find('=') + 1));
          into = true;
        }
      }
      if (!into) {
        ShellWord here;
        here.append('.', Quoting::Literal);
        everything_in(std::move(here));
      }
      return d;
    }
    if (!removes) return std::nullopt;
    bool options = true;
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (options && t == "--") {
        options = false;
        continue;
      }
      if (!options || !is_option(words[i])) {
        d.targets.push_back(i);
        continue;
      }
      const std::string full = long_option_word(name, "", t);
      if (full.starts_with("--directory=")) {
        d.within.push_back(word_tail(words[i], t.find('=') + 1));
      } else if (t.size() > 2 && t[0] == '-' && t[1] != '-') {
        // -C joined to its value, alone or at the end of a cluster of letters (-xC/dir).
        const std::size_t c = t.find('C');
        if (c != std::string::npos && c + 1 < t.size()) d.within.push_back(word_tail(words[i], c + 1));
      }
    }
    return d;
  }
  if (name == "zip") {
    // zip -m (--move) deletes what it put in the archive (its first operand); -r takes folders
    // with everything in them.
    bool moves = false, recursive = false, archive = false;
    std::vector<std::size_t> operands;
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t.starts_with("--")) {
        moves = moves || t == "--move";
        recursive = recursive || t == "--recurse-paths";
      } else if (is_option(words[i])) {
        moves = moves || t.find('m') != std::string::npos;
        recursive = recursive || t.find_first_of("rR") != std::string::npos;
      } else if (archive) {
        operands.push_back(i);
      } else {
        archive = true;
      }
    }
    if (!moves) return std::nullopt;
    d.targets = std::move(operands);
    d.recursive = recursive;
    return d;
  }
  if (name == "7z" || name == "7za" || name == "7zr") {
    // 7z a -sdel archive files: the files go once they are in the archive.
    bool deletes = false;
    std::vector<std::size_t> operands;
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      if (words[i].text == "-sdel") deletes = true;
      if (!is_option(words[i])) operands.push_back(i);
    }
    if (!deletes || operands.size() < 3) return std::nullopt;
    d.targets.assign(operands.begin() + 2, operands.end());  // after the command and the archive
    return d;
  }
  return std::nullopt;
}

bool is_system_folder(std::string_view path) {
  // macOS keeps the superuser's home folder below /var.
  if (path.size() == 9 && ascii_lower(path) == "/var/root") return true;
  if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string_view::npos) return false;
  std::string name;
  for (char c : path.substr(1)) name += ascii_lower(c);
  if (name.starts_with("lib")) return true;
  for (std::string_view folder : kSystemFolders)
    if (name == folder) return true;
  return false;
}

std::span<const std::string_view> system_folder_names() { return kSystemFolders; }

}  // namespace orv::computer::safety
