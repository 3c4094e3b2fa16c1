/*
 * Encodes bytes as standard padded Base64 and decodes it strictly. Encoding fills the output with
 * '=' up front and overwrites only the characters each group carries. Decoding refuses a length
 * that is not a multiple of four, any character outside the alphabet (including '=' anywhere but
 * the last one or two places), and padding whose dropped bits are not zero. Errors come back as
 * text in std::expected.
 */
#include "orv/base64.h"

#include <array>
#include <cstdint>

namespace orv {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps every byte value to its index in the alphabet, or -1 for any byte outside it; lookups index
// it by unsigned char.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters; a 1-byte remainder leaves "==" and a 2-byte
  // one "=", so "M" encodes as "TQ==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* q = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, q += 4) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | std::uint32_t(in[i + 2]);
    q[0] = kAlphabet[(v >> 18) & 63];
    q[1] = kAlphabet[(v >> 12) & 63];
    q[2] = kAlphabet[(v >> 6) & 63];
    q[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    q[0] = kAlphabet[(v >> 18) & 63];
    q[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) q[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("the Base64 text has a wrong length"));
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  // pad counts the trailing '=' and shortens the output: "TQ==" gives pad 2 and a single output
  // byte.
  const int pad = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] == '=' ? 2 : 1;
  std::string out(groups * 3 - static_cast<std::size_t>(pad), '\0');
  auto* q = reinterpret_cast<unsigned char*>(out.data());
  // Every group but the last: four letters of the alphabet. A letter outside it reads as -1,
  // whose bits make the OR of the group negative.
  std::int32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, q += 3) {
    const std::int32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
    bad |= a | b | c | d;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    q[0] = static_cast<unsigned char>(v >> 16);
    q[1] = static_cast<unsigned char>(v >> 8);
    q[2] = static_cast<unsigned char>(v);
  }
  if (bad < 0) return std::unexpected(std::string("the Base64 text holds a character outside its alphabet"));
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (k >= 4 - pad) {
      v <<= 6;
      continue;
    }
    std::int8_t d = kTable[in[k]];
    if (d < 0) return std::unexpected(std::string("the Base64 text holds a character outside its alphabet"));
    v = (v << 6) | std::uint32_t(d);
  }
  // Bits of the last group that fall below the kept bytes must be zero: "TR==" leaves 0x1000 in
  // the low 16 bits and is refused, while "TQ==" decodes to 'M'.
  if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
    return std::unexpected(std::string("the Base64 text has stray bits in its padding"));
  }
  q[0] = static_cast<unsigned char>(v >> 16);
  if (pad < 2) q[1] = static_cast<unsigned char>(v >> 8);
  if (pad < 1) q[2] = static_cast<unsigned char>(v);
  return out;
}

}  // namespace orv
