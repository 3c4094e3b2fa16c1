// A fake of the service's computer API on 127.0.0.1 (an ephemeral port) that records every
// request and answers each path from a script: queued answers first, then the path's default.
// Defaults: /api/computer/token issues a valid device token expiring in 10 minutes,
// /api/computer/poll answers {}, /api/computer/check {"stop":false}, /api/computer/result 200.
// Built with test certificates it speaks HTTPS instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "test_tls.h"

namespace orv::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;
  // When the handler gave its answer (after any hold), just before it is written; unset until then.
  std::chrono::steady_clock::time_point answered;
  std::uint64_t sequence = 0;  // the order of arrival over the service's life
  int remote_port = 0;  // the client's end of the connection
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Held before answering (a poll held open); ends early when the service stops.
  std::chrono::milliseconds hold{0};
  // Called on arrival, before the hold (e.g. to advance a fake clock).
  std::function<void(const RecordedRequest&)> on_arrival;
  std::map<std::string, std::string> headers;
  // Announces the whole body's length but sends only this many bytes of it, then drops the
  // connection (a download cut short).
  std::optional<std::size_t> cut_after;
  // Sends body over and over, chunked with no length announced, until this many bytes have
  // gone (a huge answer); kEndless: until the client hangs up.
  std::optional<std::uint64_t> repeat_to;
  static constexpr std::uint64_t kEndless = ~std::uint64_t{0};
};

// An answer with a status and a body (and optionally a hold).
ScriptedAnswer reply(int status, std::string body, std::chrono::milliseconds hold = std::chrono::milliseconds(0));

// The name of the fake service's threads.
inline constexpr const char* kFakeServiceThreadName = "fake-service";

class FakeService {
 public:
  FakeService();
  // Over HTTPS with the server certificate and key of tls.
  explicit FakeService(const TestTls& tls);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>, or https://
  int port() const { return port_; }

  void queue(const std::string& path, ScriptedAnswer answer);
  void set_default(const std::string& path, ScriptedAnswer answer);
  // Serves a raw file body at a path for GET (downloads).
  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  std::size_t count(const std::string& path) const;
  // Waits until at least n requests to path have arrived.
  bool wait_for(const std::string& path, std::size_t n, std::chrono::milliseconds timeout = kPatientWait) const;
  void clear_requests();

  // How many requests one kept connection carries before the service closes it (5 unless set);
  // set before the first request.
  void set_requests_per_connection(std::size_t n);

  // Stops listening: connections to the port are refused, held answers end, open connections
  // close. come_back listens on the same port again, with the same script and record.
  void go_down();
  void come_back();

  static std::string device_token(char fill = 'a');
  static std::string token_answer(const std::string& token, std::int64_t expires_at_ms,
                                  const std::optional<std::string>& protocol = std::string("2026-12-01.1"));

  struct Impl;

 private:
  void start();
  // Listens on the port (0: a free one, which becomes port_).
  void listen(int port);
  void stop_listening();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace orv::test
