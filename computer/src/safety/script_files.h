// Files a command makes that it may run later in the same command: repositories it clones,
// archives it unpacks (the floor treats each as a tree of files from elsewhere), and scripts it
// writes whose text it knows, with the interpreter their first line names.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "safety/shell_reading.h"

namespace orv::computer::safety {

// Where a command puts a tree of files: the word naming the folder, or else a folder name it
// derives (a repository's own name), or else (neither) the folder it runs in.
struct TreeTarget {
  std::optional<ShellWord> folder;
  std::string derived;
};

// git clone URL [folder], gh repo clone REPO [folder]: where the repository lands.
[[nodiscard]] std::optional<TreeTarget> clone_target(std::string_view name, std::span<const ShellWord> words,
                                                     std::size_t p);

// tar x, unzip, 7z x, ...: the archive they unpack (a word; nothing: their input) and where.
struct Unpacking {
  std::optional<ShellWord> archive;
  TreeTarget into;
};
[[nodiscard]] std::optional<Unpacking> unpacking(std::string_view name, std::span<const ShellWord> words,
                                                 std::size_t p);

// Programs of a source tree that run as a build tool reads the tree (./configure), which the
// floor lets run from a fetched tree as it lets make and cmake read it.
[[nodiscard]] bool is_build_entry(std::string_view program);

// How a script file is run as a program, by its first line: a POSIX shell (#!/bin/sh, bash,
// zsh, dash, ksh, or no "#!" line), code of an interpreter the floor reads (python, perl,
// ruby, node), or anything else.
enum class ScriptKind { Shell, Code, Other };
[[nodiscard]] ScriptKind script_kind(std::string_view text);

}  // namespace orv::computer::safety
