/*
 * Serves the embedded web pages of the local page scheme. serve_local_page maps a request path to
 * a key in the generated asset table, falling back to the index page. It answers with the asset
 * bytes and a content type taken from the key's extension. For HTML it can complete the configured
 * Content-Security-Policy by giving each nonce marker in the page its own random nonce. The script
 * nonces and embedded script hashes then join script-src, and the style nonces join style-src.
 */
#include "orv/app/local_pages.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "embedded_data.h"
#include "orv/app/context.h"

namespace orv::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so "%4" and "%zz" stay
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view content_type(std::string_view key) {
  const auto ends = [&](std::string_view suffix) { return key.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// A fresh nonce: a random 64-bit number in decimal.
std::optional<std::string> fresh_nonce() {
  std::uint64_t value = 0;
  unsigned char bytes[sizeof value];
  // Any return other than 1 means no usable random bytes, and the page is then refused.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::memcpy(&value, bytes, sizeof value);
  return std::to_string(value);
}

// Replaces every occurrence of `marker` by its own fresh nonce and returns the nonces.
std::optional<std::vector<std::string>> replace_markers(std::string& page, std::string_view marker) {
  std::vector<std::string> nonces;
  for (std::size_t at = page.find(marker); at != std::string::npos;
       at = page.find(marker, at)) {
    auto nonce = fresh_nonce();
    if (!nonce) return std::nullopt;
    page.replace(at, marker.size(), *nonce);
    // Searching resumes after the inserted nonce, so its digits are never scanned again.
    at += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

// Appends sources to one directive of the policy (adding the directive when it is missing).
void add_sources(std::string& policy, std::string_view directive,
                 const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  std::string added;
  for (const std::string& source : sources) added += " " + source;
  // Directives are separated by ";" with optional white space; match the name exactly.
  for (std::size_t start = 0; start <= policy.size();) {
    // Each directive runs to the next ";" or to the end. The loop stops once start passes the end.
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::size_t name = start;
    while (name < end && (policy[name] == ' ' || policy[name] == '\t')) ++name;
    // The name must be followed by the directive's end or white space, so "script-src" never
    // extends "script-src-elem". Example: "default-src 'self'; script-src 'self'" with "'nonce-5'"
    // becomes "default-src 'self'; script-src 'self' 'nonce-5'".
    if (policy.compare(name, directive.size(), directive) == 0 &&
        (name + directive.size() == end || policy[name + directive.size()] == ' ' ||
         policy[name + directive.size()] == '\t')) {
      std::size_t last = end;
      while (last > name && (policy[last - 1] == ' ' || policy[last - 1] == '\t')) --last;
      policy.insert(last, added);
      return;
    }
    start = end + 1;
  }
  // Appended after "; ", or alone when the policy is empty.
  policy += fmt::format("{}{}{}", policy.empty() ? "" : "; ", directive, added);
}

}  // namespace

const EmbeddedAsset* EmbeddedAssets::find(std::string_view key) const {
  // Exact key match, so a decoded name can only pick an asset already in the table.
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const EmbeddedAsset& asset) { return asset.key == key; });
  return found == entries.end() ? nullptr : &*found;
}

EmbeddedAssets embedded_assets() {
  return EmbeddedAssets{
      .entries = {embedded::kAssets, embedded::kAssetCount},
      .script_hashes = {std::string(embedded::kScriptHashes[0]),
                        std::string(embedded::kScriptHashes[1])},
  };
}

LocalPageResponse serve_local_page(const AppContext& context, std::string_view request_path) {
  // Example: "/offline?retry=x" becomes "offline", which is tried as "/offline", "/offline.html"
  // and "/offline/index.html".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";

  const EmbeddedAssets& pages = context.pages;
  const EmbeddedAsset* asset = nullptr;
  // Any unknown name ends at "/index.html", so a missing page gets the index with status 200.
  for (const std::string& key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                 std::string("/index.html")}) {
    if ((asset = pages.find(key)) != nullptr) break;
  }
  if (asset == nullptr) {
    // Only a table without /index.html gets here; the compiled one always has it.
    return {.status = 404,
            .content_type = "text/plain; charset=utf-8",
            .body = {},
            .content_security_policy = std::nullopt};
  }

  LocalPageResponse response{.status = 200,
                             .content_type = std::string(content_type(asset->key)),
                             .body = std::string(asset->bytes),
                             .content_security_policy = std::nullopt};
  if (!asset->key.ends_with(".html")) return response;

  // Without page_server_completes_policy, the configured policy is sent unchanged, even when
  // empty.
  std::string policy = context.config.security.content_security_policy;
  if (context.config.security.page_server_completes_policy) {
    auto script_nonces = replace_markers(response.body, kScriptNonceMarker);
    auto style_nonces = replace_markers(response.body, kStyleNonceMarker);
    if (!script_nonces || !style_nonces) {
      // No randomness for the nonces: a page under a guessable nonce is worse than no page.
      return {.status = 500,
              .content_type = "text/plain; charset=utf-8",
              .body = {},
              .content_security_policy = "default-src 'none'"};
    }
    std::vector<std::string> script_sources;
    for (const std::string& nonce : *script_nonces) script_sources.push_back("'nonce-" + nonce + "'");
    // The embedded script hashes always join script-src next to any nonces.
    script_sources.insert(script_sources.end(), pages.script_hashes.begin(),
                          pages.script_hashes.end());
    std::vector<std::string> style_sources;
    for (const std::string& nonce : *style_nonces) style_sources.push_back("'nonce-" + nonce + "'");
    add_sources(policy, "script-src", script_sources);
    add_sources(policy, "style-src", style_sources);
  }
  response.content_security_policy = std::move(policy);
  return response;
}

}  // namespace orv::app
