// The device token: cached while it has more than two minutes left, else traded for a
// credential of the signed-in person (cloud credential, then a session token from the web
// app, then the main web view's cookies).
#include <cmath>

#include "command/device_token.h"
#include "orv/computer/markers.h"
#include "orv/log.h"
#include "orv/text.h"

#include "command/relay_state.h"

namespace orv::computer {
namespace {

// A token expiring at now + 120001 ms is still handed out; one expiring at now + 120000 ms is
// dropped and exchanged for a new one.
constexpr std::int64_t kTokenRefreshMarginMs = 120000;
// Each token or attestation request gives up after 20 seconds.
constexpr std::chrono::seconds kTokenTimeout{20};

// A checked token or attestation answer; expires_at is in Unix milliseconds, saturated into int64.
struct TokenAnswer {
  std::string token;
  std::int64_t expires_at = 0;
  std::optional<std::string> protocol_version;
};

// Integers and finite floats are accepted, but NaN and infinity are refused. json_saturating_i64
// clamps values that are out of range, and 0 is used if it returns nothing.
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
  // Extra object members are ignored.
  if (body.is_object()) {
    first = json_object_get(body, first_key);
    expires = json_object_get(body, "expiresAt");
    if (with_protocol) protocol = json_object_get(body, "protocolVersion");
  } else if (body.is_array()) {
    // The array form is [value, expiresAt], or [value, expiresAt, protocolVersion] when a protocol
    // is allowed. A three-element attestation answer is therefore refused.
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
  // A null or absent protocol version counts as not given.
  if (protocol != nullptr && !protocol->is_null()) {
    if (!protocol->is_string()) return std::unexpected(std::string("invalid type for `protocolVersion`: expected a string"));
    out.protocol_version = protocol->get<std::string>();
  }
  return out;
}

// Session and cookie exchanges send the device's id, label and platform; the cloud exchange sends
// only the id.
Json token_body(const RelayShared& shared) {
  return Json{{"deviceId", shared.config.device_id},
              {"label", shared.config.label},
              {"platform", platform_name(shared.config.platform)}};
}

}  // namespace

std::expected<std::optional<FetchedToken>, std::string> TokenSource::current(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The loop checks the cache again after every wait, because the exchange this caller waited for
  // may have filled it.
  while (true) {
    if (cache_) {
      // now is never negative and far below the 64-bit range, so this cannot overflow the way
      // expires_at - now would for an expiry clamped to the lowest value.
      if (cache_->expires_at > relay_.now_unix_ms() + kTokenRefreshMarginMs) {
        last_ = cache_->token;
        return FetchedToken{cache_->token, false};
      }
      // A token inside the margin is dropped so that it is never handed out again.
      cache_.reset();
    }
    if (!exchanging_) break;
    // While another caller is exchanging, this one waits. A stop request ends only this wait, with
    // the aborted text, and the other exchange carries on.
    if (!cv_.wait(lock, stop, [&] { return !exchanging_; })) return std::unexpected(std::string(kRequestAbortedText));
  }
  // The exchange is claimed and the generation captured under the lock, so an invalidate() that
  // arrives during the exchange keeps its result out of the cache.
  exchanging_ = true;
  const std::uint64_t generation = generation_;
  lock.unlock();

  auto outcome = exchange(stop, generation);

  lock.lock();
  exchanging_ = false;
  if (outcome && *outcome) last_ = (*outcome)->token;
  // Waiters wake on every outcome. After a failure the cache is still empty, so the first waiter
  // to run starts its own exchange.
  cv_.notify_all();
  lock.unlock();

  // The link is reported once the exchange is over, so that a host calling back into the
  // relay from status_changed finds the new token (or no exchange under way).
  if (outcome && !*outcome) {
    relay_.status.publish([](ComputerStatus& s) { s.link = LinkState::SignedOut; });
  } else if (outcome) {
    relay_.status.publish_if([](ComputerStatus& s) {
      if (s.link == LinkState::Connected) return false;
      s.link = LinkState::Connected;
      return true;
    });
  }
  return outcome;
}

// An error or a signed-out result falls back to the last token handed out, which is empty if none
// has been handed out yet.
std::string TokenSource::current_or_last(std::stop_token stop) {
  auto fetched = current(stop);
  if (fetched && *fetched) return (*fetched)->token;
  std::lock_guard lock(mu_);
  return last_;
}

void TokenSource::invalidate() {
  std::lock_guard lock(mu_);
  cache_.reset();
  // Bumping the generation stops an exchange already under way from caching its token, though that
  // exchange's caller still receives the token.
  ++generation_;
}

bool TokenSource::cached() const {
  std::lock_guard lock(mu_);
  return cache_.has_value();
}

std::expected<std::optional<FetchedToken>, std::string> TokenSource::exchange(std::stop_token stop,
                                                                             std::uint64_t generation) {
  RelayShared& shared = relay_;
  auto signed_out = [] { return std::optional<FetchedToken>{}; };

  std::optional<RelayRequest> request;
  // Credentials are tried in order, and only the first one the host supplies is used.
  if (auto cloud = shared.host.cloud_credential(stop)) {
    // A credential of the wrong form counts as none: the other kinds are not tried.
    if (!is_cloud_credential(*cloud)) return signed_out();
    request = RelayRequest{{AuthKind::Cloud, *cloud}, kTokenTimeout, Json{{"deviceId", shared.config.device_id}},
                           stop, Endpoint::CloudToken};
  } else if (auto session = shared.host.request_session_token(stop)) {
    request = RelayRequest{{AuthKind::Session, *session}, kTokenTimeout, token_body(shared), stop, Endpoint::Token};
  } else if (auto cookies = shared.host.session_cookies(stop)) {
    request = RelayRequest{{AuthKind::Cookie, *cookies}, kTokenTimeout, token_body(shared), stop, Endpoint::Token};
  }
  // Having no credential at all means signed out, not an error.
  if (!request) return signed_out();

  auto response = shared.transport->send_json(std::move(*request));
  if (!response) return std::unexpected(response.error());
  // A 401 means the credential was refused, so the person counts as signed out. Any other status
  // outside 2xx is an error, such as "token 500".
  if (response->status == 401) return signed_out();
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("token {}", response->status));
  }
  auto answer = read_token_answer(response->body, "token", true);
  if (!answer) return std::unexpected(answer.error());
  if (!is_device_token(answer->token)) return std::unexpected(std::string("token: malformed"));
  // A protocol version mismatch is only logged; the token is still used.
  if (answer->protocol_version && *answer->protocol_version != kRelayProtocolVersion) {
    log_warn(kRelayTarget, "computer-protocol-mismatch server={} client={}",
             debug_optional(&*answer->protocol_version), kRelayProtocolVersion);
  }
  {
    std::lock_guard lock(mu_);
    // The token is cached only if no invalidate() ran since the exchange began.
    if (generation_ == generation) cache_ = Cached{answer->token, answer->expires_at};
  }
  return FetchedToken{answer->token, true};
}

std::expected<VoiceAttestation, VoiceAttestError> fetch_voice_attestation(RelayShared& shared) {
  // Refused at once when computer control is off.
  if (!shared.status_copy().enabled) return std::unexpected(VoiceAttestError::ComputerOff);
  std::stop_token shutdown = shared.shutdown.get_token();
  // At most two tries. A 401 on the first drops the cached device token so the second try
  // exchanges for a new one; a second 401 counts as unavailable.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto fetched = shared.tokens.current(shutdown);
    if (!fetched) return std::unexpected(VoiceAttestError::RelayError);
    if (!*fetched) return std::unexpected(VoiceAttestError::Unavailable);
    auto response = shared.transport->send_json(
        RelayRequest{{AuthKind::Device, (*fetched)->token}, kTokenTimeout, Json::object(), shutdown, Endpoint::VoiceAttest});
    if (!response) return std::unexpected(VoiceAttestError::RelayError);
    if (response->status == 401) {
      if (attempt == 0) {
        shared.tokens.invalidate();
        continue;
      }
      return std::unexpected(VoiceAttestError::Unavailable);
    }
    // 409 means the service sees computer control as off.
    if (response->status == 409) return std::unexpected(VoiceAttestError::ComputerOff);
    if (response->status < 200 || response->status > 299) return std::unexpected(VoiceAttestError::RelayError);
    // Attestation answers carry no protocol field, so only the two-element array form is accepted,
    // and the value must pass the attestation format check.
    auto answer = read_token_answer(response->body, "attestation", false);
    if (!answer || !is_voice_attestation(answer->token)) return std::unexpected(VoiceAttestError::RelayError);
    return VoiceAttestation{answer->token, answer->expires_at};
  }
  return std::unexpected(VoiceAttestError::Unavailable);
}

}  // namespace orv::computer
