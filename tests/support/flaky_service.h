// A service on 127.0.0.1 for reachability probes that answers, fails, hangs and comes back, on one
// port for its whole life: it answers every request with scripted raw bytes (an HTTP answer, or
// bytes that are not HTTP), or accepts and never answers, or is down (nothing listens on its port
// until it comes back). It records each request's first line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

class FlakyService {
 public:
  // Starts answering "HTTP/1.1 200 OK" with no body.
  FlakyService();
  ~FlakyService();
  FlakyService(const FlakyService&) = delete;
  FlakyService& operator=(const FlakyService&) = delete;

  [[nodiscard]] std::string url() const;  // http://127.0.0.1:<port>
  // Listening again (if down), answering each request with these bytes and closing.
  void answer(std::string raw);
  // Listening, accepting, reading the request and never answering.
  void hang();
  // Nothing listens on the port: connections are refused.
  void down();

  // The first line of every request read so far ("HEAD /dashboard HTTP/1.1").
  [[nodiscard]] std::vector<std::string> requests() const;
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  enum class Mode { Answer, Hang, Down };
  void listen_locked();
  void serve();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::Answer;
  std::string raw_ = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  bool stopping_ = false;
  std::vector<int> held_;  // connections left hanging
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace orv::test
