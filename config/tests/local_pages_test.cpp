/*
 * Checks serve_local_page: which page each path reaches, the content type, the
 * Content-Security-Policy that HTML answers carry with both script hashes, and the fresh nonces
 * put in place of the style and script markers. with_markers undoes the nonce substitution, so a
 * served body can be compared byte for byte with its stored asset. Each test gets a new context
 * from the fixture; one test swaps in its own page table.
 */
#include "orv/app/local_pages.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "orv/app/context.h"

namespace orv::app {
namespace {

// Formats a CSP hash source: the 32-byte SHA-256 digest becomes 44 Base64 characters plus the
// terminating NUL that EVP_EncodeBlock writes, well within the 64-byte buffer.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64];
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// The nonces a completed policy gives one directive.
std::vector<std::string> nonces_in(const std::string& policy, const std::string& directive) {
  // Takes the first occurrence of the directive and its sources up to the next ";"; only nonces
  // made of digits are collected.
  const std::regex pattern(directive + " ([^;]*)");
  std::smatch match;
  if (!std::regex_search(policy, match, pattern)) return {};
  std::vector<std::string> nonces;
  const std::string sources = match[1];
  const std::regex nonce("'nonce-([0-9]+)'");
  for (auto it = std::sregex_iterator(sources.begin(), sources.end(), nonce);
       it != std::sregex_iterator(); ++it) {
    nonces.push_back((*it)[1]);
  }
  return nonces;
}

// The page as it is stored, with the served nonces put back in place of the markers.
std::string with_markers(std::string body, const std::vector<std::string>& nonces) {
  for (const std::string& nonce : nonces) {
    const auto at = body.find("nonce=\"" + nonce + "\"");
    // Offset 7 skips `nonce="`; only the first occurrence of each nonce is restored, and always to
    // the style marker.
    if (at != std::string::npos) body.replace(at + 7, nonce.size(), kStyleNonceMarker);
  }
  return body;
}

// Each test gets its own context, so swapping the page table in one test doesn't reach the others.
class LocalPages : public ::testing::Test {
 protected:
  AppContext context_ = generate_context(embedded_assets());
};

TEST_F(LocalPages, PathsFindTheirPage) {
  struct Row {
    std::string path;
    std::string key;
  };
  // Any path without a page falls back to index.html, as do paths with a double slash, "..", other
  // letter case, or a bad escape like "/%". A trailing slash, a missing ".html", a query or a
  // fragment still reaches the page. The path is percent-decoded, so "%6F" reads as "o", but a
  // decoded "?" stays part of the path and so falls back.
  const std::vector<Row> rows = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/nowhere", "/index.html"},
      {"/nowhere/", "/index.html"},
      {"/offline", "/offline.html"},
      {"/offline/", "/offline.html"},
      {"/offline.html", "/offline.html"},
      {"/offline.html/", "/offline.html"},
      {"/offline.html?retry=https%3A%2F%2Fapp.orvanta.com%2F", "/offline.html"},
      {"/offline.html#top", "/offline.html"},
      {"/%6Fffline.html", "/offline.html"},
      {"/offline.html%3Fx", "/index.html"},
      {"//offline.html", "/index.html"},
      {"/../offline.html", "/index.html"},
      {"/OFFLINE.html", "/index.html"},
      {"/%", "/index.html"},
      {"/voice", "/voice.html"},
      {"/voice.js", "/voice.js"},
      {"/voice.css", "/voice.css"},
      {"/offline.js", "/offline.js"},
      {"/mark.png", "/mark.png"},
  };
  for (const Row& row : rows) {
    const LocalPageResponse page = serve_local_page(context_, row.path);
    const EmbeddedAsset* asset = context_.pages.find(row.key);
    ASSERT_NE(asset, nullptr);
    // A fallback is still a 200 answer, not a 404.
    EXPECT_EQ(page.status, 200) << row.path;
    const std::vector<std::string> nonces =
        page.content_security_policy ? nonces_in(*page.content_security_policy, "style-src")
                                     : std::vector<std::string>{};
    EXPECT_EQ(with_markers(page.body, nonces), asset->bytes) << row.path << " should be " << row.key;
  }
}

TEST_F(LocalPages, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/", "text/html; charset=utf-8"},
      {"/offline.js", "text/javascript; charset=utf-8"},
      {"/voice.css", "text/css; charset=utf-8"},
      {"/mark.png", "image/png"},
  };
  for (const auto& [path, type] : rows) {
    EXPECT_EQ(serve_local_page(context_, path).content_type, type) << path;
  }
}

TEST_F(LocalPages, PagesCarryThePolicyWithBothScriptHashesOfTheServedScripts) {
  const std::string hashes = sha256_source(serve_local_page(context_, "/offline.js").body) + " " +
                             sha256_source(serve_local_page(context_, "/voice.js").body);
  // Both hashes appear on every HTML answer, the fallback included; only voice.html gets no style
  // nonce, since its page has no marker.
  for (const std::string path : {"/", "/offline.html", "/voice.html", "/nowhere"}) {
    const LocalPageResponse page = serve_local_page(context_, path);
    ASSERT_TRUE(page.content_security_policy) << path;
    const auto nonces = nonces_in(*page.content_security_policy, "style-src");
    const std::string style = path == "/voice.html" ? "" : " 'nonce-" + nonces.at(0) + "'";
    EXPECT_EQ(*page.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'" + style +
                  "; script-src 'self' 'unsafe-inline' " + hashes +
                  "; img-src 'self' data:; connect-src ipc: http://ipc.localhost")
        << path;
    // No marker may survive into a served body.
    EXPECT_EQ(page.body.find(kStyleNonceMarker), std::string::npos) << path;
  }
  // Scripts, styles and images carry no policy.
  for (const std::string path : {"/offline.js", "/voice.js", "/voice.css", "/mark.png"}) {
    EXPECT_FALSE(serve_local_page(context_, path).content_security_policy) << path;
  }
}

TEST_F(LocalPages, StyleNonceMatchesThePageAndChangesPerAnswer) {
  for (const std::string path : {"/index.html", "/offline.html"}) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      const LocalPageResponse page = serve_local_page(context_, path);
      const auto nonces = nonces_in(*page.content_security_policy, "style-src");
      ASSERT_EQ(nonces.size(), 1u) << path;
      EXPECT_NE(page.body.find("<style nonce=\"" + nonces[0] + "\">"), std::string::npos) << path;
      EXPECT_LE(nonces[0].size(), 20u);  // a 64-bit number in decimal
      seen.insert(nonces[0]);
    }
    // Twenty answers give twenty different nonces, so a nonce is never reused across answers.
    EXPECT_EQ(seen.size(), 20u) << path;
  }
  const LocalPageResponse voice = serve_local_page(context_, "/voice.html");
  EXPECT_TRUE(nonces_in(*voice.content_security_policy, "style-src").empty());
  EXPECT_EQ(voice.body.find("nonce="), std::string::npos);
}

TEST_F(LocalPages, EveryMarkerGetsItsOwnNonce) {
  // Static, so the bytes outlive the context that now points at them.
  static const EmbeddedAsset kTable[] = {
      {"/index.html",
       "<style nonce=\"__ORV_STYLE_NONCE__\"></style><style nonce=\"__ORV_STYLE_NONCE__\">"
       "</style><script nonce=\"__ORV_SCRIPT_NONCE__\"></script>"},
  };
  // Only the entries change; the script hashes stay those computed from the real table.
  context_.pages.entries = kTable;
  const LocalPageResponse page = serve_local_page(context_, "/");
  const auto styles = nonces_in(*page.content_security_policy, "style-src");
  const auto scripts = nonces_in(*page.content_security_policy, "script-src");
  ASSERT_EQ(styles.size(), 2u);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(styles[0], styles[1]);
  // Each marker is replaced in order with its own nonce, and a script marker's nonce goes to
  // script-src.
  EXPECT_EQ(page.body, "<style nonce=\"" + styles[0] + "\"></style><style nonce=\"" + styles[1] +
                           "\"></style><script nonce=\"" + scripts[0] + "\"></script>");
  // A script nonce comes before the hashes.
  EXPECT_NE(page.content_security_policy->find("'nonce-" + scripts[0] + "' " +
                                               context_.pages.script_hashes[0]),
            std::string::npos);
}

}  // namespace
}  // namespace orv::app
