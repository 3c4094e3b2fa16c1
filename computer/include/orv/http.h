// HTTP(S) through libcurl.
//
// One time-out bounds the whole exchange (connect to last body byte); redirects are not
// followed unless a request asks for a few to https; "Expect:" is sent empty; a header value
// holding a control byte is refused before anything is sent. A body can be held to a size. A
// stop token ends a request at once (the curl multi loop is woken from a std::stop_callback)
// with the error "aborted"; a request whose time-out ran out ends with kRequestTimedOutText.
// Error texts never contain the URL.
//
// Thread-safety: one HttpClient is shared by many threads; each request runs on the caller's
// thread with its own easy handle. Connections, DNS and TLS sessions are shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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
  // A body longer than this, announced or received, ends the transfer with the error
  // "the answer is larger than <n> bytes"; nothing beyond it is read.
  std::optional<std::uint64_t> max_body_bytes;
  // The caller has no use for the body: it is not kept, and one longer than max_body_bytes
  // ends the transfer without an error, the answer's status standing.
  bool body_unused = false;
  // Only https: a URL of another scheme fails before anything is sent.
  bool https_only = false;
  // Redirects followed, at most this many and each only to an https URL; more, or one to
  // another scheme, fails the transfer. 0 (the rule): a redirect is an answer like any other.
  int https_redirects = 0;
};

// How a client reaches servers. The defaults are the system's: its certificate store, and the
// addresses host names resolve to. Tests that serve a real host name from 127.0.0.1 with a
// certificate of their own set both; no check is relaxed (the certificate must still be valid
// for the name in the URL).
struct HttpClientOptions {
  // PEM certificate authorities trusted instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
  // "HOST:PORT:ADDRESS:PORT" entries: a connection to HOST:PORT is made to ADDRESS:PORT.
  std::vector<std::string> connect_to;
};

struct HttpDownload {
  long status = 0;
  std::uint64_t bytes = 0;  // written to the file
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
// The request's time-out ran out before the exchange ended (no connection, no answer, or an
// answer still coming).
inline constexpr std::string_view kRequestTimedOutText = "Timeout was reached";

class HttpClient {
 public:
  // keep_connections: finished requests leave their connection open for the next request to
  // the same server. Requests still run side by side: each takes an idle connection set of its
  // own (a curl multi handle) and gives it back when done, so a long-held request never delays
  // another.
  explicit HttpClient(bool keep_connections = false);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  explicit HttpClient(HttpClientOptions options, bool keep_connections = false);

  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request, std::stop_token stop);
  // Streams the body into sink; gives the status. Bodies of statuses the check refuses are not read.
  [[nodiscard]] std::expected<long, std::string> stream(const HttpRequest& request, const HttpStatusCheck& check,
                                                        const HttpChunkSink& sink, std::stop_token stop);
  // Streams the body of an answer the check accepts into the open file descriptor, from its
  // current offset. A failed write ends the transfer with "writing the download failed: " and
  // the system's text (a full disk among them).
  [[nodiscard]] std::expected<HttpDownload, std::string> download(const HttpRequest& request,
                                                                  const HttpStatusCheck& check, int fd,
                                                                  std::stop_token stop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when a header value holds a byte below 32 other than tab, or 127.
[[nodiscard]] bool header_value_invalid(std::string_view value);

}  // namespace orv
