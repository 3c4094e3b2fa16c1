/*
 * Parses and checks the app URL. parse_app_url trims the text, parses it and applies the scheme
 * and loopback rules. resolve_app_url falls back to the default on any problem. join_app_url and
 * same_origin keep derived URLs on the app origin.
 */
#include "shell/app_url.h"

#include <cstdlib>

#include "orv/log.h"
#include "orv/text.h"
#include "platform/app.h"
#include "shell/log_targets.h"
#include "orv/unicode_text.h"

namespace orv::app {

std::string AppUrlError::to_string() const {
  switch (kind) {
    case Kind::Malformed: return text + " is not a URL";
    case Kind::Scheme: return text + " must be http or https";
    case Kind::Insecure: return text + " must be https unless it is on this computer";
  }
  return text;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes IPv4 hosts as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::expected<Url, AppUrlError> parse_app_url(std::string_view text) {
  std::string given(text);
  auto url = Url::parse(trim_white_space(text));
  if (!url) return std::unexpected(AppUrlError{AppUrlError::Kind::Malformed, given});
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected(AppUrlError{AppUrlError::Kind::Scheme, given});
  if (url->scheme() == "http" && !is_loopback_host(url->host()))
    return std::unexpected(AppUrlError{AppUrlError::Kind::Insecure, given});
  return *url;
}

Url default_app_url() {
  auto url = parse_app_url(kDefaultAppUrl);
  if (!url) platform::fatal_stop("default app URL is valid");
  return *url;
}

Url resolve_app_url() {
  const char* value = std::getenv(std::string(kAppUrlVariable).c_str());
  if (value == nullptr || !is_valid_utf8(value) || is_blank(value)) return default_app_url();
  auto url = parse_app_url(value);
  if (url) return *url;
  log_error(kLogApp, "{}: {}; using {}", kAppUrlVariable, url.error().to_string(), kDefaultAppUrl);
  return default_app_url();
}

bool same_origin(const Url& a, const Url& b) {
  std::string origin = a.origin();
  // Opaque origins all serialize as "null", so two of them would match as text; this refuses them.
  return origin != "null" && origin == b.origin();
}

Url join_app_url(const Url& app_url, std::string_view path) {
  std::string text(path);
  // A relative path such as "chat" becomes "/chat". Without the slash, origin + text would run the
  // path into the host.
  if (text.empty() || text[0] != '/') text.insert(text.begin(), '/');
  // A reference that starts with two slashes (a backslash counts as one in these schemes) names
  // a host of its own; everything else replaces the path.
  bool names_host = text.size() >= 2 && (text[1] == '/' || text[1] == '\\');
  std::string absolute = names_host ? app_url.scheme() + ":" + text : app_url.origin() + text;
  auto joined = Url::parse(absolute);
  if (!joined || !same_origin(*joined, app_url)) return app_url;
  return *joined;
}

}  // namespace orv::app
