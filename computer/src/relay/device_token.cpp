// The device token: cached while it has more than two minutes left, else traded for a
// credential of the signed-in person (cloud credential, then a session token from the web
// app, then the main web view's cookies).
#include <cmath>

#include "orv/computer/markers.h"
#include "orv/log.h"
#include "orv/text.h"
#include "relay/device_token.h"

namespace orv::computer {
namespace {

// Example: a cached token expiring at now + 119000 ms is dropped and fetched anew; one expiring at
// now + 121000 ms is reused.
constexpr std::int64_t kTokenRefreshMarginMs = 120000;
// Used both for the token exchange and for the voice attestation request.
constexpr std::chrono::seconds kTokenTimeout{20};

struct TokenAnswer {
  std::string token;
  std::int64_t expires_at = 0;
  std::optional<std::string> protocol_version;
};

// Floats are accepted and NaN or infinity refused; when json_saturating_i64 yields nothing, 0 is
// taken, which makes the token already stale for the cache test.
std::expected<std::int64_t, std::string> read_millis(const Json& v) {
  if (!v.is_number()) return std::unexpected(std::string("expected a finite number of milliseconds"));
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return std::unexpected(std::string("expected a finite number of milliseconds"));
  }
  return json_saturating_i64(v).value_or(0);
}

// Reads {first: text, "expiresAt": number, ...} or its array form.
std::expected<TokenAnswer, std::string> read_token_answer(const Json& body, std::string_view first_key,
                                                          bool with_protocol) {
  const Json* first = nullptr;
  const Json* expires = nullptr;
  const Json* protocol = nullptr;
  if (body.is_object()) {
    first = json_object_get(body, first_key);
    expires = json_object_get(body, "expiresAt");
    if (with_protocol) protocol = json_object_get(body, "protocolVersion");
  } else if (body.is_array()) {
    // The array form is [token, expiresAt], plus protocolVersion as a third element when
    // with_protocol; a length of 1, or 3 without a protocol, is refused.
    std::size_t max = with_protocol ? 3 : 2;
    if (body.size() < 2 || body.size() > max) {
      return std::unexpected(fmt::format("invalid length {}, expected a {} answer", body.size(), first_key));
    }
    first = &body[0];
    expires = &body[1];
    if (body.size() == 3) protocol = &body[2];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected a {} answer", body.type_name(), first_key));
  }
  if (first == nullptr) return std::unexpected(fmt::format("missing field `{}`", first_key));
  if (!first->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", first_key));
  if (expires == nullptr) return std::unexpected(std::string("missing field `expiresAt`"));
  auto ms = read_millis(*expires);
  if (!ms) return std::unexpected(ms.error());
  TokenAnswer out{first->get<std::string>(), *ms, std::nullopt};
  // A null protocolVersion counts as absent.
  if (protocol != nullptr && !protocol->is_null()) {
    if (!protocol->is_string()) return std::unexpected(std::string("invalid type for `protocolVersion`: expected a string"));
    out.protocol_version = protocol->get<std::string>();
  }
  return out;
}

void mark_signed_out(RelayShared& shared) {
  shared.publish([](ComputerStatus& s) { s.link = LinkState::SignedOut; });
}

void mark_link_connected(RelayShared& shared) {
  shared.publish([](ComputerStatus& s) { s.link = LinkState::Connected; });
}

Json token_body(const RelayShared& shared) {
  return Json{{"deviceId", shared.config.device_id},
              {"label", shared.config.label},
              {"platform", platform_name(shared.config.platform)}};
}

// Runs the exchange with the cache lock already held.
std::expected<std::optional<FetchedToken>, std::string> fetch_token_locked(RelayShared& shared) {
  std::stop_token shutdown = shared.shutdown.get_token();
  // A cache hit returns the token marked as not newly fetched; a stale entry is dropped before any
  // exchange, so a failed exchange leaves no cache behind.
  if (shared.token_cache) {
    // now is never negative and far below the 64-bit range, so this cannot overflow the way
    // expires_at - now would for an expiry clamped to the lowest value.
    if (shared.token_cache->expires_at > shared.now_unix_ms() + kTokenRefreshMarginMs) {
      return FetchedToken{shared.token_cache->token, false};
    }
    shared.token_cache.reset();
  }

  std::optional<RelayRequest> request;
  // Credentials are tried in order and the first one present is used; the cloud one goes to its
  // own endpoint with only the device id, the others send label and platform as well.
  if (auto cloud = shared.host->cloud_credential(shutdown)) {
    if (!is_cloud_credential(*cloud)) {
      // A credential of the wrong form counts as none: the other kinds are not tried.
      mark_signed_out(shared);
      return std::optional<FetchedToken>{};
    }
    request = RelayRequest{{AuthKind::Cloud, *cloud}, kTokenTimeout, Json{{"deviceId", shared.config.device_id}},
                           shutdown, Endpoint::CloudToken};
  } else if (auto session = shared.host->request_session_token(shutdown)) {
    request = RelayRequest{{AuthKind::Session, *session}, kTokenTimeout, token_body(shared), shutdown, Endpoint::Token};
  } else if (auto cookies = shared.host->session_cookies(shutdown)) {
    request = RelayRequest{{AuthKind::Cookie, *cookies}, kTokenTimeout, token_body(shared), shutdown, Endpoint::Token};
  }
  // Having no credential is not an error: the result is an empty optional, with the link marked
  // signed out.
  if (!request) {
    mark_signed_out(shared);
    return std::optional<FetchedToken>{};
  }

  auto response = shared.transport->send_json(std::move(*request));
  // A transport failure is an error and leaves the link state unchanged.
  if (!response) return std::unexpected(response.error());
  // The server refused the credential: treated like having none.
  if (response->status == 401) {
    mark_signed_out(shared);
    return std::optional<FetchedToken>{};
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("token {}", response->status));
  }
  auto answer = read_token_answer(response->body, "token", true);
  if (!answer) return std::unexpected(answer.error());
  // A malformed token is refused and never cached.
  if (!is_device_token(answer->token)) return std::unexpected(std::string("token: malformed"));
  // A differing protocol version is only logged; the token is still used.
  if (answer->protocol_version && *answer->protocol_version != kRelayProtocolVersion) {
    log_warn(kRelayTarget, "computer-protocol-mismatch server={} client={}",
             debug_optional(&*answer->protocol_version), kRelayProtocolVersion);
  }
  // Publishes only on a change of link state.
  if (shared.status_copy().link != LinkState::Connected) mark_link_connected(shared);
  // Stores the server's expiry, which the margin test above reads on the next call.
  shared.token_cache = CachedToken{answer->token, answer->expires_at};
  return FetchedToken{answer->token, true};
}

}  // namespace

std::expected<std::optional<FetchedToken>, std::string> fetch_token(RelayShared& shared) {
  // token_mu keeps exchanges from running at once; a caller that waited finds the first caller's
  // token in the cache.
  std::lock_guard lock(shared.token_mu);
  return fetch_token_locked(shared);
}

void invalidate_token(RelayShared& shared) {
  std::lock_guard lock(shared.token_mu);
  shared.token_cache.reset();
}

// On an error or a signed-out answer the held token is returned unchanged.
std::string current_token(RelayShared& shared, const std::string& held) {
  auto fetched = fetch_token(shared);
  if (fetched && *fetched) return (*fetched)->token;
  return held;
}

std::expected<VoiceAttestation, VoiceAttestError> fetch_voice_attestation(RelayShared& shared) {
  if (!shared.status_copy().enabled) return std::unexpected(VoiceAttestError::ComputerOff);
  // At most two tries: a 401 on the first drops the cached token so the second exchanges a fresh
  // one; a second 401 gives Unavailable.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto fetched = fetch_token(shared);
    if (!fetched) return std::unexpected(VoiceAttestError::RelayError);
    if (!*fetched) return std::unexpected(VoiceAttestError::Unavailable);
    auto response = shared.transport->send_json(RelayRequest{{AuthKind::Device, (*fetched)->token},
                                                             kTokenTimeout,
                                                             Json::object(),
                                                             shared.shutdown.get_token(),
                                                             Endpoint::VoiceAttest});
    if (!response) return std::unexpected(VoiceAttestError::RelayError);
    if (response->status == 401) {
      if (attempt == 0) {
        invalidate_token(shared);
        continue;
      }
      return std::unexpected(VoiceAttestError::Unavailable);
    }
    // 409 is read as the computer being switched off on the server side.
    if (response->status == 409) return std::unexpected(VoiceAttestError::ComputerOff);
    if (response->status < 200 || response->status > 299) return std::unexpected(VoiceAttestError::RelayError);
    // Read like a token answer under the key "attestation", without protocol version, so a
    // three-element array is refused.
    auto answer = read_token_answer(response->body, "attestation", false);
    if (!answer || !is_voice_attestation(answer->token)) return std::unexpected(VoiceAttestError::RelayError);
    return VoiceAttestation{answer->token, answer->expires_at};
  }
  return std::unexpected(VoiceAttestError::Unavailable);
}

}  // namespace orv::computer
