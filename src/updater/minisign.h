// Minisign signatures, checked with OpenSSL: the public-key form the build carries, the
// signature file an update announces, and the checks of both signatures over a file's exact
// bytes.
//
// A signature file has four lines: an untrusted comment, the signature (algorithm "ED": an
// Ed25519 signature of the file's BLAKE2b-512 hash; "Ed", the older form: of the file's bytes),
// the trusted comment, and the global signature: Ed25519 over the signature's 64 bytes followed
// by the trusted comment, so the comment can't be changed without the key.
//
// Thread-safety: pure functions; verify_minisign_file reads the file with pread, never moving
// the caller's offset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace orv::platform {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the older "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The Base64 text of a two-line minisign public-key file (an untrusted comment, then the key
// line); the key id and key from its second line.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file);

// The text of a minisign signature file.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks what can be checked before the file is at hand: the signature names the key's id, and
// the global signature holds for the signature and its trusted comment.
[[nodiscard]] Result<void> verify_minisign_envelope(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks the signature over the whole file open at fd (the envelope is not checked again).
[[nodiscard]] Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                int fd);

// The value of the trusted comment's "version:" token (tokens are separated by white space);
// nothing when it has none, an empty one, or two different ones.
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace orv::platform
