// Reads the JSON lines a child writes to its standard output (a test harness's events, a test
// window's reports) as they come; a line that isn't JSON is skipped.
// Thread-safety: one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orv/json.h"
#include "orv/process.h"

namespace orv::test {

class JsonLineReader {
 public:
  explicit JsonLineReader(orv::Child& child) : child_(child) {}

  // The first line (read so far or still to come) that want takes; none at the time-out.
  std::optional<orv::Json> wait(const std::function<bool(const orv::Json&)>& want, std::chrono::milliseconds timeout);
  // Every line read so far, with what has arrived by now.
  std::vector<orv::Json> lines();
  // Drops the lines read so far (wait and lines then begin with what comes next).
  void forget() { lines_.clear(); }
  // Reads what arrives within wait (returning as soon as something does); whether anything did.
  bool read_available(std::chrono::milliseconds wait);

 private:
  orv::Child& child_;
  std::string buffer_;
  std::vector<orv::Json> lines_;
};

}  // namespace orv::test
