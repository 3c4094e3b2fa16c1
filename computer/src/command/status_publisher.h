// The one status record of computer control and its delivery to the host.
//
// Every change is made under the status lock and a copy is queued with it; copies reach the
// host's status_changed in the order they were made, one at a time, with no relay lock held.
// Whoever publishes delivers the queue (unless another thread already is), and returns once
// its own copy has been delivered, so a caller sees its change reported when it returns. A
// host that publishes again from inside status_changed (through a RelayHandle operation) has
// its copy queued and delivered right after the one under way.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "command/host_gate.h"
#include "orv/computer/status.h"

namespace orv::computer {

class StatusPublisher {
 public:
  StatusPublisher(HostGate& host, ComputerStatus initial) : host_(host), status_(std::move(initial)) {}

  [[nodiscard]] ComputerStatus snapshot() const;
  // Changes the status under its lock, then delivers a copy.
  void publish(const std::function<void(ComputerStatus&)>& change);
  // Like publish, but only when change answers true (it looks and changes under one lock).
  bool publish_if(const std::function<bool(ComputerStatus&)>& change);

 private:
  void deliver_through(std::unique_lock<std::mutex>& lock, std::uint64_t mine);

  HostGate& host_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ComputerStatus status_;
  std::deque<ComputerStatus> queue_;
  std::uint64_t made_ = 0;
  std::uint64_t delivered_ = 0;
  std::optional<std::thread::id> deliverer_;
};

}  // namespace orv::computer
