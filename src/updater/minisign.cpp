/*
 * Parses minisign public keys and signature files and checks their Ed25519 signatures through
 * OpenSSL. Both parsers split the text into lines, drop trailing empty lines, check the line count
 * and comment prefixes, and Base64-decode fixed-size lines into the key and signature arrays.
 * verify_minisign_envelope checks the key id and the global signature without the file.
 * verify_minisign_file then reads the file through FileReader, hashing it with BLAKE2b-512 for the
 * prehashed form or collecting it whole for the older form, before the same Ed25519 check.
 * signed_version takes the version out of the trusted comment.
 */
#include "updater/minisign.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "orv/base64.h"

namespace orv::platform {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Far above what minisign writes (its trusted comment is at most 8 KiB).
constexpr std::size_t kMaxSignatureFile = 16 * 1024;

// Lines without their "\n" and a "\r" before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final "\n" leaves the text empty and ends the loop without an extra empty line; "a\n\nb"
  // gives "a", "", "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The bytes of a Base64 line, when they are exactly size bytes.
std::optional<std::string> decode_sized(std::string_view text, std::size_t size) {
  auto decoded = base64_decode(text);
  // A Base64 error and a wrong length both give nothing, so each caller reports one message for
  // either.
  if (!decoded || decoded->size() != size) return std::nullopt;
  return std::move(*decoded);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& into, std::string_view from) {
  // Each caller passes at least N bytes, because every substr it takes lies inside the fixed
  // length that decode_sized has already checked.
  std::memcpy(into.data(), from.data(), N);
}

struct PkeyFree {
  // One deleter serves both OpenSSL types, picked by overload on the pointer type.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const MinisignPublicKey& key, const std::uint8_t* signature, const unsigned char* message,
                    std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 signatures are always 64 bytes, and OpenSSL's Ed25519 takes the whole message in one
  // call, so nothing is fed in pieces here.
  return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

// Reads a file in large pieces through pread (the caller's offset stays where it was): the file
// as it was when it was opened for the check, st_size bytes. Large reads cost a fraction of
// hashing through a memory map over a page cache a download filled in small pieces, and a file
// cut short while it is read is an error here rather than a fault.
class FileReader {
 public:
  static constexpr std::size_t kPiece = 1024 * 1024;

  explicit FileReader(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    // The size is fixed at this point: bytes appended after the fstat are not read, and a file
    // that shrinks shows up as a read of zero bytes.
    size_ = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint64_t size() const { return size_; }

  // Hands each piece to take, in order; gives the reason when the file can't be read whole.
  template <class F>
  std::optional<std::string> each_piece(F&& take) {
    if (error_) return error_;
    auto buffer = std::make_unique<unsigned char[]>(kPiece);
    std::uint64_t offset = 0;
    while (offset < size_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_ - offset));
      ssize_t n = ::pread(fd_, buffer.get(), want, static_cast<off_t>(offset));
      // A read interrupted by a signal is retried at the same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string(std::strerror(errno));
      if (n == 0) return std::string("the file was cut short while it was read");
      if (!take(buffer.get(), static_cast<std::size_t>(n))) return std::string("the check failed");
      // A short read moves the offset by what arrived, and the next pread asks for the rest.
      offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file) {
  auto file = base64_decode(base64_of_file);
  if (!file) return fail("the update key is not the Base64 of a minisign public-key file");
  auto lines = split_lines(*file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("the update key is not a two-line minisign public-key file");
  // 42 bytes: the two-byte algorithm "Ed", the 8-byte key id at offset 2 and the 32-byte key at
  // offset 10.
  auto raw = decode_sized(lines[1], 42);
  if (!raw || raw->compare(0, 2, "Ed") != 0) return fail("the update key's second line is not a minisign Ed25519 key");
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  // The size is checked before splitting, which bounds both the line vector and the trusted
  // comment copied out.
  if (file_text.size() > kMaxSignatureFile) return fail("the update's signature is not a minisign signature file");
  auto lines = split_lines(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return fail("the update's signature is not a minisign signature file");
  // 74 bytes: two algorithm bytes, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  auto raw = decode_sized(lines[1], 74);
  if (!raw) return fail("the update's signature line can't be read");
  MinisignSignature signature;
  if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else {
    return fail("the update's signature uses an algorithm other than Ed25519");
  }
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  // The comment after its prefix is kept exactly as written, because the global signature covers
  // those bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_sized(lines[3], 64);
  if (!global) return fail("the update's global signature can't be read");
  copy_into(signature.global_signature, *global);
  return signature;
}

Result<void> verify_minisign_envelope(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) return fail("the update is signed with another key");
  // The message is the 64 signature bytes followed by the comment; a 20-byte comment, for example,
  // gives an 84-byte message.
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_part += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature.data(),
                      reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()))
    return fail("the update's trusted comment does not match its global signature");
  return {};
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
  FileReader file(fd);
  auto unreadable = [](const std::string& why) { return fail(fmt::format("the downloaded update can't be read: {}", why)); };
  if (file.error()) return unreadable(*file.error());
  bool valid = false;
  // In the prehashed form the file goes into the hash in 1 MiB pieces, and the 64-byte hash is the
  // message that is verified.
  if (signature.prehashed) {
    std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return unreadable("no hash");
    auto failed = file.each_piece([&](const unsigned char* data, std::size_t size) {
      return EVP_DigestUpdate(ctx.get(), data, size) == 1;
    });
    if (failed) return unreadable(*failed);
    unsigned char hash[64];
    unsigned int hash_size = 0;
    // The digest size is checked as well, so only a full 64-byte hash reaches the signature check.
    valid = EVP_DigestFinal_ex(ctx.get(), hash, &hash_size) == 1 && hash_size == sizeof(hash) &&
            ed25519_verify(key, signature.signature.data(), hash, sizeof(hash));
  } else {
    // The older form signs the bytes themselves, which Ed25519 takes whole: the file is held in
    // memory (its size is bounded by the download's limit).
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(file.size()));
    auto failed = file.each_piece([&](const unsigned char* data, std::size_t size) {
      bytes.append(reinterpret_cast<const char*>(data), size);
      return true;
    });
    if (failed) return unreadable(*failed);
    valid = ed25519_verify(key, signature.signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size());
  }
  if (!valid) return fail("the update's signature does not match the downloaded file");
  return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < trusted_comment.size() && trusted_comment[end] != ' ' && trusted_comment[end] != '\t') ++end;
    std::string_view token = trusted_comment.substr(i, end - i);
    if (token.starts_with(kToken)) {
      std::string value(token.substr(kToken.size()));
      // For "file:a version:1.2 version:1.2" the result is 1.2; "version:1.2 version:1.3", or a
      // bare "version:", gives nothing.
      if (value.empty() || (found && *found != value)) return std::nullopt;
      found = std::move(value);
    }
    i = end;
  }
  return found;
}

}  // namespace orv::platform
