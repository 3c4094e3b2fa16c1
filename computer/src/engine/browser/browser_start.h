// Starting the browser engine's own browser and proving that the DevTools port it answers on
// is that browser's: the port's remembered number, the browser's command line, the proof.
// Thread-safety: starts are serialised by the engine's start lock, held across a whole start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/browser/agent_browser_engine.h"

namespace orv::computer::engine {

inline constexpr std::uint16_t kLowestBrowserPort = 20000;
inline constexpr std::uint32_t kPortDrawRange = 12001;  // 20000 + an offset below 12001
inline constexpr int kPortDraws = 200;
inline constexpr std::chrono::seconds kBrowserStartWait{20};
inline constexpr std::chrono::milliseconds kBrowserStartPause{100};

inline constexpr std::string_view kHelperMissingText =
    "The computer-control component is missing from this install. Reinstall Orvanta.";
inline constexpr std::string_view kNoBrowserText = "Google Chrome or Microsoft Edge isn't installed on this computer.";
inline constexpr std::string_view kFolderNotPrivateText =
    "The browser's folder isn't private to this user, so the browser wasn't started.";

struct ProvenBrowser {
  std::uint32_t pid = 0;
  std::string browser_id;
  std::uint16_t port = 0;
};

// Finds or starts the engine's browser and proves its port.
[[nodiscard]] std::expected<BrowserConnection, std::string> start_browser(AgentBrowserEngine& engine,
                                                                          std::stop_token cancel);
// first_id is the browser id of the version answer that showed the port answering: the
// proof's first look at the id, which its last look must see again.
[[nodiscard]] std::optional<ProvenBrowser> prove_browser_port(AgentBrowserEngine& engine,
                                                              const std::filesystem::path& profile,
                                                              std::uint16_t port,
                                                              const std::optional<std::string>& first_id,
                                                              std::stop_token stop);

// The remembered port of chrome-direct.json: an object whose "port" (or an array whose only
// element) is an unsigned 32-bit number; anything unreadable gives none.
[[nodiscard]] std::optional<std::uint32_t> read_stored_port(const std::filesystem::path& file);
// Writes {"port":N} or {"port":N,"pid":P} and a line feed, then mode 0600; failures ignored.
void write_stored_port(const std::filesystem::path& file, std::uint16_t port, std::optional<std::uint32_t> pid);
[[nodiscard]] std::vector<std::string> browser_launch_args(const std::filesystem::path& profile, std::uint16_t port);
// The token occurs in the line with a tab, blank, double quote or the line's end on both sides.
[[nodiscard]] bool has_arg_token(std::string_view line, std::string_view token);

}  // namespace orv::computer::engine
