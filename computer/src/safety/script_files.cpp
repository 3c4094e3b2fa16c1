/*
 * Reads the words of a parsed command to find what it will clone or unpack and where, and reads a
 * script's first line to tell what runs it. clone_target and unpacking take the program's name and
 * the index p of its word, pass over options and their values, and return the archive or target
 * folder as the command's own ShellWords, or a folder name derived from a repository address.
 * Option words are spelled out by long_option_word first, so a shortened long option is still
 * recognised.
 */
#include "safety/script_files.h"

#include <algorithm>
#include <initializer_list>

#include "safety/long_options.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// A repository's folder name from its address: the last segment, without ".git".
std::string repository_name(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  auto cut = url.find_last_of("/:");
  std::string_view name = cut == std::string_view::npos ? url : url.substr(cut + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  return std::string(name);
}

// The operands after from, the values of the listed options set aside.
// program, subcommand: whose long options the words are, as it reads them.
std::vector<std::size_t> operands_after(std::span<const ShellWord> words, std::size_t from,
                                        std::initializer_list<std::string_view> valued,
                                        std::string_view program = "", std::string_view subcommand = "") {
  // Indices into words, not copies, so callers can take each operand's whole ShellWord.
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    // After "--" every remaining word is an operand, even one that starts with a dash.
    if (words[i].text == "--") {
      for (++i; i < words.size(); ++i) out.push_back(i);
      break;
    }
    if (is_option(words[i])) {
      // An option whose spelled-out form is listed takes the next word as its value, so that word
      // is skipped; "--branch=x" spells out to itself with its value attached and skips nothing.
      if (one_of(long_option_word(program, subcommand, words[i].text), valued)) ++i;
      continue;
    }
    out.push_back(i);
  }
  return out;
}

}  // namespace

// Only git (after its global options) and gh (as "repo clone") are recognised; the second operand
// is the target folder, and with only one the folder name is derived from the address.
std::optional<TreeTarget> clone_target(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  std::size_t i = p + 1;
  // Before the subcommand, -C and -c take a following value, so two words are passed over; any
  // other option one.
  if (name == "git") {
    while (i < words.size() && is_option(words[i])) i += one_of(words[i].text, {"-C", "-c"}) ? 2 : 1;
    if (i >= words.size() || words[i].text != "clone") return std::nullopt;
  } else if (name == "gh") {
    if (i + 1 >= words.size() || words[i].text != "repo" || words[i + 1].text != "clone") return std::nullopt;
    ++i;
  } else {
    return std::nullopt;
  }
  // Skipping these values keeps "-b main url dir" reading as url and dir; only for git are long
  // options spelled out, since gh passes no program name.
  auto args = operands_after(words, i + 1,
                             {"-b", "--branch", "-o", "--origin", "--depth", "-c", "--config", "--reference",
                              "--separate-git-dir", "-u", "--upload-pack", "-j", "--jobs", "--filter", "--template",
                              "--shallow-since", "--shallow-exclude", "--server-option", "--bundle-uri"},
                             name == "git" ? "git" : "", "clone");
  if (args.empty()) return std::nullopt;
  TreeTarget target;
  if (args.size() >= 2) {
    target.folder = words[args[1]];
  } else {
    target.derived = repository_name(words[args[0]].text);
  }
  return target;
}

std::optional<Unpacking> unpacking(std::string_view name, std::span<const ShellWord> words, std::size_t p) {
  Unpacking u;
  if (name == "tar" || name == "bsdtar" || name == "gtar") {
    bool extract = false;
    std::optional<ShellWord> file;
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      // Spelled out first, so "--extr" counts as --extract; for "--fil=a.tar" the value is later
      // cut from the original word at its own "=", since t is longer and its positions differ.
      // bsdtar has no table and stays as written.
      const std::string t = long_option_word(name, "", words[i].text);
      // The first word may be letters without "-" (tar xzf a.tgz).
      const bool cluster = (t.size() > 1 && t[0] == '-' && t[1] != '-') || (i == p + 1 && !t.empty() && t[0] != '-');
      // A cluster is a single-dash word, or the first word even without a dash; any x in it means
      // extracting.
      if (cluster) {
        extract = extract || t.find('x') != std::string::npos;
        // Each of f and C takes the next word, in the order written.
        std::size_t next = i;
        // Each f and C takes the next unused word in order: "tar xzf a.tgz" makes a.tgz the file,
        // and "-fC a.tar out" gives the file a.tar and the folder out.
        for (char c : t) {
          if (c == 'f' && next + 1 < words.size()) file = words[++next];
          if (c == 'C' && next + 1 < words.size()) u.into.folder = words[++next];
        }
        // The words taken as values are passed over, so they are not read as clusters or operands.
        i = next;
      } else if (t == "--extract" || t == "--get") {
        extract = true;
      } else if ((t == "--file" || t == "--directory") && i + 1 < words.size()) {
        (t == "--file" ? file : u.into.folder) = words[++i];
      } else if (t.starts_with("--file=") || t.starts_with("--directory=")) {
        (t.starts_with("--file=") ? file : u.into.folder) = word_tail(words[i], words[i].text.find('=') + 1);
      }
    }
    // Listing or creating does not unpack, so no result.
    if (!extract) return std::nullopt;
    // An archive named "-" means standard input, so no archive word is kept, though the folder
    // still is.
    if (file && file->text != "-") u.archive = std::move(file);
    return u;
  }
  if (name == "unzip") {
    // "-d", "-x" and "-P" take values, so "unzip -d out a.zip" leaves a.zip as the first operand,
    // the archive.
    auto args = operands_after(words, p + 1, {"-d", "-x", "-P"});
    // The folder comes from the last "-d" followed by a word.
    for (std::size_t i = p + 1; i + 1 < words.size(); ++i)
      if (words[i].text == "-d") u.into.folder = words[i + 1];
    if (args.empty()) return std::nullopt;
    u.archive = words[args.front()];
    return u;
  }
  if (name == "7z" || name == "7za" || name == "7zz") {
    auto args = operands_after(words, p + 1, {});
    // 7z names its command as the first operand; only x and e unpack, and the archive is the
    // operand after it.
    if (args.size() < 2 || (words[args[0]].text != "x" && words[args[0]].text != "e")) return std::nullopt;
    u.archive = words[args[1]];
    // The folder is written joined to "-o", as in "-oout"; the last such word wins.
    for (std::size_t i = p + 1; i < words.size(); ++i)
      if (words[i].text.starts_with("-o") && words[i].text.size() > 2) u.into.folder = word_tail(words[i], 2);
    return u;
  }
  return std::nullopt;
}

bool is_build_entry(std::string_view program) { return one_of(program, {"configure", "autogen.sh", "bootstrap"}); }

// A text without "#!" at its start counts as a shell script.
ScriptKind script_kind(std::string_view text) {
  if (!text.starts_with("#!")) return ScriptKind::Shell;
  // Only the first line is read: from after "#!" up to the first newline, or the rest of the text
  // when there is none.
  std::string_view line = text.substr(2, text.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                   : text.find('\n') - 2);
  // The interpreter's path, and after env the program it runs.
  auto word = [&](std::string_view& rest) {
    // Skips leading blanks and tabs, then takes up to the next one, advancing rest past the word.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end);
    return w;
  };
  std::string_view rest = line;
  std::string_view path = word(rest);
  // Only the part after the last "/" is kept, so "/usr/bin/env" gives "env".
  std::string_view program = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // env runs the next word that does not start with a dash: "#!/usr/bin/env -S bash" gives bash.
  if (program == "env") {
    std::string_view next = word(rest);
    while (next.starts_with('-')) next = word(rest);
    program = next;
  }
  ShellWord w;
  // Made into a literal ShellWord so the same program_name reading used for commands applies here
  // too.
  for (char c : program) w.append(c, Quoting::Literal);
  const std::string name = program_name(w);
  if (one_of(name, {"sh", "bash", "zsh", "dash", "ksh"})) return ScriptKind::Shell;
  // Any name beginning "python" ("python3") counts as code, as do perl, ruby, node and nodejs;
  // every other interpreter is Other.
  if (name.starts_with("python") || one_of(name, {"perl", "ruby", "node", "nodejs"})) return ScriptKind::Code;
  return ScriptKind::Other;
}

}  // namespace orv::computer::safety
