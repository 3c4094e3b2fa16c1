// The application's own local pages and the page server that answers for them.
//
// Seven files from web/ are compiled into the program (`embedded_assets`): the blank default
// page index.html, the offline page offline.html with offline.js and mark.png, and the voice
// placeholder voice.html with voice.js and voice.css. The platform layer registers the local
// page scheme (context.h: kLocalPageScheme, kLocalPageHost) with its web views and answers
// every request on it with `serve_local_page`; nothing is ever read from disk.
//
// The page server completes the content security policy of each HTML answer: the two script
// hashes (of offline.js and voice.js, as served) join script-src, and each style nonce marker
// in the page is replaced by a fresh nonce that joins style-src. The nonce changes on every
// answer, so the answer must be sent as it is, never cached and reused.
//
// Thread-safety: the table is immutable; serve_local_page may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::app {

struct EmbeddedAsset {
  std::string_view key;    // the path under web/ with a leading "/" ("/offline.html")
  std::string_view bytes;  // the file's bytes, as served
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> entries;  // in table order
  // 'sha256-<Base64>' of offline.js, then of voice.js: every page's script-src gets both.
  std::vector<std::string> script_hashes;

  [[nodiscard]] const EmbeddedAsset* find(std::string_view key) const;
};

// The compiled table with its script hashes (computed when the program was built).
[[nodiscard]] EmbeddedAssets embedded_assets();

// Marker texts in the pages' nonce attributes, replaced when a page is served.
inline constexpr std::string_view kStyleNonceMarker = "__ORV_STYLE_NONCE__";
inline constexpr std::string_view kScriptNonceMarker = "__ORV_SCRIPT_NONCE__";

struct LocalPageResponse {
  int status = 200;
  std::string content_type;  // "text/html; charset=utf-8", "image/png", ...
  std::string body;
  // Set for HTML answers: the completed policy for the Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

struct AppContext;

// Answers one request on the local page scheme. `request_path` is the URL's path as requested
// (percent-encoded; a query or fragment after it is ignored). The name is the path without one
// trailing "/", percent-decoded, without one leading "/" (empty: "index.html"); the first of
// "/name", "/name.html", "/name/index.html" and "/index.html" in the table is served, so every
// path gets a page (an unknown one the black default page).
[[nodiscard]] LocalPageResponse serve_local_page(const AppContext& context,
                                                 std::string_view request_path);

}  // namespace orv::app
