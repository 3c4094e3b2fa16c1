// The whole application (run_app on a main thread of its own) against the fake service, with a
// fake clock for the application's own waits (the relay keeps the real clock). For the tests of
// the computer bridge: pages are driven through the headless backend as the web app would be.
//
// At start the relay's first session cycle asks the main window for a session token (the window
// exists by the time the question gets there) and waits for it on the fake clock; sign_in()
// answers such a question as the web app would.
#pragma once

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/app_host.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "orv/clock.h"
#include "orv/log.h"
#include "platform/headless/headless_app.h"
#include "shell/shell.h"
#include "startup/run.h"
#include "temp_dir.h"

namespace orv::app::test {

using platform::headless::Caller;
using platform::headless::EmittedEvent;
using platform::headless::HeadlessApp;
using namespace std::chrono_literals;

inline constexpr std::string_view kGoodSessionToken = "header.payload.signature";

// Whether nothing of the process group that leader led is left.
inline bool process_group_gone(pid_t leader) { return ::kill(-leader, 0) == -1 && errno == ESRCH; }

class RunningApp {
 public:
  RunningApp() {
    ::setenv("ORVANTA_URL", service.url().c_str(), 1);
    for (const char* v : {"AGENT_DESKTOP_PATH", "CUA_DRIVER_PATH", "AGENT_BROWSER_PATH", "ORVANTA_COMPUTER_ENGINE"})
      ::unsetenv(v);
    // A plain shell: a login shell of the machine's own may take seconds to start under load.
    ::setenv("SHELL", "/bin/sh", 1);
    set_log_stdout(false);
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    options.clock = clock;
    app = std::make_unique<HeadlessApp>(options);
  }
  ~RunningApp() {
    if (main.joinable()) {
      app->request_exit(0);
      main.join();
    }
    shell.reset();
    app.reset();
    ::unsetenv("ORVANTA_URL");
    set_log_stdout(true);
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  void start() {
    main = std::jthread([this] { code = run_app(*app); });
    ASSERT_TRUE(orv::test::eventually([&] {
      auto s = app->try_state<Shell>();
      auto w = app->window("main");
      return s && s->relay() != nullptr && w && !w->navigations.empty();
    }));
    shell = app->state<Shell>();
    shell->set_tray_refresh([this] { ++tray_refreshes; });
  }

  std::string page(const std::string& path = "/") const { return service.url() + path; }

  // Calls a command as the window's current page and waits for its answer.
  std::optional<platform::IpcAnswer> call(const std::string& label, const std::string& command,
                                          Json args = Json::object()) {
    return app->call(Caller(label), command, std::move(args)).wait(20s);
  }

  // The events of that name the window's pages received, in order, as parsed JSON.
  std::vector<Json> received(const std::string& label, const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : app->received(label))
      if (e.event == event) out.push_back(Json::parse(e.payload));
    return out;
  }
  // The request ids of every "computer://session-request" sent so far, in order.
  std::vector<std::uint64_t> session_requests() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : app->emitted())
      if (e.event == kSessionRequestEvent) {
        EXPECT_EQ(e.label, "main");
        out.push_back(Json::parse(e.payload).get<std::uint64_t>());
      }
    return out;
  }
  // Waits for the n-th session request (1 first) and gives its id.
  std::optional<std::uint64_t> wait_session_request(std::size_t n = 1) const {
    if (!orv::test::eventually([&] { return session_requests().size() >= n; }, 20s)) return std::nullopt;
    return session_requests()[n - 1];
  }
  // Signs the relay in as the web app would: answers its latest session request (after waking
  // the relay when no request waits: its first cycle may have run before the main window
  // existed) and waits until the relay is connected.
  void sign_in() {
    auto last_wake = std::chrono::steady_clock::time_point{};
    bool connected = orv::test::eventually([&] {
      auto ids = session_requests();
      if (ids.size() > answered_) {
        answered_ = ids.size();
        auto answer = call("main", "computer_session", Json{{"requestId", ids.back()}, {"token", kGoodSessionToken}});
        EXPECT_TRUE(answer && answer->ok && answer->body == "null");
      } else if (std::chrono::steady_clock::now() - last_wake > 1s) {
        shell->relay()->restart_relay_session();
        last_wake = std::chrono::steady_clock::now();
      }
      auto s = shell->last_status();
      return s && s->link == computer::LinkState::Connected;
    }, 30s);
    ASSERT_TRUE(connected);
  }

  // A command as the service hands it over in a poll answer, with a fresh id and a minute to run.
  Json service_command(const std::string& tool, Json args) {
    return Json{{"id", "app-command-" + std::to_string(++commands_)},
                {"tool", tool},
                {"args", std::move(args)},
                {"deadlineAt", unix_millis(std::chrono::system_clock::now()) + 60000}};
  }

  // Hands over a terminal command that ignores its polite stop (the members of `extra` join the
  // command) and gives its process group's leader once it runs, or 0 when it doesn't start.
  // Every poll answers with the command until it runs (a queued answer could go to a poll that a
  // session restart has just abandoned), then with `then`.
  pid_t start_stubborn_step(Json extra = Json::object(), const std::string& then = R"({"nextPollMs":100})") {
    auto pid_file = root.path() / ("step-pid-" + std::to_string(commands_ + 1));
    Json command = service_command(
        "run_command", Json{{"command", "trap '' TERM; echo $$ > '" + pid_file.string() + "'; sleep 30"}});
    for (auto it = extra.begin(); it != extra.end(); ++it) command[it.key()] = *it;
    service.set_default("/api/computer/poll", orv::test::reply(200, Json{{"command", command}}.dump()));
    pid_t leader = 0;
    bool started = orv::test::eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> leader) && leader > 0;
    }, 20s);
    service.set_default("/api/computer/poll", orv::test::reply(200, then));
    return started ? leader : 0;
  }

  // From now on every poll answer sends the relay to wait 30 s (its longest) before the next;
  // waits until the first poll so answered has had its answer. (A poll already in the service
  // when the answer changes may get it too, so the poll is told by the answer it got, not by
  // when it came.)
  bool idle_between_polls() {
    auto idle_poll = std::make_shared<std::atomic<std::int64_t>>(0);  // its arrival, in ticks
    auto answer = orv::test::reply(200, R"({"nextPollMs":30000})");
    answer.on_arrival = [idle_poll](const orv::test::RecordedRequest& rec) {
      std::int64_t none = 0;
      idle_poll->compare_exchange_strong(none, rec.at.time_since_epoch().count());
    };
    service.set_default("/api/computer/poll", answer);
    return orv::test::eventually([&] {
      auto at = idle_poll->load();
      if (at == 0) return false;
      for (const auto& poll : service.requests("/api/computer/poll"))
        if (poll.at.time_since_epoch().count() == at) return poll.answered != std::chrono::steady_clock::time_point{};
      return false;
    });
  }

  bool wait_status(const std::function<bool(const computer::ComputerStatus&)>& pred) const {
    return orv::test::eventually([&] {
      auto s = shell->last_status();
      return s && pred(*s);
    }, 20s);
  }

  orv::test::TempDir root;
  orv::test::FakeService service;
  std::shared_ptr<orv::test::FakeClock> clock = std::make_shared<orv::test::FakeClock>();
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<Shell> shell;
  std::atomic<int> tray_refreshes{0};
  std::jthread main;
  int code = -1;

 private:
  std::size_t answered_ = 0;
  int commands_ = 0;
};

}  // namespace orv::app::test
