// An Engine whose answers the test sets, recording every call. Used where the real engines'
// helper programs would add nothing to what a test checks (the relay's own logic).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orv/computer/browser_engine.h"
#include "orv/computer/engine.h"

namespace orv::test {

class ScriptedEngine final : public orv::computer::Engine {
 public:
  using PerformFn = std::function<std::expected<orv::computer::ToolOutput, std::string>(
      std::string_view tool, const orv::Json& args, std::stop_token cancel)>;

  explicit ScriptedEngine(std::string name = "scripted") : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  std::expected<std::string, std::string> start(std::stop_token) override {
    std::lock_guard lock(mu_);
    ++starts_;
    if (start_result_) running_ = true;
    return start_result_;
  }
  bool is_running() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::expected<orv::computer::ToolOutput, std::string> perform(std::string_view tool, const orv::Json& args,
                                                                std::stop_token cancel) override {
    PerformFn fn;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(tool), args});
      fn = perform_;
    }
    if (fn) return fn(tool, args, cancel);
    return orv::computer::text_output("done");
  }
  void stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    running_ = false;
  }

  void set_start_result(std::expected<std::string, std::string> r) {
    std::lock_guard lock(mu_);
    start_result_ = std::move(r);
  }
  void set_perform(PerformFn fn) {
    std::lock_guard lock(mu_);
    perform_ = std::move(fn);
  }
  void set_running(bool r) {
    std::lock_guard lock(mu_);
    running_ = r;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  struct Call {
    std::string tool;
    orv::Json args;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::expected<std::string, std::string> start_result_ = std::string("1.0.0");
  bool running_ = false;
  int starts_ = 0;
  int stops_ = 0;
  PerformFn perform_;
  std::vector<Call> calls_;
};

// A browser engine that only reports facts.
class StandInBrowser : public orv::computer::BrowserEngine {
 public:
  std::optional<std::filesystem::path> helper;
  std::optional<std::filesystem::path> executable;
  orv::computer::BrowserMode browser_mode = orv::computer::BrowserMode::LaunchOwn;

  std::optional<std::filesystem::path> helper_path() const override { return helper; }
  std::optional<std::filesystem::path> browser_executable() const override { return executable; }
  orv::computer::BrowserMode mode() const override { return browser_mode; }
};

}  // namespace orv::test
