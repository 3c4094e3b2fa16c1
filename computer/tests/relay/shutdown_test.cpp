// Shutting the relay down: whatever it is doing, every thread it started has ended when
// shutdown_relay returns, within its 3 s, and the host hears nothing more from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/agent_desktop_engine.h"
#include "fake_scenario.h"
#include "orv/computer/markers.h"
#include "orv/temp.h"
#include "process_probe.h"
#include "relay/relay_fixture.h"
#include "test_paths.h"

namespace orv::computer::testing {
namespace {

using namespace std::chrono_literals;
using test::reply;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class RelayShutdown : public RelayFixture {};

TEST_F(RelayShutdown, EndsEveryThreadWithinItsLimitAndCallsTheHostNoMore) {
  // One request first, so that the fake service's own threads are all there.
  (void)HttpTransport(service.url()).send_json(
      RelayRequest{{AuthKind::Device, std::string("t")}, 5s, Json::object(), std::nullopt, Endpoint::Poll});
  enum class Busy { HeldPoll, RunningStep, AbandonedStep, ResultRetries };
  for (Busy busy : {Busy::HeldPoll, Busy::RunningStep, Busy::AbandonedStep, Busy::ResultRetries}) {
    SCOPED_TRACE(static_cast<int>(busy));
    service.clear_requests();
    std::size_t before = thread_count();
    switch (busy) {
      case Busy::HeldPoll:
        service.queue("/api/computer/poll", reply(200, "{}", 30s));
        start();
        ASSERT_TRUE(service.wait_for("/api/computer/poll", 1));
        break;
      case Busy::RunningStep:
        engine->set_perform([](std::string_view, const Json&, std::stop_token stop) -> std::expected<ToolOutput, std::string> {
          while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
          return std::unexpected(std::string("aborted"));
        });
        send(command("get_screen_size"));
        start();
        ASSERT_TRUE(test::eventually([&] { return !engine->calls().empty(); }));
        break;
      case Busy::AbandonedStep:
        // A step that ignores its stop for a while: its result goes out without it, and the
        // shutdown still waits for its executor.
        engine->set_perform([](std::string_view, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
          std::this_thread::sleep_for(500ms);
          return text_output("late");
        });
        send(command("get_screen_size"));
        start();
        ASSERT_TRUE(test::eventually([&] { return !engine->calls().empty(); }));
        handle->cancel_running_step();
        ASSERT_TRUE(service.wait_for("/api/computer/result", 1));
        break;
      case Busy::ResultRetries:
        service.set_default("/api/computer/result", reply(503, ""));
        send(command("get_screen_size"));
        start();
        ASSERT_TRUE(service.wait_for("/api/computer/result", 1));
        ASSERT_TRUE(clock->wait_for_sleep(1));
        break;
    }
    auto t0 = std::chrono::steady_clock::now();
    handle->shutdown_relay();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(thread_count(), before) << "no thread of the relay is left";
    std::size_t statuses = host->statuses().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host->statuses().size(), statuses);
    EXPECT_TRUE(logs.lines("computer-relay-threads-left").empty());
    handle.reset();
    started_ = false;
    engine->set_perform(nullptr);
    service.set_default("/api/computer/result", reply(200, "{}"));
  }
}

// The shutdown's steps come in their order: the shutdown token (a stopped step sees it), the
// running step, the session's poll and wait, the engine, and last the wait for the relay's
// thread. The step's result still goes out.
TEST_F(RelayShutdown, StopsInItsOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  // The session's tokens, taken while the step runs; read by the callbacks below, which run on
  // the thread that shuts the relay down (this one).
  std::stop_token poll, wait;
  auto session_cancelled = [&] { return poll.stop_requested() && wait.stop_requested(); };
  std::atomic<bool> watching{false};
  engine->set_perform([&](std::string_view, const Json&, std::stop_token stop) -> std::expected<ToolOutput, std::string> {
    std::stop_callback stopped(stop, [&] {
      note(fmt::format("step stopped, shutdown asked {}, session cancelled {}", shared().shutdown.stop_requested(),
                       session_cancelled()));
    });
    watching = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    return std::unexpected(std::string("aborted"));
  });
  send(command("get_screen_size"));
  start();
  ASSERT_TRUE(test::eventually([&] { return watching.load(); }));
  poll = shared().poll_abort.token();
  wait = shared().wake.token();
  engine->set_on_stop([&] { note(fmt::format("engine stopped, session cancelled {}", session_cancelled())); });

  handle->shutdown_relay();
  note(fmt::format("returned, relay thread ended {}", shared().relay_thread_ended.ready()));
  engine->set_on_stop(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"step stopped, shutdown asked true, session cancelled false",
                                            "engine stopped, session cancelled true",
                                            "returned, relay thread ended true"}));
  EXPECT_EQ(result(1, 0ms)["error"], "Stopped by the person.");
}

// A paste stopped by the shutdown hands the engine a clipboard restore: the shutdown waits for
// it (the person gets their clipboard back) and leaves no thread of the engine behind.
TEST_F(RelayShutdown, EndsTheEnginesWorkAndPutsThePersonsClipboardBack) {
  test::FakeScenario s;
  s.write("desktop.json",
          Json{{"windows", Json::parse(R"([{"id": "w-7", "pid": 501, "app_name": "Notes", "title": "Shopping",
                                          "visible": true, "is_focused": true}])")},
               {"apps", Json::parse(R"([{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes"}])")},
               {"focused", {{"w-7", Json::parse(R"([{"role": "textfield", "name": "Title", "ref_id": "@e5"}])")}}}}
              .dump());
  s.write("clipboard.txt", "the person's own text");
  s.reply("press", {{"sleep_ms", 20000}});  // the paste holds the step until the shutdown
  auto desktop = std::make_shared<engine::AgentDesktopEngine>(test::fixture_path("fake_agent_desktop"), std::nullopt);
  (void)HttpTransport(service.url()).send_json(
      RelayRequest{{AuthKind::Device, std::string("t")}, 5s, Json::object(), std::nullopt, Endpoint::Poll});
  std::size_t before = thread_count();

  send(command("type_text", Json{{"text", "pasted"}, {"delivery_mode", "foreground"}}));
  RelayOptions options;
  options.clock = clock;
  handle = start_relay(config(), host, desktop, options);
  ASSERT_TRUE(test::eventually([&] { return !s.runs("press").empty(); }, 60s));
  auto t0 = std::chrono::steady_clock::now();
  handle->shutdown_relay();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::ifstream clip(s.dir() / "clipboard.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(clip), {}), "the person's own text");
  EXPECT_EQ(thread_count(), before) << "no thread of the relay or the engine is left";
  EXPECT_TRUE(logs.lines("computer-relay-threads-left").empty());
}

// A command still running at shutdown is ended with its whole process group before
// shutdown_relay returns: the SIGKILL that follows the SIGTERM is not left to a timer that
// would die with the application.
TEST_F(RelayShutdown, LeavesNothingOfARunningCommandThatIgnoresTerm) {
  test::ScopedEnv shell("SHELL", "/bin/sh");
  const std::string marker = test::unique_marker("relay-quit");
  const std::filesystem::path folder = *unique_temp_path("orv-relay-quit-test");
  // The script is in a file: the floor judges the command line, which is not what is tested here
  // (nor may the line name the machine's own shutdown).
  std::ofstream(folder / "ignore-term.sh") << "trap '' TERM\nsleep 600 &\nwait\n";
  send(command("run_command", Json{{"command", "exec env " + marker + " sh ignore-term.sh"}, {"cwd", folder.string()}}));
  start();
  ASSERT_TRUE(test::eventually([&] { return test::processes_marked(marker).size() == 2; }));

  auto t0 = std::chrono::steady_clock::now();
  handle->shutdown_relay();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(test::processes_marked(marker).empty()) << "the shell and its child are gone when shutdown returns";
  EXPECT_EQ(test::kill_marked(marker), 0u);
  remove_tree_quietly(folder);
}

// A host may call back into the relay from status_changed: the token exchange reports the link
// with no lock held, so asking for a voice attestation there cannot deadlock.
class AttestingHost final : public ComputerHost {
 public:
  explicit AttestingHost(std::shared_ptr<test::FakeHost> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> session_cookies(std::stop_token s) override { return inner_->session_cookies(s); }
  std::optional<std::string> request_session_token(std::stop_token s) override { return inner_->request_session_token(s); }
  Permissions permissions() override { return inner_->permissions(); }
  std::optional<ClipboardAnswer> ask_clipboard_read(std::stop_token s) override { return inner_->ask_clipboard_read(s); }
  std::expected<void, std::string> open_url(const std::string& url) override { return inner_->open_url(url); }
  std::optional<std::string> cloud_credential(std::stop_token s) override { return inner_->cloud_credential(s); }
  void status_changed(ComputerStatus status) override {
    bool connected = status.link == LinkState::Connected;
    inner_->status_changed(std::move(status));
    RelayHandle* h = handle.load();
    if (connected && h != nullptr && !asked_.exchange(true)) attestation = h->fetch_voice_attestation();
  }
  std::atomic<RelayHandle*> handle{nullptr};
  std::optional<std::expected<VoiceAttestation, VoiceAttestError>> attestation;

 private:
  std::shared_ptr<test::FakeHost> inner_;
  std::atomic<bool> asked_{false};
};

TEST_F(RelayShutdown, HostMayAskForAVoiceAttestationFromStatusChanged) {
  service.set_default("/api/computer/voice-attest",
                      reply(200, Json{{"attestation", std::string(kVoiceAttestationMarker) + std::string(43, 'v')}, {"expiresAt", 5}}.dump()));
  auto attesting = std::make_shared<AttestingHost>(host);
  RelayOptions options;
  options.clock = clock;
  auto relay = start_relay(config(), attesting, engine, options);
  attesting->handle = relay.get();
  ASSERT_TRUE(service.wait_for("/api/computer/voice-attest", 1));
  ASSERT_TRUE(service.wait_for("/api/computer/poll", 1));
  relay->shutdown_relay();
  ASSERT_TRUE(attesting->attestation.has_value());
  ASSERT_TRUE(attesting->attestation->has_value());
  EXPECT_EQ((*attesting->attestation)->expires_at, 5);
}

}  // namespace
}  // namespace orv::computer::testing
