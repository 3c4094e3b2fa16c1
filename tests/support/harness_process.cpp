#include "harness_process.h"

#include <unistd.h>

#include <stdexcept>

#include "test_paths.h"

namespace orv::test {
namespace {

std::unique_ptr<orv::Child> start_harness(std::vector<std::pair<std::string, std::string>> env) {
  orv::ProcessOptions o;
  o.program = harness_path();
  o.env_set = std::move(env);
  o.env_unset_prefixes = {"HARNESS_", "AGENT_", "CUA_", "ORVANTA_"};
  o.stdin_pipe = true;
  o.stderr_mode = orv::StdioMode::Null;
  auto c = orv::Child::spawn(o);
  if (!c) throw std::runtime_error("cannot start the relay harness: " + c.error());
  return std::move(*c);
}

}  // namespace

HarnessProcess::HarnessProcess(std::vector<std::pair<std::string, std::string>> env)
    : child_(start_harness(std::move(env))), events_(*child_) {}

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

std::optional<orv::Json> HarnessProcess::wait_event(const std::function<bool(const orv::Json&)>& pred,
                                                    std::chrono::milliseconds timeout) {
  return events_.wait(pred, timeout);
}

std::vector<orv::Json> HarnessProcess::events() { return events_.lines(); }

std::optional<int> HarnessProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto st = child_->try_wait()) return *st;
    events_.read_available(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace orv::test
