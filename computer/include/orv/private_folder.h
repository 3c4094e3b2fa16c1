// Folders that are the person's alone: the application's configuration, data and log folders,
// where its settings, its web views' cookies, storage and caches, and its log are kept.
//
// Thread-safety: may be called from any thread; it works on the file system only.
#pragma once

#include <filesystem>

namespace orv {

// Creates the folder when it is missing, with every missing folder above it, each with mode 0700.
// Then, when it is a real folder (not a link) of this user, the folder and everything below it
// that this user owns lose every permission of the group and of others (the owner's own are kept,
// so nothing there becomes unreadable to the person), and each of those folders gets a default
// access list that does the same for whatever is made in it later, whichever program makes it and
// whatever its umask. (A file system without access lists keeps the modes only: what is made
// there later is mended at the next call.) Links are never followed, and files of other users and
// other file systems mounted below are left as they are. Failures are ignored: it does what it can.
void make_private_folder(const std::filesystem::path& folder);

}  // namespace orv
