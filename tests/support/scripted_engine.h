// An Engine whose answers the test sets, recording every call. Used where the real engines'
// helper programs would add nothing to what a test checks (the relay's own logic).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orv/computer/browser_engine.h"
#include "orv/computer/engine.h"

namespace orv::test {

// Every method takes mu_ to read or change the scripted answers and counters, so a test thread can
// set answers and read what was called while relay threads use the engine; calls(), starts() and
// stops() return snapshots.
class ScriptedEngine final : public orv::computer::Engine {
 public:
  using PerformFn = std::function<std::expected<orv::computer::ToolOutput, std::string>(
      std::string_view tool, const orv::Json& args, std::stop_token cancel)>;

  explicit ScriptedEngine(std::string name = "scripted") : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  // Every start is counted, even a failing one; only a start_result_ holding a value marks the
  // engine running, and a failing one leaves running_ as it was.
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
  using orv::computer::Engine::perform;
  // The call is recorded before the answer is computed, so it shows in calls() even when the
  // scripted function fails or blocks.
  std::expected<orv::computer::ToolOutput, std::string> perform(std::string_view tool, const orv::Json& args,
                                                                const orv::computer::StepOptions& options,
                                                                std::stop_token cancel) override {
    PerformFn fn;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(tool), args, options.expected_focus});
      // perform_ is copied under the lock and run outside it, so a scripted function that waits on
      // cancel or calls back into this engine (calls(), set_perform) doesn't deadlock on mu_.
      fn = perform_;
    }
    if (fn) return fn(tool, args, cancel);
    // Without a scripted function every tool succeeds.
    return orv::computer::text_output("done");
  }
  void stop() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++stops_;
      running_ = false;
      // The hook is copied under the lock and run after it is released, which lets a hook call
      // stops() or is_running() without deadlocking.
      hook = on_stop_;
    }
    if (hook) hook();
  }

  void set_start_result(std::expected<std::string, std::string> r) {
    std::lock_guard lock(mu_);
    start_result_ = std::move(r);
  }
  void set_perform(PerformFn fn) {
    std::lock_guard lock(mu_);
    perform_ = std::move(fn);
  }
  // Called on every stop, on the stopping thread, with no lock held.
  void set_on_stop(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_stop_ = std::move(hook);
  }
  // Puts the engine in or out of the running state without a start or stop, leaving both counters
  // unchanged.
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
    std::optional<std::string> expected_focus;  // the option the relay passed
  };
  // Returned by value, so the test holds a copy that later calls can't change under it.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  std::mutex mu_;
  // A start succeeds with this text until set_start_result changes it.
  std::expected<std::string, std::string> start_result_ = std::string("1.0.0");
  bool running_ = false;
  int starts_ = 0;
  int stops_ = 0;
  PerformFn perform_;
  std::function<void()> on_stop_;
  std::vector<Call> calls_;
};

// A browser engine whose answers the test sets; records the steps it is asked to run.
class StandInBrowser : public orv::computer::BrowserEngine {
 public:
  using Started = orv::computer::StartedBrowser;
  // Each public field is the answer its matching override gives; a test sets them before handing
  // the engine over, and the overrides read them without mu_.
  std::optional<std::filesystem::path> helper;
  std::optional<std::filesystem::path> executable;
  orv::computer::BrowserMode browser_mode = orv::computer::BrowserMode::LaunchOwn;

  std::optional<std::string> command_error;
  // start_browser hands this back on every call, whatever the stop token.
  std::expected<Started, std::string> started = Started{9222, "b-1"};
  // Identity reads answer these in turn (the last one repeats).
  std::vector<std::expected<orv::Json, std::string>> identities{orv::Json{{"url", "https://shop.example/cart"}}};
  std::function<std::expected<orv::Json, std::string>(const std::vector<std::string>&)> devtools;
  // Unset, steps answer "page done"; set, it gets the step's arguments and the target, which is
  // null when none was resolved.
  std::function<orv::computer::ToolOutput(const orv::Json&, const orv::computer::ResolvedBrowserTarget*)> step;

  struct StepCall {
    orv::Json args;
    bool had_target;
  };
  std::vector<StepCall> step_calls() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<std::vector<std::string>> devtools_calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::optional<std::filesystem::path> helper_path() const override { return helper; }
  std::optional<std::filesystem::path> browser_executable() const override { return executable; }
  orv::computer::BrowserMode mode() const override { return browser_mode; }

  // Any page arguments give the same one-word command unless command_error is set, which turns
  // every build into that failure.
  std::expected<std::vector<std::string>, std::string> build_browser_page_command(const orv::Json&) const override {
    if (command_error) return std::unexpected(*command_error);
    return std::vector<std::string>{"snapshot"};
  }
  std::expected<Started, std::string> start_browser(std::stop_token) override { return started; }
  std::expected<orv::Json, std::string> page_identity(const Started&, std::stop_token) override {
    std::lock_guard lock(mu_);
    // identity_reads_ keeps counting past the end and min pins the index to the last answer: with
    // three answers, the fourth and every later read get the third.
    std::size_t i = std::min(identity_reads_++, identities.size() - 1);
    return identities[i];
  }
  std::expected<orv::Json, std::string> devtools_call(const Started&, const std::vector<std::string>& args,
                                                      std::stop_token) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(args);
    }
    // The call is recorded first; with no devtools function set, every call fails with "no page".
    if (devtools) return devtools(args);
    return std::unexpected(std::string("no page"));
  }
  // Exact name match; none or several is a message.
  std::expected<std::string, std::string> find_element_by_name(const orv::Json& refs, std::string_view name,
                                                               bool) const override {
    // Only object entries whose "name" equals the whole name count, and their keys in refs are
    // returned. E.g. {"e1":{"name":"Email"},"e2":{"name":"Email"}} gives the several-match
    // message, and a ref named "Email address" is no hit for "Email".
    std::vector<std::string> hits;
    for (auto it = refs.begin(); it != refs.end(); ++it)
      if (it->is_object() && it->value("name", "") == name) hits.push_back(it.key());
    if (hits.size() == 1) return hits[0];
    return std::unexpected(std::string(hits.empty() ? "No control on the page is called that." : "Several controls match that name."));
  }
  orv::computer::ToolOutput browser_input_step(const orv::Json& args, const orv::computer::ResolvedBrowserTarget* target,
                                               std::stop_token) override {
    {
      std::lock_guard lock(mu_);
      steps_.push_back({args, target != nullptr});
    }
    if (step) return step(args, target);
    return orv::computer::text_output("page done");
  }
  // Nothing to end: start_browser only hands back a value and starts no process.
  void stop() override {}

 private:
  std::mutex mu_;
  std::size_t identity_reads_ = 0;
  std::vector<StepCall> steps_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace orv::test
