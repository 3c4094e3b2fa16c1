// Every exchange of the relay with the service's computer API: one JSON request to one of
// seven fixed endpoints with one credential, and the streaming of a file link into a file.
// The transport never retries, never interprets status codes and never touches the status.
//
// Thread-safety: send_json and download may run concurrently from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "orv/http.h"
#include "orv/json.h"

namespace orv::computer {

enum class Endpoint { Token, CloudToken, Poll, Result, Check, Vault, VoiceAttest };
[[nodiscard]] std::string_view endpoint_path(Endpoint endpoint);

enum class AuthKind { Cookie, Session, Device, Cloud };

struct RelayAuth {
  RelayAuth(AuthKind k, std::string v) : kind(k), value(std::move(v)) {}
  AuthKind kind;
  std::string value;
};

// A body already written as compact JSON text (object keys in byte order), sent as it stands:
// a large result is written once, measured against its limit and posted without another pass.
struct CompactJson {
  std::string text;
};
using RelayBody = std::variant<Json, CompactJson>;

struct RelayRequest {
  RelayAuth auth;
  std::chrono::milliseconds timeout;
  RelayBody body;
  std::optional<std::stop_token> cancel;  // absent: nobody cancels it
  Endpoint endpoint;
  // Only the status is used (a result post): the answer's body is not read past the limit
  // and the status stands whatever its size.
  bool answer_unused = false;
};

// The largest answer body read from the service. A larger answer whose body is used fails the
// exchange with "the answer is larger than 16777216 bytes".
inline constexpr std::uint64_t kMaxServiceAnswerBytes = 16 * 1024 * 1024;

struct RelayResponse {
  Json body;  // null when the response body is not one whole JSON text, or not read
  std::uint16_t status = 0;
};

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // Statuses other than 2xx are not errors here: the caller reads status.
  virtual std::expected<RelayResponse, std::string> send_json(RelayRequest request) = 0;
  // Streams a file link (GET, no credential, no time-out) into fd, which the call takes over
  // and closes. Gives the bytes written.
  virtual std::expected<std::uint64_t, std::string> download(const std::string& url, int fd,
                                                             std::uint64_t max_bytes, std::stop_token cancel) = 0;
};

class HttpTransport final : public RelayTransport {
 public:
  explicit HttpTransport(std::string base_url);
  std::expected<RelayResponse, std::string> send_json(RelayRequest request) override;
  std::expected<std::uint64_t, std::string> download(const std::string& url, int fd, std::uint64_t max_bytes,
                                                     std::stop_token cancel) override;

 private:
  std::string base_url_;
  // Keeps its connections to the service for the next exchange.
  HttpClient client_{/*keep_connections=*/true};
};

// Joins an absolute path to a base URL (the path replaces the base's path and query).
[[nodiscard]] std::expected<std::string, std::string> join_url_path(const std::string& base, std::string_view path);

}  // namespace orv::computer
