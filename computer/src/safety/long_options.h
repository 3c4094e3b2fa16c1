// Long options as the programs themselves read them. GNU's parser (tar, make, sed, env, man,
// aria2c, mv, cp, ln, install, mount, wget, xargs), curl's, git's own for its subcommands, Perl's
// Getopt::Long (git send-email) and emacs take a beginning of a long option for the whole of it
// when it begins exactly one of the program's options ("--checkpoint-act" is --checkpoint-action, "--eva" is --eval); an exact name wins
// over longer names it begins ("--checkpoint"), and a beginning of several is an error the
// program stops at before doing anything. Every part of the floor that looks for a long option
// reads written options through here, so that none can be spelled short past it.
//
// Each list holds all of the program's long options, not only the ones the floor looks for: a
// beginning is only ambiguous among them all. A program without a list here, and git's own
// options before its subcommand, take no shortening: the written name is the name.
// Thread-safety: pure functions over constant tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::computer::safety {

// The long option a written option names (its part before "=", "--checkpoint-act"), spelled in
// full with two dashes ("--checkpoint-action"), for program (and git's subcommand, "" for
// none). The written name itself when the program takes no shortening or it names none of the
// program's options; nothing when it begins several of them.
[[nodiscard]] std::optional<std::string> long_option_name(std::string_view program, std::string_view subcommand,
                                                          std::string_view written);

// A written option word with its name spelled in full as read by long_option_name, its value
// ("=...") kept: "--to-comm=x" gives "--to-command=x". Words that are no long option, and
// ambiguous ones, are given back as they stand.
[[nodiscard]] std::string long_option_word(std::string_view program, std::string_view subcommand,
                                           std::string_view word);

}  // namespace orv::computer::safety
