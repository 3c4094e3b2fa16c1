// The fixed six-character markers the service puts in front of its credentials and tickets,
// and the text forms built on them. Kept in one place: the service defines them.
#pragma once

#include <string_view>

namespace orv::computer {

inline constexpr std::string_view kDeviceTokenMarker = "orvdt_";
inline constexpr std::string_view kCloudCredentialMarker = "orvcc_";
inline constexpr std::string_view kVoiceAttestationMarker = "orvat_";
inline constexpr std::string_view kVaultTicketMarker = "orvvt_";

// The marker followed by exactly 43 characters of A-Z, a-z, 0-9, "-" and "_" (49 in all).
[[nodiscard]] bool has_marked_form(std::string_view text, std::string_view marker);
[[nodiscard]] inline bool is_device_token(std::string_view t) { return has_marked_form(t, kDeviceTokenMarker); }
[[nodiscard]] inline bool is_cloud_credential(std::string_view t) { return has_marked_form(t, kCloudCredentialMarker); }
[[nodiscard]] inline bool is_voice_attestation(std::string_view t) { return has_marked_form(t, kVoiceAttestationMarker); }
[[nodiscard]] inline bool is_vault_ticket(std::string_view t) { return has_marked_form(t, kVaultTicketMarker); }

}  // namespace orv::computer
