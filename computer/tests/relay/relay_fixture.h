// A relay started against the fake service, with a fake host, a scripted engine and a
// clock that moves only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "command/relay_state.h"
#include "command/step.h"
#include "fake_clock.h"
#include "fake_host.h"
#include "fake_service.h"
#include "log_capture.h"
#include "orv/computer/relay.h"
#include "scripted_engine.h"

namespace orv::computer::testing {

inline Json body_of(const test::RecordedRequest& r) { return Json::parse(r.body); }

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_stdout(false);
    host->set_cookies("session=abc");
  }
  void TearDown() override {
    if (handle) handle->shutdown_relay();
  }

  RelayConfig config() {
    return RelayConfig{service.url(), "device-1", "Test Mac", "1.2.3", true, Platform::Darwin};
  }
  void start(RelayConfig cfg, RelayOptions options = {}) {
    options.clock = clock;
    options.step_grace = step_grace;
    handle = start_relay(std::move(cfg), host, engine, std::move(options));
    started_ = true;
  }
  void start() {
    start(config());
  }
  RelayShared& shared() { return RelayTestAccess::relay(*handle); }

  // A command due in ten minutes, with the given tool and args; extra members are merged in.
  Json command(const std::string& tool, Json args = Json::object(), Json extra = Json::object()) {
    Json c = {{"id", "command-" + std::to_string(++command_count)},
              {"tool", tool},
              {"args", std::move(args)},
              {"deadlineAt", unix_millis(clock->wall_now()) + 600000}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
    return c;
  }
  // The next poll answers with this command (and the given flags).
  void send(const Json& cmd, Json answer = Json::object()) {
    answer["command"] = cmd;
    service.queue("/api/computer/poll", test::reply(200, answer.dump()));
  }
  // The n-th posted result (1-based), waiting for it. The wait is long: a step that shapes
  // megabytes of output takes many seconds under a sanitizer on a loaded machine, and no test
  // waits here for a result that should not come.
  Json result(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    if (!service.wait_for("/api/computer/result", n, timeout)) return Json();
    return body_of(service.requests("/api/computer/result")[n - 1]);
  }
  // Sends the command and gives its posted result.
  Json run(const Json& cmd, Json answer = Json::object()) {
    std::size_t before = service.count("/api/computer/result");
    send(cmd, std::move(answer));
    if (!started_) {
      start();
    } else {
      handle->wake_relay();
    }
    return result(before + 1);
  }
  // Runs a change that restarts the relay session, then waits until a session begun after it
  // has polled and is waiting. A poll sent before the change is abandoned by it, and must not
  // be the one that takes the next command (the service would count it as delivered).
  void settle_after(const std::function<void()>& change) {
    std::size_t polls = service.count("/api/computer/poll");
    change();
    ASSERT_TRUE(test::eventually([&] { return service.count("/api/computer/poll") > polls && clock->sleeping(); }));
  }
  void start_once() {
    if (!started_) start();
  }
  int command_count = 0;
  // How long a stopped step may take to end on its own (real time).
  std::chrono::milliseconds step_grace{200};

  test::FakeService service;
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<test::ScriptedEngine> engine = std::make_shared<test::ScriptedEngine>();
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  test::LogCapture logs;
  std::unique_ptr<RelayHandle> handle;
  bool started_ = false;
};

}  // namespace orv::computer::testing
