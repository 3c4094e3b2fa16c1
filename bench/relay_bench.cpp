// Relay figures: reading a poll answer and building the poll body; how fast a held poll is
// abandoned; the processor time an idle relay uses between polls and while its poll is held;
// and a command's way through the relay, against a bare client's exchanges with the service.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_host.h"
#include "fake_service.h"
#include "orv/computer/transport.h"
#include "orv/computer/relay.h"
#include "relay/poll.h"
#include "relay/relay_state.h"
#include "scripted_engine.h"

using namespace orv;
using namespace orv::computer;
using namespace std::chrono_literals;

static void BM_ParsePollAnswer(benchmark::State& state) {
  const std::string text =
      R"({"paused":false,"controlHeld":false,"phoneCall":false,"nextPollMs":2000,"command":{"id":"cmd-12345678",)"
      R"("tool":"click","args":{"element_token":"s0123abcd:17"},"deadlineAt":1790000000000,"claimGeneration":3}})";
  for (auto _ : state) {
    auto body = parse_json(text);
    auto r = parse_poll_response(*body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePollAnswer);

static void BM_BuildPollBody(benchmark::State& state) {
  auto browser = std::make_shared<test::StandInBrowser>();
  browser->helper = "/bin/sh";
  browser->executable = "/usr/bin/chromium";
  PollFacts facts{"1.2.3", browser.get(), false, 0};
  ComputerStatus s;
  s.enabled = true;
  s.engine = EngineStatus{EngineState::Ready, "agent-desktop", "1.4.0", std::nullopt};
  for (auto _ : state) {
    std::string text = to_compact(build_poll_body(s, facts));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildPollBody);

// Time from cancelling the poll-abort token to the held request returning "aborted": the mean
// and the longest over the iterations. Fewer iterations than the fake service has workers: each
// abandoned poll keeps one of them until its hold ends.
static void BM_AbandonHeldPoll(benchmark::State& state) {
  test::FakeService svc;
  svc.set_default("/api/computer/poll", test::reply(200, "{}", 30s));
  HttpTransport transport(svc.url());
  std::size_t n = 0;
  double total_ms = 0, longest_ms = 0;
  for (auto _ : state) {
    std::stop_source src;
    std::chrono::steady_clock::time_point cancelled;
    std::jthread waiter([&] {
      svc.wait_for("/api/computer/poll", n + 1);
      std::this_thread::sleep_for(5ms);
      cancelled = std::chrono::steady_clock::now();
      src.request_stop();
    });
    RelayRequest request{RelayAuth{AuthKind::Device, std::string("t")}, 35s, Json::object(), src.get_token(),
                         Endpoint::Poll};
    auto r = transport.send_json(std::move(request));
    auto ended = std::chrono::steady_clock::now();
    waiter.join();
    ++n;
    double ms = std::chrono::duration<double, std::milli>(ended - cancelled).count();
    total_ms += ms;
    longest_ms = std::max(longest_ms, ms);
    benchmark::DoNotOptimize(r);
  }
  state.counters["abandon_ms_after_cancel"] = total_ms / static_cast<double>(n);
  state.counters["abandon_ms_longest"] = longest_ms;
}
BENCHMARK(BM_AbandonHeldPoll)->Iterations(12)->Unit(benchmark::kMillisecond);

// Processor time (microseconds) and number of runs on a processor of the relay's threads: this
// process's threads but the fake service's own (its workers poll the connections it keeps open)
// and the measuring thread (whose reading of these files would otherwise be counted).
struct ThreadTimes {
  double cpu_us = 0;
  double runs = 0;
};
static ThreadTimes relay_times() {
  ThreadTimes total;
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == test::kFakeServiceThreadName) continue;
    std::ifstream schedstat(task.path() / "schedstat");  // nanoseconds on a processor, waiting, runs
    double ns = 0, waited = 0, runs = 0;
    schedstat >> ns >> waited >> runs;
    total.cpu_us += ns / 1e3;
    total.runs += runs;
  }
  return total;
}

// Processor time over 2 s of an idle relay: of the whole process (the fake service included),
// and of the relay's threads alone, with the number of times they ran (wake-ups).
// Argument 0: the relay waits 30 s between polls; 1: the service holds the poll.
static void BM_IdleRelayCpu(benchmark::State& state) {
  test::FakeService svc;
  if (state.range(0) == 0) {
    svc.set_default("/api/computer/poll", test::reply(200, R"({"nextPollMs":30000})"));
  } else {
    svc.set_default("/api/computer/poll", test::reply(200, R"({"nextPollMs":0})", 30s));
  }
  auto host = std::make_shared<test::FakeHost>();
  host->set_cookies("s=1");
  auto engine = std::make_shared<test::ScriptedEngine>();
  for (auto _ : state) {
    auto relay = start_relay(RelayConfig{svc.url(), "d", "l", "1", true, Platform::Darwin}, host, engine, {});
    svc.wait_for("/api/computer/poll", 1);
    std::this_thread::sleep_for(100ms);
    rusage before{}, after{};
    ThreadTimes own_before = relay_times();
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(2s);
    getrusage(RUSAGE_SELF, &after);
    ThreadTimes own_after = relay_times();
    auto us = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    state.counters["cpu_us_per_2s_idle"] = us(after) - us(before);
    state.counters["relay_cpu_us_per_2s_idle"] = own_after.cpu_us - own_before.cpu_us;
    state.counters["relay_wakeups_per_2s_idle"] = own_after.runs - own_before.runs;
    relay->shutdown_relay();
  }
}
BENCHMARK(BM_IdleRelayCpu)->ArgName("held")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One command's round trip through the relay: from the service receiving the poll that hands the
// command over to the service receiving its result (a step the engine answers at once), so what
// is measured is the relay's own time and its two exchanges with the service.
static void BM_RelayCommandRoundTrip(benchmark::State& state) {
  test::FakeService svc;
  svc.set_default("/api/computer/poll", test::reply(200, R"({"nextPollMs":30000})"));
  auto host = std::make_shared<test::FakeHost>();
  host->set_cookies("s=1");
  auto engine = std::make_shared<test::ScriptedEngine>();
  auto relay = start_relay(RelayConfig{svc.url(), "d", "l", "1", true, Platform::Darwin}, host, engine, {});
  svc.wait_for("/api/computer/poll", 1);
  std::size_t n = 0;
  for (auto _ : state) {
    std::size_t polls = svc.count("/api/computer/poll");
    auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10))
                        .count();
    Json command = {{"id", "command-" + std::to_string(++n)},
                    {"tool", "list_apps"},
                    {"args", Json::object()},
                    {"deadlineAt", deadline}};
    svc.queue("/api/computer/poll", test::reply(200, to_compact(Json{{"command", command}, {"nextPollMs", 30000}})));
    relay->wake_relay();
    if (!svc.wait_for("/api/computer/result", n)) {
      state.SkipWithError("no result");
      break;
    }
    auto handed = svc.requests("/api/computer/poll").at(polls).at;
    auto posted = svc.requests("/api/computer/result").back().at;
    state.SetIterationTime(std::chrono::duration<double>(posted - handed).count());
  }
  relay->shutdown_relay();
}
BENCHMARK(BM_RelayCommandRoundTrip)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

static double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

static double us_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A host that keeps only the latest status, as the application does: the test host keeps every
// status ever published, whose growing copies would be counted as the relay's time.
class LeanHost final : public ComputerHost {
 public:
  std::optional<std::string> session_cookies(std::stop_token) override { return "s=1"; }
  std::optional<std::string> request_session_token(std::stop_token) override { return std::nullopt; }
  Permissions permissions() override { return {true, true}; }
  std::optional<ClipboardAnswer> ask_clipboard_read(std::stop_token) override { return ClipboardAnswer::Deny; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void status_changed(ComputerStatus status) override {
    std::lock_guard lock(mu_);
    latest_ = std::move(status);
  }
  std::optional<std::string> cloud_credential(std::stop_token) override { return std::nullopt; }

 private:
  std::mutex mu_;
  ComputerStatus latest_;
};

// The relay's own time per command beside a bare client's, measured at the service in one run.
// A command costs the relay two stretches between the service's answer and the next request to
// arrive: from the answer to the poll that hands the command over to the arrival of its result,
// and from the answer to the result to the arrival of the next poll. The floor is a bare client
// making the same two stretches: the same transport on a kept connection to a fake service of
// its own, posting a poll and a result of the same shape back to back, with nothing in between.
// Rounds of each alternate so that the machine's load falls on both alike, and the measuring
// thread wakes only once per command, after it. Reported: the median per command of both
// (microseconds, the two stretches together), their ratio (goal: at most 1.3), the processor
// time per command of the relay's threads and of the bare client, and the threads the relay
// started over the whole run (none per command).
static void BM_RelayOwnTimePerCommand(benchmark::State& state) {
  constexpr int kRounds = 12;
  constexpr int kPerRound = 25;
  const auto ms_from_now = [](std::chrono::minutes m) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch() + m)
        .count();
  };
  const auto command_answer = [&](const std::string& id) {
    Json command = {{"id", id},
                    {"tool", "list_apps"},
                    {"args", Json::object()},
                    {"deadlineAt", ms_from_now(std::chrono::minutes(10))}};
    return test::reply(200, to_compact(Json{{"command", command}, {"nextPollMs", 30000}}));
  };
  // The polls that follow a command (the service's default answer) are counted here, the only
  // thing the measuring thread waits for.
  std::mutex seen_mu;
  std::condition_variable seen_cv;
  std::size_t polls_seen = 0;
  auto wait_for_polls = [&](std::size_t n) {
    std::unique_lock lock(seen_mu);
    return seen_cv.wait_for(lock, 10s, [&] { return polls_seen >= n; });
  };
  // Both services keep a connection for the whole run, as the service does (the test service
  // closes one every 5 requests unless told).
  test::FakeService svc;
  svc.set_requests_per_connection(1000000);
  test::ScriptedAnswer idle_poll = test::reply(200, R"({"nextPollMs":30000})");
  idle_poll.on_arrival = [&](const test::RecordedRequest&) {
    std::lock_guard lock(seen_mu);
    ++polls_seen;
    seen_cv.notify_all();
  };
  svc.set_default("/api/computer/poll", idle_poll);
  test::FakeService bare_svc;
  bare_svc.set_requests_per_connection(1000000);
  auto host = std::make_shared<LeanHost>();
  auto engine = std::make_shared<test::ScriptedEngine>();
  auto relay = start_relay(RelayConfig{svc.url(), "d", "l", "1", true, Platform::Darwin}, host, engine, {});
  if (!wait_for_polls(1)) {
    state.SkipWithError("no poll");
    return;
  }
  HttpTransport bare(bare_svc.url());
  ComputerStatus status;
  status.enabled = true;
  status.engine = EngineStatus{EngineState::Ready, "scripted", "1.0.0", std::nullopt};
  const Json poll_body = build_poll_body(status, PollFacts{"1", nullptr, false, 0});
  const std::string token = test::FakeService::device_token();
  auto bare_send = [&](Endpoint endpoint, Json body) {
    return bare.send_json(RelayRequest{{AuthKind::Device, token}, 5s, std::move(body), std::nullopt, endpoint});
  };
  auto thread_cpu_us = [] {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };

  std::vector<double> relay_us, bare_us;
  double relay_cpu_us = 0, bare_cpu_us = 0;
  int commands = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The floor: poll, result, poll, result, ... and a last poll.
      bare_svc.clear_requests();
      double cpu_before = thread_cpu_us();
      for (int i = 0; i <= kPerRound; ++i) {
        bare_svc.queue("/api/computer/poll", command_answer("command-b" + std::to_string(i)));
        (void)bare_send(Endpoint::Poll, poll_body);
        if (i == kPerRound) break;
        (void)bare_send(Endpoint::Result, Json{{"id", "command-b" + std::to_string(i)},
                                               {"ok", true},
                                               {"result", {{"text", "[]"}}}});
      }
      bare_cpu_us += thread_cpu_us() - cpu_before;
      auto polls = bare_svc.requests("/api/computer/poll");
      auto results = bare_svc.requests("/api/computer/result");
      for (int i = 0; i < kPerRound; ++i) {
        bare_us.push_back(us_between(polls[i].answered, results[i].at) +
                          us_between(results[i].answered, polls[i + 1].at));
      }

      // The relay, one command at a time; it waits 30 s between polls, so nothing else arrives.
      svc.clear_requests();
      ThreadTimes relay_before = relay_times();
      for (int i = 0; i < kPerRound; ++i) {
        std::size_t target = 0;
        {
          std::lock_guard lock(seen_mu);
          target = polls_seen + 1;
        }
        svc.queue("/api/computer/poll", command_answer("command-" + std::to_string(++commands)));
        relay->wake_relay();
        if (!wait_for_polls(target)) {
          state.SkipWithError("no result or no next poll");
          return;
        }
      }
      relay_cpu_us += relay_times().cpu_us - relay_before.cpu_us;
      // The last poll is counted on arrival, just before it is recorded.
      (void)svc.wait_for("/api/computer/poll", 2 * kPerRound);
      polls = svc.requests("/api/computer/poll");
      results = svc.requests("/api/computer/result");
      if (polls.size() != 2 * kPerRound || results.size() != kPerRound) {
        state.SkipWithError("the relay's requests are not one command's each");
        return;
      }
      for (int i = 0; i < kPerRound; ++i) {
        relay_us.push_back(us_between(polls[2 * i].answered, results[i].at) +
                           us_between(results[i].answered, polls[2 * i + 1].at));
      }
    }
  }
  const double relay_median = median(relay_us);
  const double bare_median = median(bare_us);
  state.counters["relay_own_us"] = relay_median;
  state.counters["bare_us"] = bare_median;
  state.counters["ratio"] = bare_median > 0 ? relay_median / bare_median : 0;
  state.counters["relay_cpu_us_per_command"] = commands > 0 ? relay_cpu_us / commands : 0;
  state.counters["bare_cpu_us_per_command"] = commands > 0 ? bare_cpu_us / commands : 0;
  state.counters["relay_threads_started"] =
      static_cast<double>(RelayTestAccess::relay(*relay).relay_threads.threads_started());
  relay->shutdown_relay();
}
BENCHMARK(BM_RelayOwnTimePerCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
