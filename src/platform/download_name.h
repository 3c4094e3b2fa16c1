// The file name a download is saved under, made from the name the server or the page suggested.
//
// Only the suggestion's last path component counts (no folder part may steer where it goes); an
// empty name, "." or ".." becomes "download". A name longer than the folder's file system allows
// is cut, on a UTF-8 character boundary and keeping its extension, to leave room for the longest
// numbered alternative (" (999)") and for the ending the web engine gives the file while it is
// being written: so a download goes ahead under a name the folder takes, instead of failing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::platform {

// The web engine writes a download to "<destination>.wkdownload" until it has finished.
inline constexpr std::string_view kPartialDownloadEnding = ".wkdownload";
// The alternatives tried when the name is taken: "name (1).ext" to "name (999).ext".
inline constexpr int kMaxNumberedName = 999;

// name_max: the folder's longest file name in bytes.
[[nodiscard]] std::string download_file_name(std::string_view suggested, std::size_t name_max);
// "stem (n).ext".
[[nodiscard]] std::string numbered_file_name(const std::string& name, int n);

}  // namespace orv::platform
