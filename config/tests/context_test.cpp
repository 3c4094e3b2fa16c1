/*
 * Checks the app context that generate_context builds from embedded_assets(): identity, package
 * and security settings, the facility table with the updater's endpoint template and key, the
 * embedded page table against the files under web, the mark image and window icon, the local-page
 * URL test, and semantic-version parsing and precedence. Each test builds its own context, so no
 * state passes between tests. The helpers above the tests read source files, read big-endian words
 * from image bytes and expand the updater endpoint's placeholders.
 */
#include "orv/app/context.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "orv_updater_key.h"

namespace orv::app {
namespace {

// Reads a file under ORV_SOURCE_DIR as raw bytes; a file that can't be opened yields an empty
// string, which then fails the comparison that uses it.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes from `at` as an unsigned big-endian number: the bytes 00 00 00 80 give 128. The
// caller must make sure at + 4 is within the bytes.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that itself contains `from`
  // is never rescanned and the loop can't run forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(Context, IdentityAndPackage) {
  const AppContext context = generate_context(embedded_assets());
  EXPECT_EQ(context.config.product_name, "Orvanta");
  EXPECT_EQ(context.config.version, "0.2.0");
  // Only the pattern of the identifier is pinned, not its first label.
  EXPECT_TRUE(std::regex_match(context.config.identifier, std::regex("[a-z]+\\.orvanta\\.desktop")));
  EXPECT_EQ(context.package.name, "Orvanta");
  EXPECT_EQ(context.package.authors, "Orvanta");
  EXPECT_EQ(context.package.description, "Orvanta for macOS and Windows");
  EXPECT_EQ(context.package.package_name, "orvanta-desktop");
  const SemanticVersion& version = context.package.version;
  EXPECT_EQ(std::tie(version.major, version.minor, version.patch), std::make_tuple(0u, 2u, 0u));
  EXPECT_TRUE(version.pre_release.empty());
  EXPECT_TRUE(version.build.empty());
  EXPECT_EQ(version, *parse_semantic_version("0.2.0"));
  EXPECT_LT(version, *parse_semantic_version("0.2.1"));
  // A pre-release ranks below its release, so 0.2.0-rc.1 sorts before 0.2.0.
  EXPECT_GT(version, *parse_semantic_version("0.2.0-rc.1"));

  const SecurityConfig& security = context.config.security;
  EXPECT_EQ(security.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost");
  EXPECT_TRUE(security.page_server_completes_policy);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.disk_files_served);
  EXPECT_FALSE(security.ipc_isolation);
  EXPECT_TRUE(context.config.global_api);
}

TEST(Context, FacilitiesAreExactlyDeepLinkAndUpdater) {
  const AppContext context = generate_context(embedded_assets());
  const auto& facilities = context.config.facilities;
  ASSERT_EQ(facilities.size(), 2u);
  EXPECT_EQ(facilities.begin().key(), "deep-link");
  // The compact dump opens with "{", so a match at offset 1 proves deep-link is the first member
  // of the ordered object and holds exactly this value.
  EXPECT_EQ(facilities.dump(-1).find("\"deep-link\":{\"desktop\":{\"schemes\":[\"orvanta\"]}}"), 1u);

  const nlohmann::ordered_json* updater = context.config.facility("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->size(), 3u);
  ASSERT_EQ(updater->at("endpoints").size(), 1u);
  std::string endpoint = updater->at("endpoints")[0].get<std::string>();
  // Expanding the template with sample values checks the placeholder names and their order in the
  // path.
  endpoint = replace_all(endpoint, "{{target}}", "darwin");
  endpoint = replace_all(endpoint, "{{arch}}", "x86_64");
  endpoint = replace_all(endpoint, "{{current_version}}", context.config.version);
  EXPECT_EQ(endpoint, "https://" + std::string(kServiceHost) + "/desktop/updates/darwin/x86_64/0.2.0");
  EXPECT_EQ(updater->at("requireSignedVersion"), true);
  EXPECT_EQ(updater->at("pubkey"), kUpdaterPublicKey);

  // The empty name must also find nothing.
  for (const char* other : {"dialog", "notification", "single-instance", "window-state", ""}) {
    EXPECT_EQ(context.config.facility(other), nullptr) << other;
  }
}

// The key is a build setting; when one is set it must be the Base64 of a minisign public-key file.
TEST(Context, UpdaterKeyIsAMinisignPublicKeyFileWhenSet) {
  if (kUpdaterPublicKey.empty()) GTEST_SKIP() << "built without ORV_UPDATER_PUBKEY";
  // A minisign key file is 113 bytes (39 for the fixed comment text, 16 hex digits, a newline,
  // "RW", 54 Base64 characters, a newline). Base64 turns 113 bytes into 38 groups of four, 152
  // characters, with one "=" because 113 leaves a remainder of 2.
  EXPECT_EQ(kUpdaterPublicKey.size(), 152u);
  std::vector<unsigned char> decoded(kUpdaterPublicKey.size());
  const int size = EVP_DecodeBlock(decoded.data(),
                                   reinterpret_cast<const unsigned char*>(kUpdaterPublicKey.data()),
                                   static_cast<int>(kUpdaterPublicKey.size()));
  // EVP_DecodeBlock returns -1 on bad input and otherwise 3 bytes per group, 114 here, counting
  // the zero byte that the padding stands for.
  ASSERT_GT(size, 0);
  const std::string file(decoded.begin(), decoded.begin() + size - 1);  // one "=" of padding
  EXPECT_TRUE(std::regex_match(
      file, std::regex("untrusted comment: minisign public key [0-9A-F]{16}\nRW[A-Za-z0-9+/]{54}\n")))
      << file;
}

TEST(Context, TableHoldsTheSevenFilesOfWeb) {
  const EmbeddedAssets pages = embedded_assets();
  std::vector<std::string> keys;
  for (const EmbeddedAsset& asset : pages.entries) {
    keys.emplace_back(asset.key);
    // Table keys begin with "/", so "web" + key is the source path, e.g. web/mark.png.
    EXPECT_EQ(asset.bytes, read_source_file("web" + std::string(asset.key))) << asset.key;
  }
  // The table's order is checked as well as its contents.
  EXPECT_EQ(keys, (std::vector<std::string>{"/mark.png", "/offline.js", "/voice.css",
                                            "/index.html", "/voice.js", "/voice.html",
                                            "/offline.html"}));
  EXPECT_EQ(pages.script_hashes.size(), 2u);
}

TEST(Context, MarkAndWindowIcon) {
  // The pointer returned by find is dereferenced without a check; the table test above makes sure
  // the key is present.
  const std::string_view png = embedded_assets().find("/mark.png")->bytes;
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 128u);  // width
  EXPECT_EQ(big_endian(png, 20), 128u);  // height
  EXPECT_EQ(png[24], 8);                  // bits per channel
  EXPECT_EQ(png[25], 6);                  // RGBA
  EXPECT_EQ(png[28], 0);                  // not interlaced

  const AppContext context = generate_context(embedded_assets());
  const auto icon = context.default_window_icon.rgba;
  // 32 × 32 pixels × 4 RGBA bytes = 4096, so the alpha of pixel (x, y) is at (y·32 + x)·4 + 3.
  ASSERT_EQ(icon.size(), 4096u);
  const auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);    // outside the rounded corner
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 0), 255);
}

// The scheme matches without regard to case, but the host must be exactly "local", with no port
// and no user part; anything else, including a plain http URL, isn't a local page.
TEST(Context, LocalPageUrls) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"orv-app://local/offline.html?retry=https%3A%2F%2Fapp.orvanta.com%2F", true},
      {"orv-app://local/voice.html", true},
      {"orv-app://local", true},
      {"ORV-APP://local/index.html", true},
      {"orv-app://local:8080/offline.html", false},
      {"orv-app://user@local/offline.html", false},
      {"orv-app://local.evil/offline.html", false},
      {"orv-app://other/offline.html", false},
      {"orv-app:offline.html", false},
      {"http://local/offline.html", false},
      {"https://app.orvanta.com/", false},
      {"", false},
  };
  for (const auto& [url, local] : rows) EXPECT_EQ(is_local_page_url(url), local) << url;
  // The base joined with a file name must count as local.
  EXPECT_TRUE(is_local_page_url(std::string(kLocalPageBase) + "offline.html"));
}

TEST(Context, SemanticVersions) {
  // Refused: leading zeros, too few or too many parts, empty pre-release or build, a numeric
  // pre-release with a leading zero, empty identifiers, a "v" prefix, blanks, a minus sign, 2^64
  // (one past the largest 64-bit number), and characters outside letters, digits and hyphens.
  for (const char* text : {"01.0.0", "1.0", "1.0.0.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                           "1.0.0-a..b", "v1.0.0", " 1.0.0", "1.0.0 ", "1.-1.0",
                           "18446744073709551616.0.0", "1.0.0-a_b", ""}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
  const auto build = parse_semantic_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->pre_release, "rc.1");
  EXPECT_EQ(build->build, "build.5");
  EXPECT_EQ(*build, *parse_semantic_version("1.2.3-rc.1"));  // build metadata plays no part
  // Precedence, lowest first.
  const std::vector<std::string> ordered = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(*parse_semantic_version(ordered[i]), *parse_semantic_version(ordered[i + 1]))
        << ordered[i] << " < " << ordered[i + 1];
  }
}

}  // namespace
}  // namespace orv::app
