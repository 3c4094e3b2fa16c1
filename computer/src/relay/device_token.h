// The device token (cached while it has more than two minutes left, else traded for a
// credential of the signed-in person) and the voice attestation fetched with it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "relay/relay_state.h"

namespace orv::computer {

struct FetchedToken {
  std::string token;
  bool fresh = false;  // obtained by an exchange in this call, not from the cache
};
// nullopt inside the expected means signed out (no credential, or the credential was refused).
[[nodiscard]] std::expected<std::optional<FetchedToken>, std::string> fetch_token(RelayShared& shared);
void invalidate_token(RelayShared& shared);
[[nodiscard]] std::string current_token(RelayShared& shared, const std::string& held);
[[nodiscard]] std::expected<VoiceAttestation, VoiceAttestError> fetch_voice_attestation(RelayShared& shared);

}  // namespace orv::computer
