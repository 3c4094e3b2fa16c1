// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orv {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, the length a multiple of four, padding only at
// the end, and unused bits of the last group zero. No white space is skipped (trim first).
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace orv
