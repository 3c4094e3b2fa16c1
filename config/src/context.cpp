/*
 * Builds the application context at startup. It checks the compiled version against
 * semantic-version syntax and builds the authority from the compiled manifests and local-page
 * capabilities. It also gathers product data, the window icon, the embedded pages and the
 * deep-link and updater facility settings. A bad compiled version or capability throws
 * std::logic_error. The file also supplies the local-page origin test and the pre-release ordering
 * behind SemanticVersion's comparisons.
 */
#include "orv/app/context.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "embedded_data.h"
#include "local_origin.h"
#include "orv_updater_key.h"
#include "orv/url.h"

namespace orv::app {
namespace {

bool is_alphanumeric_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric field: digits without a leading zero (except "0" itself), no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "007" fails and "0" passes. from_chars reports a value past 64 bits as an error, which also
  // fails.
  if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    // Always yields at least one part. An empty text gives one empty part, and "1..2" gives "1",
    // "", "2", so callers can reject empty identifiers.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers
// without leading zeros.
bool valid_identifiers(std::string_view text, bool pre_release) {
  for (const std::string_view part : split(text, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_alphanumeric_or_hyphen)) {
      return false;
    }
    // Build identifiers may start with zero. Numeric pre-release identifiers may not, because they
    // are compared as numbers.
    if (pre_release && is_numeric(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // For an empty a and a non-empty b, true <=> false gives greater.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // a release ranks higher
  const auto left = split(a, '.');
  const auto right = split(b, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool left_numeric = is_numeric(left[i]);
    const bool right_numeric = is_numeric(right[i]);
    if (left_numeric && right_numeric) {
      // Without leading zeros, a longer number is the larger one.
      if (left[i].size() != right[i].size()) return left[i].size() <=> right[i].size();
      if (const auto order = left[i].compare(right[i]); order != 0) return order <=> 0;
    } else if (left_numeric != right_numeric) {
      return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (const auto order = left[i].compare(right[i]); order != 0) {
      return order <=> 0;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher, so "alpha" precedes
  // "alpha.1".
  return left.size() <=> right.size();
}

nlohmann::ordered_json facility_configuration() {
  // In fmt, four braces become two. The endpoint therefore keeps "{{target}}", "{{arch}}" and
  // "{{current_version}}" literally, and only the host is filled in.
  return {
      {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}}},
      {"updater",
       {{"endpoints",
         {fmt::format("https://{}/desktop/updates/{{{{target}}}}/{{{{arch}}}}/"
                      "{{{{current_version}}}}",
                      kServiceHost)}},
        {"pubkey", std::string(kUpdaterPublicKey)},
        {"requireSignedVersion", true}}},
  };
}

}  // namespace

bool is_local_page(const Url& url) {
  return url.scheme() == kLocalPageScheme && url.host() == kLocalPageHost && !url.port() &&
         url.username().empty() && url.password().empty();
}

bool is_local_page_url(std::string_view url) {
  const auto parsed = Url::parse(url);
  return parsed && is_local_page(*parsed);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build is cut off first, then the pre-release at the first "-", so the pre-release may
  // contain hyphens. Example: "1.0.0-rc-1+x" gives build "x", pre-release "rc-1" and core "1.0.0".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (const auto order = std::tie(major, minor, patch) <=>
                         std::tie(other.major, other.minor, other.patch);
      order != 0) {
    return order;
  }
  // The build never takes part, so versions differing only in build compare equal under operator==
  // too.
  return compare_pre_release(pre_release, other.pre_release);
}

bool SemanticVersion::operator==(const SemanticVersion& other) const {
  return (*this <=> other) == 0;
}

const nlohmann::ordered_json* AppConfig::facility(std::string_view name) const {
  // Null when facilities is not an object or lacks the name.
  if (!facilities.is_object()) return nullptr;
  const auto found = facilities.find(std::string(name));
  return found == facilities.end() ? nullptr : &*found;
}

AppContext generate_context(EmbeddedAssets pages) {
  const auto version = parse_semantic_version(kVersion);
  if (!version) throw std::logic_error("the compiled version is not a semantic version");

  Authority authority(compiled_manifests());
  for (const Capability& capability : compiled_capabilities()) {
    if (auto added = authority.add_capability(capability); !added) {
      throw std::logic_error(added.error());
    }
  }

  // The icon bytes span width times height times four, one RGBA quadruple per pixel.
  return AppContext{
      .config = {.product_name = std::string(kProductName),
                 .version = std::string(kVersion),
                 .identifier = std::string(kIdentifier),
                 .security = {},
                 .global_api = true,
                 .private_web_api = true,
                 .facilities = facility_configuration()},
      .package = {.name = std::string(kProductName),
                  .version = *version,
                  .authors = "Orvanta",
                  .description = "Orvanta for macOS and Windows",
                  .package_name = "orvanta-desktop"},
      .default_window_icon = {.rgba = {embedded::kWindowIcon,
                                       WindowIcon::kWidth * WindowIcon::kHeight * 4}},
      .pages = std::move(pages),
      .authority = std::move(authority),
  };
}

}  // namespace orv::app
