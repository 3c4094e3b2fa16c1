/*
 * Tracks the session-token requests the relay has open. open takes the next id from an atomic
 * counter and files the answer's sender under it. complete and remove take that sender out under
 * the lock, then send to it or let it close once the lock is released. The map's hash keys come
 * from OpenSSL's random bytes at construction, and the process stops when none can be had.
 */
#include "shell/session_requests.h"

#include <openssl/rand.h>

#include "platform/app.h"

namespace orv::app {

namespace {

constexpr std::size_t kMaxSessionTokenBytes = 8192;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// SplitMix64's finaliser: every bit of the input moves every bit of the output.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

bool is_acceptable_session_token(std::string_view token) {
  if (token.size() > kMaxSessionTokenBytes) return false;
  // Dots separate parts: "a.b.c" ends with three parts and a last part of length 1, "a..b" fails
  // at the second dot, and "a.b." fails the final check.
  int parts = 1;
  std::size_t part_length = 0;
  for (char c : token) {
    if (c == '.') {
      if (part_length == 0) return false;
      ++parts;
      part_length = 0;
    } else if (is_token_char(c)) {
      ++part_length;
    } else {
      return false;
    }
  }
  return parts == 3 && part_length > 0;
}

std::size_t PendingSessionRequests::KeyedHash::operator()(std::uint64_t id) const {
  return static_cast<std::size_t>(mix(id ^ k0) ^ k1);
}

PendingSessionRequests::KeyedHash PendingSessionRequests::random_keys() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) platform::fatal_stop("no random bytes for the session requests");
  KeyedHash hash{0, 0};
  for (int i = 0; i < 8; ++i) {
    // Bytes 0 to 7 fill k0 and bytes 8 to 15 fill k1, the first byte of each ending up most
    // significant.
    hash.k0 = (hash.k0 << 8) | bytes[i];
    hash.k1 = (hash.k1 << 8) | bytes[8 + i];
  }
  return hash;
}

PendingSessionRequests::PendingSessionRequests() : waiting_(0, random_keys()) {}

std::pair<std::uint64_t, OneshotReceiver<std::string>> PendingSessionRequests::open() {
  // fetch_add returns the value before the increment, so the first id is 1.
  std::uint64_t id = next_id_.fetch_add(1);
  auto [sender, receiver] = make_oneshot<std::string>();
  {
    // Ids come from a counter and are never reused, so the id is new to the map.
    std::lock_guard lock(mu_);
    waiting_.try_emplace(id, std::move(sender));
  }
  return {id, std::move(receiver)};
}

void PendingSessionRequests::remove(std::uint64_t id) {
  // Declared outside the locked scope, so the sender is destroyed and its channel closed only
  // after the lock is released.
  std::optional<OneshotSender<std::string>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    ended.emplace(std::move(it->second));
    waiting_.erase(it);
  }
}

bool PendingSessionRequests::complete(std::uint64_t id, std::string token) {
  std::optional<OneshotSender<std::string>> sender;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    sender.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  return sender->send(std::move(token));
}

}  // namespace orv::app
