// The app URL: the service's web app that the windows show and the relay talks to.
//
// It is the built-in kDefaultAppUrl unless ORVANTA_URL names another deployment. Device tokens,
// cookies and the agent's commands travel to it, so it must be https; plain http is accepted only
// for this computer itself (127.0.0.0/8, ::1, localhost), where a developer runs a local service.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orv/url.h"

namespace orv::app {

inline constexpr std::string_view kDefaultAppUrl = "https://app.orvanta.com/dashboard";
inline constexpr std::string_view kAppUrlVariable = "ORVANTA_URL";

struct AppUrlError {
  enum class Kind { Malformed, Scheme, Insecure };
  Kind kind = Kind::Malformed;
  std::string text;  // as given, before trimming
  // "<text> is not a URL", "<text> must be http or https", "<text> must be https unless it is
  // on this computer".
  [[nodiscard]] std::string to_string() const;
};

// Trims Unicode white space, parses the rest as an absolute URL and checks the scheme and the
// https rule above.
[[nodiscard]] std::expected<Url, AppUrlError> parse_app_url(std::string_view text);
// kDefaultAppUrl parsed (a fatal stop, "default app URL is valid", should the build be wrong).
[[nodiscard]] Url default_app_url();
// ORVANTA_URL when set, valid Unicode, not blank and acceptable; else the default (an
// unacceptable value is logged as "ORVANTA_URL: <error>; using <default>").
[[nodiscard]] Url resolve_app_url();
// The path resolved against the app URL; the app URL itself when that leaves its origin.
[[nodiscard]] Url join_app_url(const Url& app_url, std::string_view path);
// Whether two URLs have the same (non-opaque) origin.
[[nodiscard]] bool same_origin(const Url& a, const Url& b);
// Whether the host is this computer: localhost, 127.0.0.0/8 or ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace orv::app
