// The application context: the configuration compiled into the program, built once at start-up
// and handed to the platform layer, which reads it for the life of the process.
//
// It holds the application's identity (product name, version, bundle identifier), the security
// policy for its local pages, the configuration of the platform's facilities ("deep-link" and
// "updater"), the package information, the default window icon, the embedded local pages
// (local_pages.h) and the command authority with its manifests (authority.h).
//
// Start-up builds it with `generate_context(embedded_assets())` on the context thread and moves
// it into the platform. Afterwards nothing in it changes, except that the setup hook adds the
// three runtime capabilities to `authority` once.
//
// Thread-safety: a built context is read-only and may be read from any thread; the authority
// is safe to use from any thread (authority.h).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orv/app/authority.h"
#include "orv/app/local_pages.h"

namespace orv::app {

// Identity.
inline constexpr std::string_view kProductName = "Orvanta";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kIdentifier = "com.orvanta.desktop";
// The service's web host: the default app URL and the update endpoint live there.
inline constexpr std::string_view kServiceHost = "app.orvanta.com";
// The deep-link scheme registered for the application ("orvanta://open?path=...").
inline constexpr std::string_view kDeepLinkScheme = "orvanta";

// Local pages live on the application's own scheme, never on http(s), so the navigation policy
// classes them apart from the service and from the web: "orv-app://local/offline.html".
// A page's URL is kLocalPageBase joined with its file name. The scheme has no port and no
// credentials; any URL with this scheme and host is a local page (unknown paths are answered
// with the default page).
inline constexpr std::string_view kLocalPageScheme = "orv-app";
inline constexpr std::string_view kLocalPageHost = "local";
inline constexpr std::string_view kLocalPageBase = "orv-app://local/";
// True when `url` parses and is on the local page scheme and host (no port, no credentials).
[[nodiscard]] bool is_local_page_url(std::string_view url);

// The global object the platform puts into every web view before any page script runs:
//   window.__ORVANTA__.core.invoke(command, args) -> Promise of the command's answer
//   window.__ORVANTA__.event.listen(event, handler) -> Promise of an unlisten function,
//       resolved once the subscription is in place; handler({event, payload}) per event
// The local voice page takes both functions from it.
inline constexpr std::string_view kGlobalApiName = "__ORVANTA__";
// Pressing the pointer on an element with this attribute starts dragging its window
// (the platform's "plugin:window|start_dragging").
inline constexpr std::string_view kDragRegionAttribute = "data-orv-drag-region";

// The policy sent with every local HTML page before the page server completes it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"; empty when none
  std::string build;        // without the "+"; empty when none; plays no part in comparisons

  // Semantic Versioning 2.0.0 precedence (a pre-release ranks below its release).
  [[nodiscard]] std::strong_ordering operator<=>(const SemanticVersion& other) const;
  [[nodiscard]] bool operator==(const SemanticVersion& other) const;
};
// Strict Semantic Versioning 2.0.0 text ("0.2.0", "1.0.0-rc.1+build.5"); nullopt otherwise.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;          // "Orvanta"
  SemanticVersion version;   // 0.2.0
  std::string authors;       // "Orvanta"
  std::string description;   // "Orvanta for macOS and Windows"
  std::string package_name;  // "orvanta-desktop"
};

struct SecurityConfig {
  std::string content_security_policy{kContentSecurityPolicy};
  // The page server adds hashes and nonces to the policy of each page.
  bool page_server_completes_policy = true;
  bool freeze_prototype = false;
  // Serving files from disk to pages: off, with an empty scope.
  bool disk_files_served = false;
  // Pages talk to the IPC bridge directly, without an isolating frame.
  bool ipc_isolation = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  SecurityConfig security;
  bool global_api = true;        // the global object kGlobalApiName in every web view
  bool private_web_api = true;   // web views may use private settings (no background)
  // Facility name -> its configuration. Exactly "deep-link" and "updater":
  //   "deep-link": {"desktop": {"schemes": ["orvanta"]}}
  //   "updater": {"endpoints": ["https://<kServiceHost>/desktop/updates/{{target}}/{{arch}}/
  //               {{current_version}}"], "pubkey": <key>, "requireSignedVersion": true}
  // "pubkey" is the Base64 of a two-line minisign public-key file (152 characters), set when
  // the program is built (CMake cache variable ORV_UPDATER_PUBKEY); a build without one has
  // "pubkey": "", which the update check reads as updates not set up.
  nlohmann::ordered_json facilities;

  // The configuration of one facility, or nullptr when it has none.
  [[nodiscard]] const nlohmann::ordered_json* facility(std::string_view name) const;
};

// 32 x 32 pixels, RGBA, rows from the top: the product's mark.
struct WindowIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  std::span<const std::uint8_t> rgba;  // kWidth * kHeight * 4 bytes
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  EmbeddedAssets pages;
  // The manifests and the compiled capabilities for local pages; grows once at setup.
  Authority authority;
};

// Assembles the context from the compiled constants and the pages table, which the caller
// built with embedded_assets() and moves in. With the compiled values it cannot fail; a broken
// build (a compiled capability naming an unknown permission) throws std::logic_error, which
// the context thread reports as a failed build of the context.
[[nodiscard]] AppContext generate_context(EmbeddedAssets pages);

}  // namespace orv::app
