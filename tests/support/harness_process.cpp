#include "harness_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "test_paths.h"

namespace orv::test {

HarnessProcess::HarnessProcess(std::vector<std::pair<std::string, std::string>> env) {
  orv::ProcessOptions o;
  o.program = harness_path();
  o.env_set = std::move(env);
  o.env_unset_prefixes = {"HARNESS_", "AGENT_", "CUA_", "ORVANTA_"};
  o.stdin_pipe = true;
  o.stderr_mode = orv::StdioMode::Null;
  auto c = orv::Child::spawn(o);
  if (!c) throw std::runtime_error("cannot start the relay harness: " + c.error());
  child_ = std::move(*c);
}

HarnessProcess::~HarnessProcess() {
  // A harness still running is shut down as the application quits (end of input), so that the
  // helpers its relay started are stopped by it; SIGKILL would leave them running, orphaned.
  // Only one that does not end in time is killed (by the Child).
  if (child_->reaped()) return;
  close_input();
  (void)wait_exit(std::chrono::seconds(20));
}

void HarnessProcess::send(const std::string& line) {
  std::string data = line + "\n";
  [[maybe_unused]] auto n = ::write(child_->stdin_fd(), data.data(), data.size());
}

void HarnessProcess::close_input() { child_->close_stdin(); }

void HarnessProcess::read_available(std::chrono::milliseconds wait) {
  pollfd p{child_->stdout_fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[65536];
  ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
  if (n <= 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    auto j = orv::parse_json(line);
    if (j) events_.push_back(std::move(*j));
  }
}

std::optional<orv::Json> HarnessProcess::wait_event(const std::function<bool(const orv::Json&)>& pred,
                                                    std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  while (true) {
    for (; seen < events_.size(); ++seen)
      if (pred(events_[seen])) return events_[seen];
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    read_available(std::chrono::milliseconds(20));
  }
}

std::vector<orv::Json> HarnessProcess::events() {
  read_available(std::chrono::milliseconds(0));
  return events_;
}

std::optional<int> HarnessProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto st = child_->try_wait()) return *st;
    read_available(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace orv::test
