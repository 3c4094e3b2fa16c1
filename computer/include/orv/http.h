// HTTP(S) through libcurl.
//
// One time-out bounds the whole exchange (connect to last body byte); redirects are never
// followed; "Expect:" is sent empty; a header value holding a control byte is refused before
// anything is sent. A stop token ends a request at once (the curl multi loop is woken from a
// std::stop_callback) with the error "aborted". Error texts never contain the URL.
//
// Thread-safety: one HttpClient is shared by many threads; each request runs on the caller's
// thread with its own easy handle. Connections, DNS and TLS sessions are shared.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Receives body chunks of a streamed response once its status is known. Returning an error
// text ends the transfer with that error.
using HttpChunkSink = std::function<std::optional<std::string>(std::string_view chunk)>;
// Called once with the status before any chunk; an error text ends the transfer with it.
using HttpStatusCheck = std::function<std::optional<std::string>(long status)>;

inline constexpr std::string_view kRequestAbortedText = "aborted";

class HttpClient {
 public:
  // keep_connections: finished requests leave their connection open for the next request to
  // the same server (a local endpoint asked many times in a row); requests then run one at a
  // time.
  explicit HttpClient(bool keep_connections = false);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request, std::stop_token stop);
  // Streams the body into sink; gives the status. Bodies of statuses the check refuses are not read.
  [[nodiscard]] std::expected<long, std::string> stream(const HttpRequest& request, const HttpStatusCheck& check,
                                                        const HttpChunkSink& sink, std::stop_token stop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when a header value holds a byte below 32 other than tab, or 127.
[[nodiscard]] bool header_value_invalid(std::string_view value);

}  // namespace orv
