// Absolute URLs as a browser reads them (the WHATWG URL rules), for the links the service
// sends: http and https above all (also ws, wss, ftp and a plain reading of file), and the
// scheme of any other absolute URL. No base URL, no relative references.
//
// Only what the relay needs: scheme, host, port, path, query and its form-decoded pairs,
// fragment, the normalised text (href) and the origin. What it accepts it reads exactly as a
// browser would; its test table is produced by a browser engine's URL parser.
// Thread-safety: a Url is a value; parse is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

class Url {
 public:
  [[nodiscard]] static std::optional<Url> parse(std::string_view input);

  // Lower case, without the ":" ("https").
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp or file.
  [[nodiscard]] bool is_special() const;
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when there is none.
  [[nodiscard]] const std::string& host() const { return host_; }
  // The port when it is not the scheme's default one.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // The serialised path ("/a/b", "/" at least for special schemes).
  [[nodiscard]] const std::string& path() const { return path_; }
  // Without the "?" / "#"; absent when the URL has none (present but empty for a bare "?").
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
  // The query read as application/x-www-form-urlencoded: "+" is a space, percent-escapes
  // decoded, invalid UTF-8 replaced; empty pieces skipped.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The normalised text.
  [[nodiscard]] std::string href() const;
  // scheme://host[:port] for http, https, ws, wss and ftp; "null" otherwise.
  [[nodiscard]] std::string origin() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Decodes application/x-www-form-urlencoded text into name/value pairs.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);

}  // namespace orv
