// Runs build/relay-harness as a child process: instructions go to its standard input, its
// JSON event lines are read from its standard output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_lines.h"
#include "orv/json.h"
#include "orv/process.h"

namespace orv::test {

class HarnessProcess {
 public:
  explicit HarnessProcess(std::vector<std::pair<std::string, std::string>> env);
  ~HarnessProcess();

  void send(const std::string& line);
  void close_input();
  // Waits for an event line satisfying pred (events already read count too).
  std::optional<orv::Json> wait_event(const std::function<bool(const orv::Json&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<orv::Json> events();
  // Waits for the process to exit; its wait status, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  orv::Child& child() { return *child_; }

 private:
  std::unique_ptr<orv::Child> child_;
  JsonLineReader events_;
};

}  // namespace orv::test
