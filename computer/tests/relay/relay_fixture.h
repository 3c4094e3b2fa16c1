// A relay started against the fake service, with a fake host, a scripted engine and a
// clock that moves only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_clock.h"
#include "fake_host.h"
#include "fake_service.h"
#include "log_capture.h"
#include "orv/computer/relay.h"
#include "relay_shared.h"
#include "scripted_engine.h"

namespace orv::computer::testing {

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
    handle = start_relay(std::move(cfg), host, engine, std::move(options));
  }
  void start() { start(config()); }
  RelayShared& shared() { return *handle->shared(); }

  test::FakeService service;
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<test::ScriptedEngine> engine = std::make_shared<test::ScriptedEngine>();
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  test::LogCapture logs;
  std::unique_ptr<RelayHandle> handle;
};

inline Json body_of(const test::RecordedRequest& r) { return Json::parse(r.body); }

}  // namespace orv::computer::testing
