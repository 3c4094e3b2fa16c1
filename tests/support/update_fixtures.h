// Update archives and their signatures for the updater's tests: key pairs and signatures come
// from Debian's minisign program, so every fixture is what a real signing step produces, and
// .tar.gz archives of any entries (hostile ones included) are written with libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The public-key file as the build setting carries it: Base64 of its two lines.
  std::string pubkey_base64;
};

// A key pair without a password, made by `minisign -G` in dir. Throws on failure.
MinisignKey minisign_generate(const std::filesystem::path& dir, const std::string& name = "update");

// Signs file with `minisign -S` (prehashed, or the legacy form) and the trusted comment; the
// signature file's text. Throws on failure.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, const std::string& trusted_comment,
                          bool legacy = false);

// True when `minisign -V` accepts the signature text for the file with the key.
bool minisign_verify(const MinisignKey& key, const std::filesystem::path& file, const std::string& signature);

struct TarEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes; a link's target
  unsigned mode = 0644;
};
inline TarEntry tar_file(std::string path, std::string content, unsigned mode = 0644) {
  return {std::move(path), TarEntry::Kind::File, std::move(content), mode};
}
inline TarEntry tar_dir(std::string path) { return {std::move(path), TarEntry::Kind::Directory, {}, 0755}; }
inline TarEntry tar_link(std::string path, std::string target) {
  return {std::move(path), TarEntry::Kind::Symlink, std::move(target), 0777};
}

// Writes the entries, as given, into a gzip-compressed ustar/pax archive. Throws on failure.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

std::string read_whole_file(const std::filesystem::path& path);
void write_whole_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace orv::test
