// The device token: cached while it has more than two minutes left, else traded for a
// credential of the signed-in person (cloud credential, then a session token from the web
// app, then the main web view's cookies).
//
// Concurrent callers share one exchange: the first runs it with no lock held (the host's
// credential calls and the request happen outside the cache lock), the others wait for it,
// each as long as its own stop token allows.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "orv/computer/relay.h"

namespace orv::computer {

struct RelayShared;

struct FetchedToken {
  std::string token;
  bool fresh = false;  // obtained by an exchange in this call, not from the cache
};

class TokenSource {
 public:
  explicit TokenSource(RelayShared& relay) : relay_(relay) {}

  // The cached token, or a new one. nullopt inside the expected means signed out (no
  // credential, or the credential was refused); the error is the exchange's failure.
  [[nodiscard]] std::expected<std::optional<FetchedToken>, std::string> current(std::stop_token stop);
  // The token to send now: current(), else the last one handed out (which the service may
  // still take), else the empty text.
  [[nodiscard]] std::string current_or_last(std::stop_token stop);
  // Drops the cached token; an exchange under way is not cached either.
  void invalidate();
  [[nodiscard]] bool cached() const;

 private:
  std::expected<std::optional<FetchedToken>, std::string> exchange(std::stop_token stop, std::uint64_t generation);

  RelayShared& relay_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  struct Cached {
    std::string token;
    std::int64_t expires_at = 0;  // Unix milliseconds
  };
  std::optional<Cached> cache_;
  std::string last_;
  bool exchanging_ = false;
  std::uint64_t generation_ = 0;
};

// The voice attestation for the phone call (two attempts when the first token is refused).
[[nodiscard]] std::expected<VoiceAttestation, VoiceAttestError> fetch_voice_attestation(RelayShared& relay);

}  // namespace orv::computer
