// The helper's one reply per run, the envelope {"ok", "data", "error": {"code", "message",
// "suggestion"}}, and the failure every part of the helper returns in its own words.
//
// Exactly one envelope reaches standard output per run: whoever writes first (the command, the
// time-out alarm or the lost-display handler) claims the output; later writers are ignored.
// claim_and_write is async-signal-safe for a text prepared beforehand.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent_desktop {

using Json = nlohmann::ordered_json;

// Failure codes (the engine shows the message and suggestion; the code goes to its structured
// result).
namespace code {
inline constexpr std::string_view kBadArgs = "BAD_ARGS";
inline constexpr std::string_view kUnknownCommand = "UNKNOWN_COMMAND";
inline constexpr std::string_view kNoDisplay = "NO_DISPLAY";
inline constexpr std::string_view kDisplayLost = "DISPLAY_LOST";
inline constexpr std::string_view kNoInput = "NO_INPUT";
inline constexpr std::string_view kNoAccessibility = "NO_ACCESSIBILITY";
inline constexpr std::string_view kNotResponding = "NOT_RESPONDING";
inline constexpr std::string_view kWindowNotFound = "WINDOW_NOT_FOUND";
inline constexpr std::string_view kWindowHidden = "WINDOW_HIDDEN";
inline constexpr std::string_view kNotFocused = "NOT_FOCUSED";
inline constexpr std::string_view kUnknownRef = "UNKNOWN_REF";
inline constexpr std::string_view kNotOnScreen = "NOT_ON_SCREEN";
inline constexpr std::string_view kCovered = "COVERED";
inline constexpr std::string_view kActionFailed = "ACTION_FAILED";
inline constexpr std::string_view kBadKey = "BAD_KEY";
inline constexpr std::string_view kRefusedKey = "REFUSED_KEY";
inline constexpr std::string_view kBadText = "BAD_TEXT";
inline constexpr std::string_view kTooLarge = "TOO_LARGE";
inline constexpr std::string_view kAppNotFound = "APP_NOT_FOUND";
inline constexpr std::string_view kLaunchFailed = "LAUNCH_FAILED";
inline constexpr std::string_view kClipboard = "CLIPBOARD_FAILED";
inline constexpr std::string_view kCaptureFailed = "CAPTURE_FAILED";
inline constexpr std::string_view kFileFailed = "FILE_FAILED";
inline constexpr std::string_view kSessionFolder = "SESSION_FOLDER";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kInternal = "INTERNAL";
}  // namespace code

struct Failure {
  std::string code;
  std::string message;
  std::string suggestion;
};

template <class T>
using Result = std::expected<T, Failure>;

[[nodiscard]] inline std::unexpected<Failure> fail(std::string_view code, std::string message,
                                                   std::string suggestion = {}) {
  return std::unexpected(Failure{std::string(code), std::move(message), std::move(suggestion)});
}

// The envelope's compact JSON text (invalid UTF-8 in any text becomes U+FFFD), with a line feed.
[[nodiscard]] std::string success_envelope(const Json& data);
[[nodiscard]] std::string failure_envelope(const Failure& failure);

// Writes the text to standard output unless an envelope was written already; true when this
// call wrote it. Async-signal-safe.
bool claim_and_write(const char* text, std::size_t size);
inline bool claim_and_write(const std::string& text) { return claim_and_write(text.data(), text.size()); }
// Whether an envelope has been claimed (written or being written).
[[nodiscard]] bool reply_claimed();

}  // namespace agent_desktop
