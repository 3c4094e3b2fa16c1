// Collects log records while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "orv/log.h"

namespace orv::test {

// The sink runs on whichever thread logs, hence the mutex; records() hands out a copy.
class LogCapture {
 public:
  LogCapture() {
    id_ = add_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  // Removes the sink so that its captured this is not called after destruction.
  ~LogCapture() { remove_log_sink(id_); }
  std::vector<LogRecord> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Lines whose text starts with prefix.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.text.rfind(prefix, 0) == 0) out.push_back(r.text);
    return out;
  }

 private:
  int id_;
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace orv::test
