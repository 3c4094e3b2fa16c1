// The threads behind a step: a step costs no thread of its own, an executor that ignores its
// stop past its grace holds up neither the next command nor the shutdown, and the threads kept
// for such executors are bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "relay/relay_fixture.h"

namespace orv::computer::testing {
namespace {

using namespace std::chrono_literals;
using test::reply;

constexpr auto kResult = "/api/computer/result";
constexpr auto kCheck = "/api/computer/check";

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An engine call that ignores its stop until the test lets it go.
class Latch {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class StepThreads : public RelayFixture {
 protected:
  // Commands whose args hold "hang" wait for the latch, their stop ignored; the rest answer.
  void hang_on(const std::shared_ptr<Latch>& latch) {
    engine->set_perform([latch, this](std::string_view, const Json& args,
                                      std::stop_token) -> std::expected<ToolOutput, std::string> {
      if (!args.contains("hang")) return text_output("done");
      ++hanging;
      latch->wait();
      --hanging;
      return text_output("late");
    });
  }
  // Sends the command and waits until its engine call has begun.
  void send_and_wait_for_engine(const Json& cmd) {
    std::size_t calls = engine->calls().size();
    send(cmd);
    if (started_) {
      handle->wake_relay();
    } else {
      start();
    }
    ASSERT_TRUE(test::eventually([&] { return engine->calls().size() > calls; }));
  }
  std::atomic<int> hanging{0};
};

TEST_F(StepThreads, AStepCostsNoThreadOfItsOwn) {
  EXPECT_EQ(run(command("get_screen_size"))["ok"], true);
  const std::size_t threads = thread_count();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(run(command("get_screen_size"))["ok"], true) << i;
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(shared().relay_threads.threads_started(), 1u) << "the session loop's thread ran every step";
}

// Stopped by the person or by its deadline, a step whose executor runs on past its grace is
// answered without it, and the next command runs at once on another thread; the late outcome
// is never posted.
TEST_F(StepThreads, AnExecutorRunningOnPastItsGraceHoldsUpNoOtherCommand) {
  struct Row {
    const char* name;
    bool by_person;
    const char* error;
  } rows[] = {
      {"stopped by the person", true, "Stopped by the person."},
      {"past its deadline", false, "That took too long on the person's computer, so it was stopped."},
  };
  std::size_t results = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto latch = std::make_shared<Latch>();
    hang_on(latch);
    Json stuck = command("get_screen_size", Json{{"hang", true}});
    if (!row.by_person) stuck["deadlineAt"] = unix_millis(clock->wall_now()) + 1500;  // a limit of 0
    send_and_wait_for_engine(stuck);
    if (row.by_person) handle->cancel_running_step();
    Json r = result(++results);
    EXPECT_EQ(r["id"], stuck["id"]);
    EXPECT_EQ(r["error"], row.error);
    EXPECT_EQ(hanging.load(), 1) << "its executor still runs";

    Json next = command("get_screen_size");
    r = run(next);
    ++results;
    EXPECT_EQ(r["id"], next["id"]);
    EXPECT_EQ(r["result"]["text"], "done");
    EXPECT_EQ(hanging.load(), 1);
    EXPECT_LE(shared().relay_threads.threads_alive(), 2u);

    latch->open();
    ASSERT_TRUE(test::eventually([&] { return hanging.load() == 0; }));
    r = run(command("get_screen_size"));
    ++results;
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(service.count(kResult), results) << "the late outcome was not posted";
    for (const auto& posted : service.requests(kResult)) EXPECT_EQ(posted.body.find("late"), std::string::npos);
  }
}

// Each executor left running keeps a thread; once as many are kept as the relay keeps at most,
// the relay's work waits for one of them to come free instead of starting more.
TEST_F(StepThreads, TheThreadsKeptForAbandonedExecutorsAreBounded) {
  auto latch = std::make_shared<Latch>();
  hang_on(latch);
  for (std::size_t i = 1; i <= kRelayThreads; ++i) {
    SCOPED_TRACE(i);
    send_and_wait_for_engine(command("get_screen_size", Json{{"hang", true}}));
    handle->cancel_running_step();
    if (i < kRelayThreads) {
      EXPECT_EQ(result(i)["error"], "Stopped by the person.");
    }
    EXPECT_LE(shared().relay_threads.threads_alive(), kRelayThreads);
  }
  // The last one's answer waits for a thread: every one is held by an executor.
  std::this_thread::sleep_for(shared().step_grace + 500ms);
  EXPECT_EQ(service.count(kResult), kRelayThreads - 1);
  EXPECT_EQ(shared().relay_threads.threads_alive(), kRelayThreads);

  latch->open();
  EXPECT_EQ(result(kRelayThreads)["error"], "Stopped by the person.");
  EXPECT_EQ(run(command("get_screen_size"))["result"]["text"], "done");
  EXPECT_LE(shared().relay_threads.threads_alive(), kRelayThreads);
}

// A step begun while the timer's thread still looks after the last one is timed all the same:
// its watch asks the service 3 s in, and a stop answer stops it.
TEST_F(StepThreads, AStepBegunRightAfterAnotherIsTimed) {
  EXPECT_EQ(run(command("get_screen_size"))["ok"], true);
  engine->set_perform([](std::string_view, const Json&, std::stop_token stop) -> std::expected<ToolOutput, std::string> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(std::string("aborted"));
  });
  service.queue(kCheck, reply(200, R"({"stop":true})"));
  std::size_t sleeps = clock->sleeps().size();
  send_and_wait_for_engine(command("get_screen_size"));
  ASSERT_TRUE(test::eventually([&] {
    auto s = clock->sleeps();
    return std::find(s.begin() + static_cast<long>(sleeps), s.end(), 3000ms) != s.end();
  }));
  clock->advance(3000ms);
  EXPECT_EQ(result(2)["error"], "Stopped by the person.");
  EXPECT_EQ(service.count(kCheck), 1u);
}

// The shutdown keeps its 3 s with an executor that runs on past it: the thread is left to end
// on its own, and ends cleanly when the executor returns.
TEST_F(StepThreads, TheShutdownLeavesBehindOnlyAnExecutorThatOutlivesIt) {
  (void)HttpTransport(service.url()).send_json(
      RelayRequest{{AuthKind::Device, std::string("t")}, 5s, Json::object(), std::nullopt, Endpoint::Poll});
  const std::size_t before = thread_count();
  auto latch = std::make_shared<Latch>();
  hang_on(latch);
  send_and_wait_for_engine(command("get_screen_size", Json{{"hang", true}}));
  handle->cancel_running_step();
  EXPECT_EQ(result(1)["error"], "Stopped by the person.");

  auto t0 = std::chrono::steady_clock::now();
  handle->shutdown_relay();
  // It waits for the executor until its limit, and then for nothing more.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s + 500ms);
  EXPECT_EQ(logs.lines("computer-relay-threads-left"), (std::vector<std::string>{"computer-relay-threads-left count=1"}));
  handle.reset();
  started_ = false;
  latch->open();
  EXPECT_TRUE(test::eventually([&] { return thread_count() == before; }));
  EXPECT_EQ(service.count(kResult), 1u);
}

}  // namespace
}  // namespace orv::computer::testing
