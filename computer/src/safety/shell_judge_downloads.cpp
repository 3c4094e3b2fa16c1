// The shell judge (shell_judge.h) on downloads and on the files a command writes, clones or
// unpacks, which it may run later.
#include "safety/shell_judge.h"

#include <algorithm>
#include <array>

#include "safety/long_options.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {

namespace {

// What a downloader writes besides what it prints: the options whose value is a file it
// writes, or a folder it writes its files in; the options that fetch a tree of files (a site
// followed link by link); the options by which the server or a list of addresses names the
// files; the options that save a file under the address's own name. Short options are letters
// (those that take a value take the rest of the word or the next word), long options are
// written out; each list's entries are apart by blanks.
struct DownloaderOutputs {
  std::string_view programs;
  std::string_view valued;
  std::string_view file_letters;
  std::string_view file_options;
  std::string_view folder_letters;
  std::string_view folder_options;
  std::string_view tree_letters;
  std::string_view tree_options;
  std::string_view named_letters;
  std::string_view named_options;
  std::string_view address_letters;
  std::string_view address_options;
  // Without an output file: saved under the address's own name, or under one the server gives.
  bool saves = false;
  bool server_names = false;
};

constexpr std::array<DownloaderOutputs, 5> kDownloaderOutputs = {{
    {"curl curlie", "AbcCdDeEFHKmoPQrTuUwxXyYzt", "oDc",
     "--output --dump-header --cookie-jar --trace --trace-ascii --etag-save --libcurl --stderr --hsts --alt-svc", "",
     "--output-dir", "", "", "J", "--remote-header-name", "O", "--remote-name --remote-name-all"},
    {"wget wget2", "oaeiBtOTwQPUDlARIX", "Ooa",
     "--output-document --output-file --append-output --save-cookies --rejected-log", "P", "--directory-prefix",
     "rmp", "--recursive --mirror --page-requisites", "ixE",
     "--input-file --force-directories --adjust-extension --content-disposition --trust-server-names "
     "--protocol-directories",
     "", "", true},
    {"aria2c", "odiMTlxsjkU", "ol", "--out --log --save-session", "d", "--dir", "", "", "iTMZ",
     "--input-file --torrent-file --metalink-file --force-sequential", "", "", true, true},
    {"http https xh xhs", "aAo", "o", "--output", "", "", "", "", "d", "--download", "", ""},
    {"fetch", "oBNSTiw", "o", "--output", "", "", "", "", "", "", "", "", true},
}};

// The last segment of a path or an address's path ("" for a folder).
std::string_view last_segment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string_view> remote_path(const ShellWord& w) {
  std::string_view t = w.text;
  for (std::string_view scheme : {"scp://", "sftp://", "rsync://"})
    if (t.starts_with(scheme)) {
      t.remove_prefix(scheme.size());
      const auto slash = t.find('/');
      return slash == std::string_view::npos ? std::string_view() : t.substr(slash + 1);
    }
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || t.find('/') < colon) return std::nullopt;
  t.remove_prefix(colon + 1);
  if (t.starts_with(':')) t.remove_prefix(1);  // rsync's host::module
  return t;
}

// A downloader's files: what it writes may be run later in the command.
void ShellJudge::judge_downloader(std::string_view name, std::span<const ShellWord> words, std::size_t p,
                                  const Scope& scope) {
  // PowerShell's -OutFile (any case, shortened as far as it stays one: -o, -outf, -OutFile:x).
  if (one_of(name, {"iwr", "invoke-webrequest", "irm", "invoke-restmethod"})) {
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      const std::string t = ascii_lower(words[i].text);
      const auto colon = t.find(':');
      const std::string option = t.substr(0, colon);
      if (option.size() < 2 || !std::string_view("-outfile").starts_with(option)) continue;
      if (colon != std::string::npos) {
        record_written(plain_word(words[i].text.substr(colon + 1)), scope);
      } else if (i + 1 < words.size()) {
        record_written(words[++i], scope);
      }
    }
    return;
  }
  // lwp-download URL [file or folder]: in a folder, or without one, the server names the file.
  if (name == "lwp-download") {
    const auto at = operand_indexes(name, words, p);
    if (at.size() >= 2) record_written(words[at[1]], scope);
    written_unknown_ = true;
    ++state_version_;
    return;
  }
  const DownloaderOutputs* d = nullptr;
  for (const auto& row : kDownloaderOutputs)
    if (in_list(row.programs, name)) d = &row;
  if (d == nullptr) return;
  std::vector<ShellWord> files;
  std::optional<ShellWord> folder;
  bool tree = false, server_names = false, address_names = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--") break;
    if (t.starts_with("--")) {
      const auto eq = t.find('=');
      // As the program reads it: a beginning of one of its options is that option, and one of
      // several stops the program before it fetches anything.
      const std::optional<std::string> full = long_option_name(name, "", std::string_view(t).substr(0, eq));
      if (!full) return;
      const std::string_view option = *full;
      tree = tree || in_list(d->tree_options, option);
      server_names = server_names || in_list(d->named_options, option);
      address_names = address_names || in_list(d->address_options, option);
      const bool file = in_list(d->file_options, option);
      if (!file && !in_list(d->folder_options, option)) continue;
      ShellWord value;
      if (eq != std::string::npos) {
        value = plain_word(std::string_view(t).substr(eq + 1));
      } else if (i + 1 < words.size()) {
        value = words[++i];
      }
      if (file) {
        files.push_back(std::move(value));
      } else {
        folder = std::move(value);
      }
      continue;
    }
    if (t.size() < 2 || t[0] != '-') continue;
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      tree = tree || d->tree_letters.find(c) != std::string_view::npos;
      server_names = server_names || d->named_letters.find(c) != std::string_view::npos;
      address_names = address_names || d->address_letters.find(c) != std::string_view::npos;
      if (d->valued.find(c) == std::string_view::npos) continue;
      // The value: the rest of the word, or the next word.
      ShellWord value = k + 1 < t.size() ? plain_word(std::string_view(t).substr(k + 1)) : ShellWord{};
      if (k + 1 >= t.size() && i + 1 < words.size()) value = words[++i];
      if (d->file_letters.find(c) != std::string_view::npos) files.push_back(std::move(value));
      if (d->folder_letters.find(c) != std::string_view::npos) folder = std::move(value);
      break;
    }
  }
  // Each file where it is named, and (curl --output-dir) in the folder given.
  for (const ShellWord& file : files) {
    record_written(file, scope);
    if (folder && !file.text.starts_with('/')) record_written(within(*folder, file.text), scope);
  }
  // Names the server or a list gives (configure, say), or none that can be told: any file may
  // be one of them.
  auto names_unknown = [this] {
    written_unknown_ = true;
    ++state_version_;
  };
  if (server_names || (files.empty() && d->server_names)) return names_unknown();
  // A site followed link by link: a tree of files from elsewhere, as a clone is.
  if (tree) return record_tree(TreeTarget{folder, ""}, scope);
  // Saved under the address's own name (curl -O, wget unless told otherwise).
  if (!address_names && !(files.empty() && d->saves)) return;
  bool any = false;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t.find("://") == std::string::npos) continue;
    any = true;
    const std::string_view file = last_segment(std::string_view(t).substr(t.find("://") + 3));
    if (has_expansion(words[i]) || file.empty() || std::string_view(t).substr(t.find("://") + 3).find('/') ==
                                                                            std::string_view::npos) {
      names_unknown();
    } else {
      record_written(folder ? within(*folder, file) : plain_word(file), scope);
    }
  }
  if (!any) names_unknown();
}

// Files copied here from another host (scp host:setup.sh ., rsync host:dir/ ., sftp
// host:file): written by the command, as a download's are. operands: the sources, then where
// they go.
void ShellJudge::judge_copy_from_host(const std::vector<const ShellWord*>& operands, bool recursive,
                                      const Scope& scope) {
  if (operands.size() < 2 || remote_path(*operands.back())) return;
  const ShellWord& to = *operands.back();
  for (std::size_t k = 0; k + 1 < operands.size(); ++k) {
    const auto path = remote_path(*operands[k]);
    if (!path) continue;
    const std::string_view name = last_segment(*path);
    if (recursive || name.empty() || name.find_first_of("*?[{") != std::string_view::npos ||
        has_expansion(*operands[k])) {
      record_tree(TreeTarget{to, ""}, scope);
      continue;
    }
    // To a file of that name, or into a folder.
    record_written(to, scope);
    record_written(within(to, name), scope);
  }
}

void ShellJudge::judge_scp(std::string_view name, std::span<const ShellWord> words, std::size_t p,
                           const Scope& scope) {
  std::vector<const ShellWord*> operands;
  bool recursive = false;
  const std::string_view valued = clustered_letters(name).value_or("");
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t.size() > 1 && t[0] == '-') {
      for (std::size_t k = 1; k < t.size(); ++k) {
        recursive = recursive || t[k] == 'r';
        if (valued.find(t[k]) == std::string_view::npos) continue;
        if (k + 1 == t.size()) ++i;
        break;
      }
      continue;
    }
    operands.push_back(&words[i]);
  }
  if (name == "scp") return judge_copy_from_host(operands, recursive, scope);
  // sftp host:file [local] (host:/path, sftp://host/path) fetches the file to the local name
  // given, or into the working folder.
  if (operands.empty()) return;
  if (auto path = remote_path(*operands.front()); path && !last_segment(*path).empty()) {
    const ShellWord here = plain_word(".");
    judge_copy_from_host({operands.front(), &here}, recursive, scope);
    if (operands.size() >= 2) judge_copy_from_host({operands.front(), operands[1]}, recursive, scope);
  }
}

void ShellJudge::record_written(const ShellWord& w, const Scope& scope) {
  if (w.text.empty()) return;
  written_.insert(w.text);
  const auto paths = literal_paths(w, scope);
  bool unplaced = paths.empty();
  for (const std::string& path : paths) {
    written_.insert(path);
    std::string f = folded(path);
    known_files_.erase(f);
    ++writes_[std::move(f)];
    // Written through a link the command made: the file it points at is written.
    if (links_.empty() && unplaced_links_.empty()) continue;
    for (const auto& end : link_ends(path)) {
      if (!end) {
        unplaced = true;
      } else if (*end != path) {
        written_.insert(*end);
        known_files_.erase(folded(*end));
        writes_[folded(*end)] += 2;
      }
    }
  }
  // Written where it can't be told: any file may be the one.
  if (unplaced) known_files_.clear();
  if (unplaced || last_name(w.text) == "[[" ||
      std::ranges::any_of(paths, [](const std::string& path) { return last_name(path) == "[["; }))
    conditional_unsure_ = true;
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
  for (const std::string& path : literal_paths(w, scope)) {
    if (written_.contains(path)) return true;
    // A link the command made to a file it wrote (at any time).
    if (links_.empty() && unplaced_links_.empty()) continue;
    for (const auto& end : link_ends(path))
      if (!end || written_.contains(*end)) return true;
  }
  return false;
}

// The file lies in a tree of files from elsewhere.
bool ShellJudge::in_written_tree(const ShellWord& w, const Scope& scope) {
  if (written_trees_.empty()) return false;
  auto in_tree = [&](const std::string& path) {
    const std::string f = folded(path);
    for (const std::string& tree : written_trees_)
      if (f == tree || (f.starts_with(tree) && (tree == "/" || f[tree.size()] == '/'))) return true;
    return false;
  };
  for (const std::string& path : literal_paths(w, scope)) {
    if (in_tree(path)) return true;
    // Reached through a link the command made.
    if (links_.empty() && unplaced_links_.empty()) continue;
    for (const auto& end : link_ends(path))
      if (end && in_tree(*end)) return true;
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
  // Reached through a symbolic link the command made: what it holds there can't be told (a
  // moved file's text goes with it).
  if (!links_.empty() || !unplaced_links_.empty())
    if (link_ends(path, false).size() > 1) return nullptr;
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

// What a file the command moves, copies, links or installs under another name carries there:
// the mark of a file it wrote or fetched (or of one in a tree it cloned or unpacked) and the
// text it knows, so that running it under the new name is judged as running it under the old.
// A build output or a file already on disk carries nothing. Worked out before the program's
// judgement (its names are forgotten there), recorded after it (carry_marks).
std::vector<ShellJudge::Carried> ShellJudge::carried_marks(std::span<const ShellWord> words, std::size_t p,
                                                           const Scope& scope, const Stream& in) {
  const std::string name = program_name(words[p]);
  const bool ln = name == "ln", install = name == "install";
  if (!ln && !install && name != "mv" && name != "cp") return {};
  // Its standard input as a file: what the command's input holds.
  auto is_input = [](const ShellWord& w) {
    return !has_expansion(w) && one_of(w.text, {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
  };
  const bool any_written = written_unknown_ || !written_.empty() || !written_trees_.empty() || !known_files_.empty();
  if (!any_written && (ln || std::none_of(words.begin() + static_cast<std::ptrdiff_t>(p) + 1, words.end(), is_input)))
    return {};
  const NamesMade told = read_names_made(name, words, p);
  const ShellWord* folder = told.folder;
  const std::vector<const ShellWord*>& operands = told.operands;
  const bool no_target_folder = told.no_target_folder, recursive = told.recursive;
  if (!told.runs || told.folders_only || operands.empty()) return {};

  // The mark a source carries, from what the command did before.
  auto mark_of = [&](const ShellWord& source) -> Carried {
    Carried c;
    if (!ln && is_input(source)) {
      // Fetched or made where the floor can't read it: a file from elsewhere; text it knows: that.
      if (in.source >= Source::Unbounded) {
        c.mark = Carried::Mark::Written;
      } else if (in.has_known()) {
        c.mark = Carried::Mark::Text;
        c.text = joined(in);
      }
      return c;
    }
    const std::vector<std::string> paths = literal_paths(source, scope);
    if (paths.empty() || source.text.find(kUnknown) != std::string::npos || written_unknown_) {
      // Which file it is can't be told: it may be one the command wrote.
      c.mark = Carried::Mark::Written;
      return c;
    }
    // A folder that is or holds a tree from elsewhere, or files the command wrote: a tree.
    for (const std::string& path : paths) {
      const std::string f = folded(path);
      auto under = [&](const std::string& other) {
        return other == f || (other.starts_with(f) && (f == "/" || other[f.size()] == '/'));
      };
      bool tree = std::any_of(written_trees_.begin(), written_trees_.end(), under) ||
                  std::any_of(known_files_.begin(), known_files_.end(),
                              [&](const auto& entry) { return entry.first != f && under(entry.first); });
      for (const std::string& w : written_) tree = tree || (w.starts_with('/') && folded(w) != f && under(folded(w)));
      if (tree) {
        c.mark = Carried::Mark::Tree;
        return c;
      }
    }
    if (const std::string* text = known_file(source, scope); text != nullptr && !ln) {
      c.mark = Carried::Mark::Text;
      c.text = *text;
    } else if (written_file(source, scope)) {
      c.mark = Carried::Mark::Written;
    } else if (in_written_tree(source, scope)) {
      // A file of the tree, or (moved, copied with what is in it, linked) a folder of it.
      c.mark = recursive ? Carried::Mark::Tree : Carried::Mark::Written;
    }
    return c;
  };
  // The name a source gets in a folder.
  auto inside = [&](const ShellWord& dir, const ShellWord& source) {
    const auto e = expanded(source, scope.folders.front(), nullptr);
    if (e.size() == 1 && all_literal_or_plain(e.front()) && e.front().text.find(kUnknown) == std::string::npos)
      return within(dir, last_name(e.front().text));
    ShellWord w = within(dir, "");
    w.append(kUnknown, Quoting::None);
    return w;
  };
  std::vector<Carried> out;
  auto carry = [&](const ShellWord& source, ShellWord made) {
    Carried c = mark_of(source);
    if (c.mark == Carried::Mark::None) return;
    c.made = std::move(made);
    out.push_back(std::move(c));
  };
  if (folder != nullptr) {
    for (const ShellWord* source : operands) carry(*source, inside(*folder, *source));
  } else if (operands.size() == 1) {
    if (ln) carry(*operands[0], inside(plain_word("."), *operands[0]));
  } else {
    const ShellWord& last = *operands.back();
    for (std::size_t k = 0; k + 1 < operands.size(); ++k) {
      // A name ending in "/" is a folder the source goes into.
      if (operands.size() == 2 && (no_target_folder || !last.text.ends_with('/'))) carry(*operands[k], last);
      if (!no_target_folder) carry(*operands[k], inside(last, *operands[k]));
    }
  }
  // A copy leaves its source as it was: its known text stays.
  if (name == "cp" || install)
    for (std::size_t k = 0; k + 1 < operands.size() || (folder != nullptr && k < operands.size()); ++k)
      if (const std::string* text = known_file(*operands[k], scope)) {
        Carried c;
        c.mark = Carried::Mark::Text;
        c.text = *text;
        c.made = *operands[k];
        out.push_back(std::move(c));
      }
  return out;
}

// A decompressor given files (gunzip i.sh.gz) writes each beside it without its suffix: a file
// the command wrote or fetched comes out as one it wrote, whose text can't be told.
std::vector<ShellJudge::Carried> ShellJudge::decompressed_marks(std::span<const ShellWord> words, std::size_t p,
                                                                const Scope& scope) {
  const std::string name = program_name(words[p]);
  const bool always = one_of(name, {"gunzip", "unxz", "unzstd", "bunzip2", "unlzma", "lunzip", "unlz4", "uncompress"});
  if (!always && !one_of(name, {"gzip", "pigz", "xz", "zstd", "bzip2", "lzma", "lzip", "lz4", "compress"})) return {};
  if (!written_unknown_ && written_.empty() && written_trees_.empty() && known_files_.empty()) return {};
  bool decompress = always, to_output = false, options = true;
  std::vector<const ShellWord*> files;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (options && t == "--") {
      options = false;
    } else if (options && t.starts_with("--")) {
      decompress = decompress || one_of(t, {"--decompress", "--uncompress"});
      to_output = to_output || one_of(t, {"--stdout", "--to-stdout"});
    } else if (options && is_option(words[k])) {
      decompress = decompress || t.find('d') != std::string::npos;
      to_output = to_output || t.find('c') != std::string::npos;
    } else {
      files.push_back(&words[k]);
    }
  }
  if (!decompress || to_output) return {};
  std::vector<Carried> out;
  for (const ShellWord* file : files) {
    if (!written_file(*file, scope) && !in_written_tree(*file, scope) && known_file(*file, scope) == nullptr) continue;
    const std::string& t = file->text;
    const std::size_t dot = t.rfind('.');
    if (dot == std::string::npos || t.find('/', dot) != std::string::npos) continue;
    const std::string suffix = ascii_lower(std::string_view(t).substr(dot));
    if (!one_of(suffix, {".gz", ".z", ".bz2", ".xz", ".zst", ".lzma", ".lz", ".lz4", ".tgz", ".taz", ".tbz2", ".txz"}))
      continue;
    Carried c;
    c.mark = Carried::Mark::Written;
    for (std::size_t k = 0; k < dot; ++k) c.made.append(t[k], file->quoting[k]);
    if (suffix[1] == 't')  // a.tgz is a.tar
      for (char ch : std::string_view(".tar")) c.made.append(ch, Quoting::Literal);
    out.push_back(std::move(c));
  }
  return out;
}

// The marks worked out by carried_marks, on the names made.
void ShellJudge::carry_marks(const std::vector<Carried>& carried, const Scope& scope) {
  for (const Carried& c : carried) {
    // A name that can't be told may be any file of its folder.
    if (c.made.text.find(kUnknown) != std::string::npos || c.mark == Carried::Mark::Tree) {
      ShellWord folder = c.made;
      if (c.mark != Carried::Mark::Tree) {
        const auto slash = folder.text.rfind('/', folder.text.find(kUnknown));
        folder = plain_word(".");
        if (slash != std::string::npos) {
          folder = ShellWord{};
          for (std::size_t k = 0; k < slash; ++k) folder.append(c.made.text[k], c.made.quoting[k]);
        }
      }
      record_tree(TreeTarget{folder, ""}, scope);
      continue;
    }
    record_written(c.made, scope);
    if (c.mark != Carried::Mark::Text) continue;
    const auto paths = literal_paths(c.made, scope);
    if (paths.size() != 1) continue;
    const std::string f = folded(paths.front());
    known_files_[f] = c.text;
    writes_[f] = 1;
  }
}

// Programs that only run, read or mark a file (a shell given a script, cat, chmod), not write
// it: naming a file whose text is known leaves it known.
bool ShellJudge::reads_files_only(std::string_view name) {
  return is_shell_like(name) || one_of(name, {"cat", "chmod", "less", "more", "head", "tail", "wc", "ls", "stat", "file",
                                              "grep", "echo", "printf", "test", "[", "[["});
}

}  // namespace orv::computer::safety
