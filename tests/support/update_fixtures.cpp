/*
 * Makes the signed files and archives that update tests feed the code under test. The minisign
 * helpers run /usr/bin/minisign through run_process: minisign_generate writes a key pair,
 * minisign_sign signs a file and returns the signature's text, and minisign_verify checks a
 * signature text against a file, each through a temporary .minisig file beside the signed one that
 * is removed again. write_tar_gz writes a gzip-compressed tar with libarchive, one entry at a time
 * in the order given. Failing to run a program, read or write a file, or write the archive throws
 * std::runtime_error.
 */
#include "update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "orv/base64.h"
#include "orv/process.h"

namespace orv::test {

namespace {

// A minisign that runs but fails is returned for the caller to judge; only failing to run at all
// throws.
ProcessResult run_minisign(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  ProcessOptions options;
  options.program = "/usr/bin/minisign";
  options.args = std::move(args);
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::seconds(60);
  auto result = run_process(options);
  if (!result) throw std::runtime_error("minisign did not run: " + result.error().message);
  return *result;
}

}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's state is checked after the write, so a failed open or a short write both throw
  // with the path.
  if (!out) throw std::runtime_error("can't write " + path.string());
}

MinisignKey minisign_generate(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W leaves the secret key without a password so signing needs no input, and -f overwrites key
  // files left from an earlier run.
  auto made = run_minisign({"-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  if (!made.success()) throw std::runtime_error("minisign -G failed: " + made.err);
  // The whole public key file, comment line included, is base64-encoded.
  key.pubkey_base64 = base64_encode(read_whole_file(key.public_file));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, const std::string& trusted_comment,
                          bool legacy) {
  std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string(),
                                   "-t", trusted_comment};
  // -l goes right after -S and asks for a legacy-format signature instead of the default one.
  if (legacy) args.insert(args.begin() + 1, "-l");
  auto signed_ = run_minisign(args);
  if (!signed_.success()) throw std::runtime_error("minisign -S failed: " + signed_.err);
  std::string text = read_whole_file(sig);
  // The signature file is removed so only the returned text is left.
  std::filesystem::remove(sig);
  return text;
}

bool minisign_verify(const MinisignKey& key, const std::filesystem::path& file, const std::string& signature) {
  // A suffix of its own keeps this from overwriting a file.minisig that minisign_sign or a test
  // may have written.
  std::filesystem::path sig = file.string() + ".check.minisig";
  write_whole_file(sig, signature);
  auto checked = run_minisign({"-V", "-q", "-p", key.public_file.string(), "-m", file.string(), "-x", sig.string()});
  std::filesystem::remove(sig);
  // Only the exit status is kept: -q silences the output, so a bad signature and a wrong key alike
  // come back as false.
  return checked.success();
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::string error = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error("can't write the archive: " + error);
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed modification time keeps entries the same whenever the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link entry carries no data: its target path comes from content and its size is
      // zero.
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
      // Every character device entry gets the same fixed device numbers.
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    bool ok = archive_write_header(a, entry) == ARCHIVE_OK;
    // Data is written only for non-empty regular files; for other kinds content is a link target
    // or unused, so a header alone is written. A short write counts as a failure.
    if (ok && e.kind == TarEntry::Kind::File && !e.content.empty())
      ok = archive_write_data(a, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    // The entry is freed before any throw, and the archive handle with it on failure, so neither
    // outlives an error.
    archive_entry_free(entry);
    if (!ok) {
      std::string error = archive_error_string(a);
      archive_write_free(a);
      throw std::runtime_error("can't write the archive entry " + e.path + ": " + error);
    }
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace orv::test
