// The Exec line of the desktop entries the program writes for itself (launch at login, the
// handler of its link scheme). Openers read an entry's quoting differently: Debian's generic
// xdg-open takes the first word as written, quotes included, and splits the rest at blanks. So
// the program's path is written bare, and a path with anything an opener could read otherwise
// (blanks, quotes, shell or glob characters, the entry format's escapes, "%", letters beyond
// ASCII) is reached through a symbolic link of a plain path instead.
//
// Thread-safety: pure, apart from desktop_exec's link, which it makes through a temporary name
// and a rename (two programs writing it at once leave one of them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace orv::platform {

// Whether every opener reads the path as one bare word: ASCII letters, digits and "/._-+,@:="
// only, beginning with "/".
[[nodiscard]] bool plain_exec_path(const std::filesystem::path& path);

// The Exec value: the program's path bare (or the link to it, `link` made or renewed when the
// path is not plain), then `args` as given (field codes such as "%u"). When the link's own path
// is not plain either, or it can't be made, the path is written quoted as the entry format asks
// (read right by openers that follow the format).
[[nodiscard]] std::string desktop_exec(const std::filesystem::path& program, std::string_view args,
                                       const std::filesystem::path& link);

}  // namespace orv::platform
