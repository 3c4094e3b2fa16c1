/*
 * Sends the relay's JSON requests and its file downloads over HTTP through the client member.
 * send_json resolves the endpoint against the base URL, serializes the body, adds the auth headers
 * for the kind, and parses the answer. download streams a GET answer into a file descriptor the
 * caller supplies, under a size cap, then syncs and closes it.
 */
#include "orv/computer/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orv::computer {

std::string_view endpoint_path(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Token: return "/api/computer/token";
    case Endpoint::CloudToken: return "/api/computer/cloud-token";
    case Endpoint::Poll: return "/api/computer/poll";
    case Endpoint::Result: return "/api/computer/result";
    case Endpoint::Check: return "/api/computer/check";
    case Endpoint::Vault: return "/api/computer/vault";
    case Endpoint::VoiceAttest: return "/api/computer/voice-attest";
  }
  return "/";
}

// curl's URL API resolves the second URL against the first as a relative reference, so an absolute
// endpoint path replaces any path the base carries. The error text comes from the first step that
// failed, and the handle is freed on every path.
std::expected<std::string, std::string> join_url_path(const std::string& base, std::string_view path) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, std::string(path).c_str(), 0);
  std::expected<std::string, std::string> out = std::unexpected(std::string(curl_url_strerror(rc)));
  if (rc == CURLUE_OK) {
    char* text = nullptr;
    rc = curl_url_get(u, CURLUPART_URL, &text, 0);
    if (rc == CURLUE_OK) {
      out = std::string(text);
      curl_free(text);
    } else {
      out = std::unexpected(std::string(curl_url_strerror(rc)));
    }
  }
  curl_url_cleanup(u);
  return out;
}

HttpTransport::HttpTransport(std::string base_url) : base_url_(std::move(base_url)) {}

std::expected<RelayResponse, std::string> HttpTransport::send_json(RelayRequest request) {
  auto url = join_url_path(base_url_, endpoint_path(request.endpoint));
  if (!url) return std::unexpected(url.error());

  HttpRequest http;
  http.method = "POST";
  http.url = std::move(*url);
  // A body that is already serialized is sent as it is; only a Json body is serialized here.
  if (auto* written = std::get_if<CompactJson>(&request.body)) {
    http.body = std::move(written->text);
  } else {
    http.body = to_compact(std::get<Json>(request.body));
  }
  http.timeout = request.timeout;
  http.max_body_bytes = kMaxServiceAnswerBytes;
  http.body_unused = request.answer_unused;
  http.headers.emplace_back("content-type", "application/json");
  // Cookie auth sends the value in the cookie header, while the three token kinds send it as a
  // bearer token.
  switch (request.auth.kind) {
    case AuthKind::Cookie:
      http.headers.emplace_back("cookie", request.auth.value);
      break;
    case AuthKind::Session:
    case AuthKind::Device:
    case AuthKind::Cloud:
      http.headers.emplace_back("authorization", "Bearer " + request.auth.value);
      break;
  }
  // The desktop header goes only with the person's own credentials (cookie or session), not with
  // device or cloud tokens.
  if (request.auth.kind == AuthKind::Cookie || request.auth.kind == AuthKind::Session) {
    http.headers.emplace_back("x-orvanta-desktop", "1");
  }

  // With no cancel token given, a default token is used, and it can never be stopped.
  std::stop_token cancel = request.cancel.value_or(std::stop_token{});
  auto response = client_.send(http, cancel);
  if (!response) return std::unexpected(response.error());
  RelayResponse out;
  out.status = static_cast<std::uint16_t>(response->status);
  // A body that is not one whole JSON text (HTML, empty, trailing garbage) reads as null.
  if (!request.answer_unused) {
    auto parsed = parse_json(response->body);
    out.body = parsed ? std::move(*parsed) : Json(nullptr);
  }
  return out;
}

std::expected<std::uint64_t, std::string> HttpTransport::download(const std::string& url, int fd,
                                                                  std::uint64_t max_bytes, std::stop_token cancel) {
  std::uint64_t total = 0;
  HttpRequest http;
  http.method = "GET";
  http.url = url;
  // Any status outside 200–299 becomes an error such as "file 404".
  HttpStatusCheck check = [](long status) -> std::optional<std::string> {
    if (status < 200 || status > 299) return fmt::format("file {}", status);
    return std::nullopt;
  };
  HttpChunkSink sink = [&](std::string_view chunk) -> std::optional<std::string> {
    // Bytes are counted before writing, so a chunk that would pass max_bytes is refused whole and
    // none of it reaches the file. Chunks written earlier remain.
    total += chunk.size();
    if (total > max_bytes) return std::string("file too large");
    // write may store only part of the chunk or be interrupted by a signal. The loop retries on
    // EINTR and carries on from where the last write stopped.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::string(std::strerror(errno));
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  };
  auto status = client_.stream(http, check, sink, cancel);
  std::expected<std::uint64_t, std::string> out = total;
  if (!status) {
    out = std::unexpected(status.error());
  } else if (::fsync(fd) != 0 && errno != EINVAL) {
    out = std::unexpected(std::string(std::strerror(errno)));
  }
  ::close(fd);
  return out;
}

}  // namespace orv::computer
