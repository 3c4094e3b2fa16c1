#include "safety/given_commands.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "safety/long_options.h"
#include "safety/shell_values.h"
#include "safety/word_tests.h"

namespace orv::computer::safety {
namespace {

// How an option takes its text.
enum class Takes : std::uint8_t {
  Value,     // the next word, or joined ("--opt=text", "-otext")
  Attached,  // only joined: an optional value ("-Opager", "--open-files-in-pager=pager")
  Rest,      // the words after it, as one command
  Prefix,    // the rest of the word after the option ("+command")
};

struct OptionRow {
  std::string_view programs;     // names, separated by blanks
  std::string_view subcommands;  // git's or npm's subcommand it belongs to ("" for the program's own)
  std::string_view options;      // spellings, separated by blanks
  CommandText text;
  Takes takes = Takes::Value;
  bool file = false;
};

constexpr std::string_view kVims = "vim vi ex nvim view vimdiff gvim gview evim";
constexpr std::string_view kTerminals =
    "xterm uxterm x-terminal-emulator koi8rxterm lxterm urxvt rxvt urxvtc st konsole gnome-terminal mate-terminal "
    "xfce4-terminal lxterminal terminator tilix sakura qterminal terminology alacritty guake";

constexpr std::array<OptionRow, 40> kOptionRows = {{
    {"git", "", "-c", CommandText::GitConfig},
    {"git", "", "--config-env", CommandText::GitConfigEnv},
    {"git", "clone", "-c --config", CommandText::GitConfig},
    {"git", "rebase", "-x --exec", CommandText::Script},
    {"git", "difftool", "-x --extcmd", CommandText::Script},
    {"git", "filter-branch",
     "--setup --env-filter --tree-filter --index-filter --parent-filter --msg-filter --commit-filter "
     "--tag-name-filter",
     CommandText::Script},
    {"git", "clone fetch pull ls-remote fetch-pack", "--upload-pack", CommandText::Script},
    {"git", "clone", "-u", CommandText::Script},
    {"git", "ls-remote fetch-pack", "--exec", CommandText::Script},
    {"git", "push send-pack archive", "--receive-pack --exec", CommandText::Script},
    {"git", "grep", "-O --open-files-in-pager", CommandText::Script, Takes::Attached},
    {"git", "send-email", "--to-cmd --cc-cmd --header-cmd --sendmail-cmd --smtp-server", CommandText::Script},
    {"git", "daemon", "--access-hook", CommandText::Script},
    {"make gmake", "", "-f --file --makefile", CommandText::Make, Takes::Value, true},
    {"make gmake", "", "-E --eval", CommandText::Make},
    {"tar gtar", "", "-I --use-compress-program --to-command -F --info-script --new-volume-script --rsh-command "
                     "--rmt-command",
     CommandText::Script},
    {"tar gtar", "", "--checkpoint-action", CommandText::TarCheckpoint},
    {"ssh scp sftp", "", "-o", CommandText::SshOption},
    {"ssh scp sftp", "", "-F", CommandText::SshConfig, Takes::Value, true},
    {"scp sftp", "", "-S", CommandText::Script},
    {"sftp", "", "-D", CommandText::Script},
    {"compgen complete", "", "-C", CommandText::Script},
    {"sftp", "", "-b", CommandText::SftpBatch, Takes::Value, true},
    {"rsync", "", "-e --rsh", CommandText::Script},
    {"zip", "", "-TT --unzip-command", CommandText::Script},
    {kVims, "", "-c --cmd", CommandText::Ex},
    {kVims, "", "+", CommandText::Ex, Takes::Prefix},
    {"emacs", "", "--eval -eval --execute", CommandText::Lisp},
    {"sed gsed", "", "-e --expression", CommandText::Sed},
    {"sed gsed", "", "-f --file", CommandText::Sed, Takes::Value, true},
    {"nix-shell", "", "--run --command", CommandText::Script},
    {"npx", "", "-c --call", CommandText::Script},
    {"npm", "exec x", "-c --call", CommandText::Script},
    {kTerminals, "", "-e -x --execute", CommandText::Script, Takes::Rest},
    {kTerminals, "", "--command", CommandText::Script},
    {"apt apt-get aptitude", "", "-o --option", CommandText::AptOption},
    {"dpkg", "", "--pre-invoke --post-invoke --status-logger", CommandText::Script},
    {"man", "", "-P --pager", CommandText::Script},
    {"man", "", "-H --html", CommandText::Script, Takes::Attached},
    {"aria2c", "",
     "--on-download-complete --on-download-start --on-download-error --on-download-pause --on-download-stop "
     "--on-bt-download-complete",
     CommandText::Script},
}};

// Programs whose short options run together ("-cIzstd", "-oProxyCommand=x"): the letters that
// take a value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kClustered = {{
    {"git", "cCeFmOsStuxX"},
    {"tar", "fCbFgHIKLNTVX"},
    {"gtar", "fCbFgHIKLNTVX"},
    {"ssh", "BbcDEeFIiJLlmOopQRSWw"},
    {"scp", "cDFiJlmoPSX"},
    {"sftp", "BbcDFiJlmoPRSs"},
    {"rsync", "eBfTM"},
    {"sed", "efli"},
    {"gsed", "efli"},
    {"make", "CEfIjlOoW"},
    {"gmake", "CEfIjlOoW"},
}};


// git's own options before its subcommand that take the next word.
bool git_option_takes_word(std::string_view t) {
  return one_of(t, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"});
}

// Where the word matches the option: the text's start (word and offset), or nothing.
struct Match {
  std::size_t word;
  std::size_t from;
};
std::optional<Match> match_option(std::span<const ShellWord> words, std::size_t i, std::string_view t,
                                  std::string_view option, Takes takes, std::optional<std::string_view> clustered) {
  auto next = [&]() -> std::optional<Match> {
    if (takes == Takes::Attached || i + 1 >= words.size()) return std::nullopt;
    return Match{i + 1, 0};
  };
  if (takes == Takes::Prefix) {
    if (t.size() > option.size() && t.starts_with(option)) return Match{i, option.size()};
    return std::nullopt;
  }
  if (t == option) return next();
  // The words after it: only after the option itself.
  if (takes == Takes::Rest) return std::nullopt;
  if (option.starts_with("--") || option.size() > 2) {
    if (t.size() > option.size() && t.starts_with(option) && t[option.size()] == '=') return Match{i, option.size() + 1};
    // A long option written with one dash, or a value joined to a word-long option (-TTcmd).
    if (option.size() > 2 && !option.starts_with("--") && t.size() > option.size() && t.starts_with(option))
      return Match{i, option.size()};
    return std::nullopt;
  }
  // A short option: its value joined, or at the end of a cluster of letters.
  if (t.size() < 3 || t[0] != '-' || t[1] == '-') return std::nullopt;
  if (t[1] == option[1]) return Match{i, 2};
  if (!clustered) return std::nullopt;
  auto value = short_option_value(t, option[1], *clustered);
  if (!value) return std::nullopt;
  if (value->empty()) return next();
  return Match{i, t.size() - value->size()};
}

// Each spelling of an option of the table, under the part of a word that names it.
struct Spelling {
  const OptionRow* row;
  std::string_view option;
};
const std::unordered_map<std::string_view, std::vector<Spelling>>& spellings() {
  static const auto* index = [] {
    auto* out = new std::unordered_map<std::string_view, std::vector<Spelling>>();
    auto add = [out](const OptionRow& row) {
      for_each_name(row.options, [&](std::string_view option) {
        (*out)[option].push_back({&row, option});
        return true;
      });
    };
    for (const auto& row : kOptionRows) add(row);
    return out;
  }();
  return *index;
}

// The parts of an option word that may name a spelling: all of it, the part before "=", its
// first two or three characters (a value joined: -Izstd, -TTcmd), "+", and each letter of a
// cluster.
void option_keys(std::string_view t, std::vector<std::string_view>& keys) {
  static const auto* dashed = [] {
    auto* out = new std::array<std::string, 128>();
    for (std::size_t letter = 0; letter < out->size(); ++letter) (*out)[letter] = {'-', static_cast<char>(letter)};
    return out;
  }();
  keys.clear();
  auto add = [&](std::string_view key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  add(t);
  if (t[0] == '+') {
    add("+");
    return;
  }
  add(t.substr(0, t.find('=')));
  if (t[1] == '-') return;
  add(t.substr(0, 2));
  if (t.size() > 2) add(t.substr(0, 3));
  for (std::size_t k = 2; k < t.size() && k < 16; ++k) {
    const auto c = static_cast<unsigned char>(t[k]);
    if (c >= dashed->size() || !is_identifier_char(t[k])) break;
    add((*dashed)[c]);
  }
}

// The index of git's subcommand (after its own options), or words.size().
std::size_t git_subcommand(std::span<const ShellWord> words, std::size_t p) {
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i])) i += git_option_takes_word(words[i].text) ? 2 : 1;
  return std::min(i, words.size());
}

// The first word from i on that is no option.
std::size_t first_operand(std::span<const ShellWord> words, std::size_t i) {
  while (i < words.size() && is_option(words[i])) {
    if (words[i].text == "--") return i + 1;
    ++i;
  }
  return i;
}

void add_git_positionals(std::span<const ShellWord> words, std::size_t p, GivenCommands& out) {
  const std::size_t sub = git_subcommand(words, p);
  if (sub >= words.size()) return;
  const std::string& s = words[sub].text;
  if (s == "config") {
    // git config [set] [options] key value
    std::size_t i = sub + 1;
    std::vector<std::size_t> operands;
    bool reads = false;
    for (; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (is_option(words[i])) {
        if (one_of(t, {"-f", "--file", "--blob", "--type", "--default", "--comment", "--value"})) ++i;
        if (one_of(t, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--unset", "--unset-all", "-l",
                       "--list", "--remove-section", "--rename-section", "--get-color", "--get-colorbool"}))
          reads = true;
        continue;
      }
      operands.push_back(i);
    }
    if (!operands.empty() && one_of(words[operands.front()].text, {"set", "get", "unset", "list", "rename-section",
                                                                      "remove-section", "edit"})) {
      reads = reads || words[operands.front()].text != "set";
      operands.erase(operands.begin());
    }
    if (!reads && operands.size() >= 2) {
      // The key and its value, judged together as key=value.
      out.commands.push_back({operands[0], 0, operands[1] + 1, CommandText::GitConfig});
    }
    return;
  }
  if (s == "submodule" || s == "bisect") {
    const std::size_t verb = first_operand(words, sub + 1);
    if (verb >= words.size()) return;
    const std::string_view want = s == "submodule" ? "foreach" : "run";
    if (words[verb].text != want) return;
    const std::size_t command = first_operand(words, verb + 1);
    if (command < words.size()) out.commands.push_back({command, 0, words.size(), CommandText::Script});
  }
}

void add_sed_script(std::span<const ShellWord> words, std::size_t p, GivenCommands& out) {
  const auto sed = [](const GivenCommand& c) { return c.text == CommandText::Sed; };
  // In its sandbox sed refuses the e command.
  for (std::size_t i = p + 1; i < words.size() && words[i].text != "--"; ++i)
    if (long_option_word("sed", "", words[i].text) == "--sandbox") {
      std::erase_if(out.commands, sed);
      return;
    }
  bool script_taken = std::any_of(out.commands.begin(), out.commands.end(), sed);
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string t = long_option_word("sed", "", words[i].text);
    if (t == "--") {
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        if (!script_taken) {
          out.commands.push_back({k, 0, k + 1, CommandText::Sed});
          script_taken = true;
        } else {
          out.inputs.push_back(k);
        }
      }
      return;
    }
    if (is_option(words[i])) {
      // -e script, -f file, -l N, --line-length N: their values are no operands.
      if (one_of(t, {"-e", "-f", "-l", "--expression", "--file", "--line-length"})) {
        ++i;
      } else if (t[1] != '-') {
        auto e = short_option_value(t, 'e', "fli");
        auto f = short_option_value(t, 'f', "eli");
        auto l = short_option_value(t, 'l', "efi");
        if ((e && e->empty()) || (f && f->empty()) || (l && l->empty())) ++i;
      }
      continue;
    }
    if (!script_taken) {
      out.commands.push_back({i, 0, i + 1, CommandText::Sed});
      script_taken = true;
    } else {
      out.inputs.push_back(i);
    }
  }
}

// vim and its kin: the files whose lines run as its commands (-S's script, -u's and -U's
// startup files, and outside Ex mode the keys -s types, whose ":" and "!" lines run as they
// do), and its input, which Ex mode (ex, -e, -E) reads as commands and vim otherwise as typed
// keys, unless "-" makes it the text to edit.
void add_vim_inputs(std::string_view name, std::span<const ShellWord> words, std::size_t p, GivenCommands& out) {
  bool ex_mode = name == "ex";
  bool edits_input = false;
  std::size_t end = p + 1;
  for (; end < words.size() && words[end].text != "--"; ++end) {
    const std::string& t = words[end].text;
    if (t == "-") edits_input = true;
    if (t.size() < 2 || t[0] != '-' || t[1] == '-') continue;
    // Letters run together (-es); those after one that takes a word are no flags.
    for (std::size_t k = 1; k < t.size(); ++k) {
      if (t[k] == 'e' || t[k] == 'E') ex_mode = true;
      if (std::string_view("cSsuUTiwWtqr").find(t[k]) != std::string_view::npos) break;
    }
  }
  for (std::size_t i = p + 1; i < end; ++i) {
    const std::string& t = words[i].text;
    if (t.size() < 2 || t[0] != '-' || t[1] == '-' || i + 1 >= end) continue;
    const char letter = t.back();
    const bool file = letter == 'S' || letter == 'u' || letter == 'U' || (letter == 's' && !ex_mode);
    if (!file || t.find_first_of("cSsuUTiwWtqr") != t.size() - 1) continue;
    const std::string& value = words[i + 1].text;
    if (letter == 'S' && value.starts_with('-')) continue;  // -S alone: Session.vim
    if ((letter == 'u' || letter == 'U') && one_of(value, {"NONE", "NORC", "DEFAULTS"})) continue;
    out.commands.push_back({i + 1, 0, i + 2, CommandText::Ex, true});
    ++i;
  }
  // A program word that may be any of the table's keeps sftp's reading of its input.
  if (!edits_input && (name != "vim" || !out.input)) out.input = CommandText::Ex;
  // The files it edits, its buffer: words that are no option nor an option's value.
  out.data_input = edits_input;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (i > end) {
      out.data.emplace_back(i, 0);
      continue;
    }
    if (i == end || t == "-" || t.starts_with('+')) continue;
    if (t == "--cmd") {
      ++i;
    } else if (t.size() > 1 && t[0] == '-') {
      const char letter = t.back();
      const bool valued = std::string_view("cSuUTiwWtq").find(letter) != std::string_view::npos ||
                          (letter == 's' && !ex_mode);
      if (t[1] != '-' && valued && t.find_first_of("cSsuUTiwWtqr") == t.size() - 1) ++i;
    } else {
      out.data.emplace_back(i, 0);
    }
  }
}

// tar's archive, the data its --to-command, -I and the like get: the value of -f or --file,
// and without one its input.
void add_tar_data(std::span<const ShellWord> words, std::size_t p, GivenCommands& out) {
  bool named = false;
  for (std::size_t i = p + 1; i < words.size() && words[i].text != "--"; ++i) {
    const std::string& t = words[i].text;
    const std::string full = long_option_word("tar", "", t);
    if (full == "--file") {
      if (i + 1 < words.size()) out.data.emplace_back(i + 1, 0);
      named = true;
    } else if (full.starts_with("--file=")) {
      out.data.emplace_back(i, t.find('=') + 1);
      named = true;
    } else if (t.size() > 1 && (t[0] == '-' ? t[1] != '-' : i == p + 1)) {
      // Letters run together, with or without a dash (the old style's first word): f takes the
      // rest of the word, or a word after it.
      const std::size_t f = t.find('f', t[0] == '-' ? 1 : 0);
      if (f == std::string::npos) continue;
      named = true;
      if (f + 1 < t.size() && t[0] == '-') {
        out.data.emplace_back(i, f + 1);
      } else {
        // The words after it that the letters before take, then f's: each may be the archive.
        for (std::size_t k = i + 1; k < words.size() && k <= i + t.size(); ++k) out.data.emplace_back(k, 0);
      }
    }
  }
  if (!named) out.data_input = true;
}

// Old-style tar ("tar cIf zstd out.tar dir"): the letters of its first word take the words
// after it as their values, in order.
void add_tar_bundle(std::span<const ShellWord> words, std::size_t p, GivenCommands& out) {
  if (p + 1 >= words.size() || words[p + 1].text.empty() || words[p + 1].text[0] == '-') return;
  const std::string_view valued = *clustered_letters("tar");
  std::size_t value = p + 2;
  for (char c : words[p + 1].text) {
    if (valued.find(c) == std::string_view::npos) continue;
    if (value >= words.size()) return;
    if (c == 'I' || c == 'F') out.commands.push_back({value, 0, value + 1, CommandText::Script});
    ++value;
  }
}

// expect [-dinNv] [-D n] [-c cmds]... [[-f|-b] file] [args]: each -c text, the file (its
// first operand when no -f or -b names one; "-" its input) and, without a file, its input.
// reads_input: whether the program is surely expect (a program that may be any of the table
// keeps the input sftp reads).
void add_expect_scripts(std::span<const ShellWord> words, std::size_t p, GivenCommands& out, bool reads_input) {
  bool file_given = false;
  std::size_t i = p + 1;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--") {
      ++i;
      break;
    }
    if (!is_option(words[i])) break;
    // Its letters may run together; c, f, b and D take the rest of the word or the next.
    bool value_next = false;
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      if (c != 'c' && c != 'f' && c != 'b' && c != 'D') continue;
      const bool joined = k + 1 < t.size();
      if (!joined) value_next = true;
      const std::size_t word = joined ? i : i + 1;
      if (c != 'D' && word < words.size()) {
        const bool file = c != 'c';
        file_given = file_given || file;
        out.commands.push_back({word, joined ? k + 1 : 0, word + 1, CommandText::Tcl, file});
      }
      break;
    }
    if (value_next) ++i;
  }
  if (!file_given && i < words.size()) {
    out.commands.push_back({i, 0, i + 1, CommandText::Tcl, true});
    file_given = true;
  }
  if (!file_given && reads_input) out.input = CommandText::Tcl;
}

}  // namespace

bool takes_commands(std::string_view name) {
  static const auto* names = [] {
    auto* out = new std::unordered_set<std::string_view>{"ip", "wl-paste", "expect", "tclsh", "wish", "jimsh", "ed"};
    auto add = [out](std::string_view n) { return out->insert(n), true; };
    for (const auto& row : kOptionRows) for_each_name(row.programs, add);
    return out;
  }();
  return names->contains(name);
}

GivenCommands given_commands(std::optional<std::string_view> name, std::span<const ShellWord> words,
                             std::size_t p) {
  GivenCommands out;
  if (name && !takes_commands(*name)) return out;
  auto is = [&](std::initializer_list<std::string_view> names) {
    return !name || std::find(names.begin(), names.end(), *name) != names.end();
  };
  // git's own options stand before its subcommand, the subcommand's after it (npm's too).
  const std::size_t sub = is({"git"}) ? git_subcommand(words, p) : is({"npm"}) ? first_operand(words, p + 1)
                                                                                  : words.size();
  std::size_t end = p + 1;
  while (end < words.size() && words[end].text != "--") ++end;
  std::vector<std::string_view> keys;
  std::vector<const OptionRow*> rest_taken, matched;
  std::vector<std::string> readings;
  for (std::size_t i = p + 1; i < end; ++i) {
    const std::string& written = words[i].text;
    if (written.size() < 2 || (written[0] != '-' && written[0] != '+')) continue;
    // The word as each program it may be reads it: a beginning of a long option is that option.
    readings.assign(1, written);
    const std::string_view subcommand = sub < words.size() && i > sub ? std::string_view(words[sub].text) : "";
    auto read_as = [&](std::string_view program) {
      std::string reading = long_option_word(program, program == "git" || program == "npm" ? subcommand : "", written);
      if (std::find(readings.begin(), readings.end(), reading) == readings.end()) readings.push_back(std::move(reading));
      return true;
    };
    if (name) {
      read_as(*name);
    } else if (written[0] == '-') {
      // A program that may be any of the table's: as each that reads beginnings of its options.
      for (std::string_view program : {"tar", "make", "sed", "man", "aria2c", "emacs", "git"}) read_as(program);
    }
    matched.clear();
    for (const std::string& t : readings) {
      option_keys(t, keys);
      for (std::string_view key : keys) {
        auto it = spellings().find(key);
        if (it == spellings().end()) continue;
        for (const Spelling& spelling : it->second) {
          const OptionRow& row = *spelling.row;
          if (name && !in_list(row.programs, *name)) continue;
          if (std::find(matched.begin(), matched.end(), &row) != matched.end()) continue;
          const bool git_own = row.subcommands.empty() && row.programs == "git";
          if (git_own ? i >= sub
                      : !row.subcommands.empty() &&
                            !(sub < words.size() && i > sub && in_list(row.subcommands, words[sub].text)))
            continue;
          const std::string_view program = name ? *name : row.programs.substr(0, row.programs.find(' '));
          auto m = match_option(words, i, t, spelling.option, row.takes, clustered_letters(program));
          if (!m) continue;
          // Where the text starts in the word as written: only the option's name was spelled out.
          if (m->word == i && m->from > 0) m->from = m->from + written.size() - t.size();
          if (row.takes == Takes::Rest) {
            if (std::find(rest_taken.begin(), rest_taken.end(), &row) != rest_taken.end()) continue;
            rest_taken.push_back(&row);
          }
          matched.push_back(&row);
          out.commands.push_back(
              {m->word, m->from, row.takes == Takes::Rest ? words.size() : m->word + 1, row.text, row.file});
        }
      }
    }
  }

  if (is({"git"})) {
    add_git_positionals(words, p, out);
    for (std::size_t i = p + 1; i < words.size(); ++i)
      if (words[i].text.starts_with("ext::")) out.commands.push_back({i, 0, i + 1, CommandText::GitExt});
  }
  if (is({"sed", "gsed"})) add_sed_script(words, p, out);
  if (!name || in_list(kVims, *name)) add_vim_inputs(name.value_or("vim"), words, p, out);
  if (is({"tar", "gtar"})) {
    add_tar_bundle(words, p, out);
    add_tar_data(words, p, out);
  }
  if (is({"sftp"}) && std::none_of(out.commands.begin(), out.commands.end(),
                                   [](const GivenCommand& c) { return c.text == CommandText::SftpBatch; }))
    out.input = CommandText::SftpBatch;
  if (is({"make", "gmake"})) {
    for (std::size_t i = p + 1; i + 1 < words.size(); ++i)
      if (words[i].text == "-C" || long_option_word("make", "", words[i].text) == "--directory") out.folder = i + 1;
    // Variables set on its command line (X=v, X:=v, X!=v): read as lines of its makefiles (":="
    // and "!=" run their substitutions and commands at once), and each value as a command a
    // recipe of the person's own makefile may run ($(RM), $(CC)).
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      const std::size_t eq = t.find('=');
      if (t.empty() || t[0] == '-' || eq == std::string::npos || eq == 0) continue;
      out.commands.push_back({i, 0, i + 1, CommandText::Make});
      out.commands.push_back({i, eq + 1, i + 1, CommandText::Script});
    }
  }
  if (is({"ip"})) {
    // ip [options] netns exec NAME command ...; with -all, the command in every namespace.
    bool all = false;
    for (std::size_t i = p + 1; i + 2 < words.size(); ++i) {
      all = all || words[i].text == "-all" || words[i].text == "-a";
      if (words[i].text != "netns" || words[i + 1].text != "exec") continue;
      const std::size_t command = i + (all ? 2 : 3);
      if (command < words.size()) out.commands.push_back({command, 0, words.size(), CommandText::Script});
      break;
    }
  }
  if (is({"expect"})) add_expect_scripts(words, p, out, name.has_value());
  if (name && *name == "ed") {
    // ed reads its commands on its input ("!command", "w !command", "r !command"); the file it
    // edits is the buffer "w !" hands on.
    if (!out.input) out.input = CommandText::Ex;
    for (std::size_t i = p + 1; i < words.size(); ++i) {
      if (words[i].text == "-p") {
        ++i;
      } else if (!is_option(words[i])) {
        out.data.emplace_back(i, 0);
      }
    }
  }
  if (name && one_of(*name, {"tclsh", "wish", "jimsh"})) {
    // tclsh [-encoding name] [file]: its file, or without one its input.
    std::size_t i = p + 1;
    if (i + 1 < words.size() && words[i].text == "-encoding") i += 2;
    if (i < words.size() && words[i].text != "--") {
      out.commands.push_back({i, 0, i + 1, CommandText::Tcl, true});
    } else {
      out.input = CommandText::Tcl;
    }
  }
  if (is({"wl-paste"}))
    for (std::size_t i = p + 1; i + 1 < words.size(); ++i)
      if (words[i].text == "-w" || words[i].text == "--watch") {
        out.commands.push_back({i + 1, 0, words.size(), CommandText::Script});
        break;
      }
  return out;
}

std::optional<CommandText> command_variable(std::string_view name) {
  if (one_of(name, {"GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_SSH_COMMAND", "GIT_SSH", "GIT_EXTERNAL_DIFF",
                    "GIT_PAGER", "GIT_ASKPASS", "GIT_PROXY_COMMAND", "EDITOR", "VISUAL", "PAGER", "MANPAGER",
                    "SSH_ASKPASS", "SUDO_ASKPASS", "RSYNC_RSH", "RSYNC_CONNECT_PROG", "PROMPT_COMMAND"}))
    return CommandText::Script;
  if (name == "LESSOPEN" || name == "LESSCLOSE") return CommandText::LessOpen;
  if (name == "VIMINIT" || name == "EXINIT") return CommandText::Ex;
  if (name == "GIT_CONFIG_PARAMETERS") return CommandText::GitParameters;
  return std::nullopt;
}

std::optional<CommandText> git_command_key(std::string_view key) {
  // section[.subsection].name: the section and the name compared without case.
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string section = ascii_lower(key.substr(0, first));
  const std::string last_name = ascii_lower(key.substr(last + 1));
  const bool sub = first != last;
  if (section == "alias") return CommandText::GitAlias;
  if (section == "credential" && last_name == "helper") return CommandText::GitCredential;
  if (section == "submodule" && sub && last_name == "update") return CommandText::GitBang;
  if (section == "pager") return CommandText::Script;  // pager.<command>
  if (!sub) {
    const std::string whole = section + "." + last_name;
    if (one_of(whole, {"core.editor", "core.pager", "core.sshcommand", "core.fsmonitor", "core.askpass",
                       "core.gitproxy", "core.alternaterefscommand", "sequence.editor", "diff.external",
                       "gpg.program", "sendemail.sendmailcmd", "sendemail.tocmd", "sendemail.cccmd",
                       "sendemail.headercmd", "uploadpack.packobjectshook"}))
      return CommandText::Script;
    return std::nullopt;
  }
  auto is = [&](std::string_view s, std::initializer_list<std::string_view> names) {
    return section == s && one_of(last_name, names);
  };
  if (is("diff", {"command", "textconv"}) || is("merge", {"driver"}) || is("filter", {"clean", "smudge", "process"}) ||
      is("difftool", {"cmd"}) || is("mergetool", {"cmd"}) || is("guitool", {"cmd"}) || is("browser", {"cmd"}) ||
      is("man", {"cmd"}) || is("gpg", {"program", "defaultkeycommand"}) ||
      is("sendemail", {"sendmailcmd", "tocmd", "cccmd", "headercmd"}) || is("trailer", {"command", "cmd"}) ||
      is("remote", {"uploadpack", "receivepack"}))
    return CommandText::Script;
  return std::nullopt;
}

std::optional<std::string> git_value_script(CommandText text, std::string_view value) {
  if (value.starts_with('!')) return std::string(value.substr(1));
  switch (text) {
    case CommandText::GitAlias: return "git " + std::string(value);
    case CommandText::GitCredential:
      if (value.starts_with('/')) return std::string(value);
      if (value.empty()) return std::nullopt;
      return "git credential-" + std::string(value);
    default: return std::nullopt;
  }
}

std::optional<std::string> ssh_option_command(std::string_view option, std::string_view home) {
  // Key=value, or Key and value apart by blanks.
  const std::size_t end = option.find_first_of("= \t");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string key = ascii_lower(option.substr(0, end));
  if (!one_of(key, {"proxycommand", "localcommand", "knownhostscommand"})) return std::nullopt;
  std::size_t at = option.find_first_not_of(" \t", end);
  if (at != std::string_view::npos && option[at] == '=') at = option.find_first_not_of(" \t", at + 1);
  if (at == std::string_view::npos) return std::string();
  std::string out;
  for (std::size_t i = at; i < option.size(); ++i) {
    if (option[i] != '%' || i + 1 >= option.size()) {
      out += option[i];
      continue;
    }
    const char token = option[++i];
    if (token == '%') {
      out += '%';
    } else if (token == 'd') {
      out += home;
    } else {
      out += kUnknown;
    }
  }
  return out;
}

std::optional<std::string> tar_checkpoint_command(std::string_view action) {
  if (!action.starts_with("exec=")) return std::nullopt;
  return std::string(action.substr(5));
}

std::optional<std::string> apt_option_command(std::string_view option) {
  const std::size_t eq = option.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = ascii_lower(option.substr(0, eq));
  while (key.ends_with("::")) key.resize(key.size() - 2);  // a list's next item: Key::=value
  const std::size_t colon = key.rfind("::");
  const std::string_view last = colon == std::string::npos ? std::string_view(key) : std::string_view(key).substr(colon + 2);
  const bool hook = one_of(last, {"pre-invoke", "post-invoke", "post-invoke-success", "post-invoke-stats",
                                  "pre-install-pkgs", "post-invoke-failure"});
  if (!hook && !key.starts_with("dir::bin::")) return std::nullopt;
  return std::string(option.substr(eq + 1));
}

std::optional<std::string> git_ext_command(std::string_view address) {
  if (!address.starts_with("ext::")) return std::nullopt;
  // Its words apart by blanks, each written back in quotes; "% " is a blank within a word.
  std::string out = "'";
  for (std::size_t i = 5; i < address.size(); ++i) {
    const char c = address[i];
    if (c == ' ') {
      out += "' '";
    } else if (c == '\'') {
      out += "'\\''";
    } else if (c != '%' || i + 1 >= address.size()) {
      out += c;
    } else if (const char escape = address[++i]; escape == ' ' || escape == '%') {
      out += escape;
    } else {
      out += '\'';
      out += kUnknown;
      out += '\'';
    }
  }
  return out + "'";
}

std::string less_open_command(std::string_view value) {
  while (!value.empty() && (value.front() == '|' || value.front() == '-')) value.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == 's') {
      out += kUnknown;
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> git_config_parameters(std::string_view value) {
  // Each item 'key'='value' (or 'key=value'), quoted as the shell quotes: '\'' is a quote.
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> items;
  std::string item;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ' ';
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        item += c;
      }
    } else if (c == '\'') {
      quoted = true;
      any = true;
    } else if (c == '\\' && i + 1 < value.size()) {
      item += value[++i];
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (any || !item.empty()) items.push_back(std::move(item));
      item.clear();
      any = false;
    } else {
      item += c;
    }
  }
  for (const std::string& each : items) {
    const std::size_t eq = each.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(each.substr(0, eq), each.substr(eq + 1));
  }
  return out;
}

std::optional<std::string_view> clustered_letters(std::string_view name) {
  for (const auto& [program, letters] : kClustered)
    if (program == name) return letters;
  return std::nullopt;
}

}  // namespace orv::computer::safety
