// Relay figures: reading a poll answer and building the poll body; how fast a held poll is
// abandoned; the processor time an idle relay uses between polls and while its poll is held;
// a command's way through the relay, against bare clients' exchanges with the service; and the
// way of a megabyte through the relay, both ways, against a raw-socket client. Each figure is
// the minimum, median and maximum of rounds, a floor's alternated with its subject's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "command/record.h"
#include "engine/agent_desktop_engine.h"
#include "fake_scenario.h"
#include "fake_host.h"
#include "fake_service.h"
#include "orv/computer/relay.h"
#include "orv/computer/transport.h"
#include "relay/poll.h"
#include "relay/relay_state.h"
#include "rounds.h"
#include "scripted_engine.h"
#include "test_paths.h"

using namespace orv;
using namespace orv::computer;
using namespace std::chrono_literals;

// Reading a small poll answer (parse_json with its rules, then parse_poll_response), beside
// nlohmann's own parse of the same text; microseconds in alternated rounds.
static void BM_ParsePollAnswer(benchmark::State& state) {
  const std::string text =
      R"({"paused":false,"controlHeld":false,"phoneCall":false,"nextPollMs":2000,"command":{"id":"cmd-12345678",)"
      R"("tool":"click","args":{"element_token":"s0123abcd:17"},"deadlineAt":1790000000000,"claimGeneration":3}})";
  bench::compare_in_rounds(state, {15, 2000, 1e6},
                           {bench::timed("library_parse_us",
                                         [&] {
                                           Json body = Json::parse(text);
                                           benchmark::DoNotOptimize(body);
                                           return true;
                                         }),
                            bench::timed("read_us", [&] {
                              auto body = parse_json(text);
                              return body && parse_poll_response(std::move(*body)).has_value();
                            })});
}
BENCHMARK(BM_ParsePollAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building and writing the poll body, beside writing the same body built beforehand.
static void BM_BuildPollBody(benchmark::State& state) {
  auto browser = std::make_shared<test::StandInBrowser>();
  browser->helper = "/bin/sh";
  browser->executable = "/usr/bin/chromium";
  PollFacts facts{"1.2.3", browser.get(), false, 0};
  ComputerStatus s;
  s.enabled = true;
  s.engine = EngineStatus{EngineState::Ready, "agent-desktop", "1.4.0", std::nullopt};
  const Json built = build_poll_body(s, facts);
  bench::compare_in_rounds(state, {15, 2000, 1e6},
                           {bench::timed("write_us",
                                         [&] {
                                           benchmark::DoNotOptimize(to_compact(built));
                                           return true;
                                         }),
                            bench::timed("build_and_write_us", [&] {
                              benchmark::DoNotOptimize(to_compact(build_poll_body(s, facts)));
                              return true;
                            })});
}
BENCHMARK(BM_BuildPollBody)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time from cancelling the poll-abort token to the held request returning "aborted": its
// minimum, median and maximum over the iterations; no floor. Fewer iterations than the fake
// service has workers: each abandoned poll keeps one of them until its hold ends.
static void BM_AbandonHeldPoll(benchmark::State& state) {
  test::FakeService svc;
  svc.set_default("/api/computer/poll", test::reply(200, "{}", 30s));
  HttpTransport transport(svc.url());
  std::size_t n = 0;
  std::vector<double> abandon_ms;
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
    abandon_ms.push_back(std::chrono::duration<double, std::milli>(ended - cancelled).count());
    benchmark::DoNotOptimize(r);
  }
  bench::report(state, "abandon_ms_after_cancel", abandon_ms);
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
// and of the relay's threads alone, with the number of times they ran (wake-ups); each figure's
// minimum, median and maximum over three rounds, each a relay of its own; no floor.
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
  std::vector<double> process_us, relay_us, wakeups;
  auto us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  for (auto _ : state) {
    for (std::size_t round = 1; round <= 3; ++round) {
      auto relay = start_relay(RelayConfig{svc.url(), "d", "l", "1", true, Platform::Darwin}, host, engine, {});
      svc.wait_for("/api/computer/poll", round);
      std::this_thread::sleep_for(100ms);
      rusage before{}, after{};
      ThreadTimes own_before = relay_times();
      getrusage(RUSAGE_SELF, &before);
      std::this_thread::sleep_for(2s);
      getrusage(RUSAGE_SELF, &after);
      ThreadTimes own_after = relay_times();
      process_us.push_back(us(after) - us(before));
      relay_us.push_back(own_after.cpu_us - own_before.cpu_us);
      wakeups.push_back(own_after.runs - own_before.runs);
      relay->shutdown_relay();
    }
  }
  bench::report(state, "cpu_us_per_2s_idle", process_us);
  bench::report(state, "relay_cpu_us_per_2s_idle", relay_us);
  bench::report(state, "relay_wakeups_per_2s_idle", wakeups);
}
BENCHMARK(BM_IdleRelayCpu)->ArgName("held")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

static double us_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

static std::int64_t ms_from_now(std::chrono::minutes m) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch() + m)
      .count();
}

// The floor's client: bare HTTP/1.1 over one kept connection to the service, written on a plain
// socket, so that nothing of a client library's own is in its figures.
class RawClient {
 public:
  explicit RawClient(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  struct Answer {
    int status = 0;
    std::string body;
  };

  // One POST with a JSON body and its whole answer; nullopt when the exchange failed or the
  // answer's body is announced longer than max_body.
  std::optional<Answer> post(std::string_view path, std::string_view token, std::string_view body,
                             std::size_t max_body = kMaxServiceAnswerBytes) {
    if (fd_ < 0) return std::nullopt;
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\naccept: */*\r\ncontent-type: application/json\r\nauthorization: Bearer " +
                       std::string(token) + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = head.size() + body.size();
    int first = 0;
    while (left > 0) {
      ssize_t n = ::writev(fd_, parts + first, 2 - first);
      if (n <= 0) return std::nullopt;
      left -= static_cast<std::size_t>(n);
      auto done = static_cast<std::size_t>(n);
      while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
    }
    return read_answer(max_body);
  }

 private:
  std::optional<Answer> read_answer(std::size_t max_body) {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer answer;
    std::string_view headers(buffer_.data(), end);
    if (headers.size() < 12) return std::nullopt;
    answer.status = std::stoi(std::string(headers.substr(9, 3)));
    std::size_t length = 0;
    for (std::size_t at = 0; at < headers.size();) {
      std::size_t eol = std::min(headers.find("\r\n", at), headers.size());
      std::string_view line = headers.substr(at, eol - at);
      constexpr std::string_view kLength = "content-length:";
      if (line.size() > kLength.size() &&
          std::equal(kLength.begin(), kLength.end(), line.begin(),
                     [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        length = std::stoull(std::string(line.substr(kLength.size())));
      }
      at = eol + 2;
    }
    if (length > max_body) return std::nullopt;
    std::size_t have = buffer_.size() - (end + 4);
    answer.body.resize(length);
    std::size_t from_buffer = std::min(have, length);
    std::copy_n(buffer_.data() + end + 4, from_buffer, answer.body.data());
    buffer_.erase(0, end + 4 + from_buffer);
    for (std::size_t got = from_buffer; got < length;) {
      ssize_t n = ::read(fd_, answer.body.data() + got, length - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return answer;
  }
  bool fill() {
    char chunk[16384];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

// The floor's reading of an answer with the relay's rules: one parse with nlohmann's own DOM
// parser, refusing a member repeated in one object and nesting deeper than the relay allows.
static std::optional<Json> floor_parse(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  bool refused = false;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > 512) refused = true;
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get_ref<const std::string&>()).second) refused = true;
        break;
      default: break;
    }
    return !refused;
  };
  Json value = Json::parse(text, check, /*allow_exceptions=*/false);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

// The service for a relay that waits 30 s between polls, counting the polls as they arrive:
// after a command the relay polls again at once, so the next poll's arrival marks the command's
// end and the measuring thread waits for nothing else. It keeps a connection for the whole run,
// as the service does (the test service closes one every 5 requests unless told).
class RelayService {
 public:
  RelayService() {
    svc.set_requests_per_connection(1000000);
    test::ScriptedAnswer idle_poll = test::reply(200, R"({"nextPollMs":30000})");
    idle_poll.on_arrival = [this](const test::RecordedRequest&) {
      std::lock_guard lock(mu_);
      ++polls_;
      cv_.notify_all();
    };
    svc.set_default("/api/computer/poll", idle_poll);
  }
  // Waits for the relay's first poll.
  bool first_poll() { return wait_for(1); }
  // Hands the command over on the relay's next poll and waits for the poll after it.
  bool run(RelayHandle& relay, const Json& command) {
    std::size_t target = 0;
    {
      std::lock_guard lock(mu_);
      target = polls_ + 1;
    }
    svc.queue("/api/computer/poll", test::reply(200, to_compact(Json{{"command", command}, {"nextPollMs", 30000}})));
    relay.wake_relay();
    return wait_for(target);
  }
  test::FakeService svc;

 private:
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return polls_ >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t polls_ = 0;
};

static Json command_now(const std::string& id, const std::string& tool, Json args = Json::object()) {
  return {{"id", id}, {"tool", tool}, {"args", std::move(args)}, {"deadlineAt", ms_from_now(std::chrono::minutes(10))}};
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

// The relay's own time per command beside two bare clients', measured at the service in one run.
// A command costs the relay two stretches between the service's answer and the next request to
// arrive: from the answer to the poll that hands the command over to the arrival of its result,
// and from the answer to the result to the arrival of the next poll. The floors are bare clients
// making the same two stretches, posting a poll and a result of the same shape back to back,
// with nothing in between, each on a kept connection to a fake service of its own:
//   bare  the relay's own transport (HttpTransport: libcurl, and its reading of the answer);
//   raw   a raw socket, the poll's answer parsed once with nlohmann under the relay's rules and
//         each body serialised once with it.
// Rounds of the three alternate so that the machine's load falls on all alike, and the
// measuring thread wakes only once per command, after it. A round's figure is its median per
// command (microseconds, the two stretches together). Reported: each side's minimum, median and
// maximum over the rounds; the relay against the transport floor (ratio, goal: at most 1.3) and
// against the raw floor (raw_ratio, no goal); the processor time per command of the relay's
// threads and of the transport floor; and the threads the relay started over the whole run
// (none per command).
static void BM_RelayOwnTimePerCommand(benchmark::State& state) {
  constexpr int kRounds = 12;
  constexpr int kPerRound = 25;
  const auto command_answer = [&](const std::string& id) {
    return test::reply(200, to_compact(Json{{"command", command_now(id, "list_apps")}, {"nextPollMs", 30000}}));
  };
  // Every service keeps a connection for the whole run, as the service does (the test service
  // closes one every 5 requests unless told).
  RelayService relay_svc;
  test::FakeService& svc = relay_svc.svc;
  test::FakeService bare_svc;
  bare_svc.set_requests_per_connection(1000000);
  test::FakeService raw_svc;
  raw_svc.set_requests_per_connection(1000000);
  auto host = std::make_shared<LeanHost>();
  auto engine = std::make_shared<test::ScriptedEngine>();
  auto relay = start_relay(RelayConfig{svc.url(), "d", "l", "1", true, Platform::Darwin}, host, engine, {});
  if (!relay_svc.first_poll()) {
    state.SkipWithError("no poll");
    return;
  }
  HttpTransport bare(bare_svc.url());
  RawClient raw(raw_svc.port());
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
  // A round's median per command, from the requests a client made: a poll and a result per
  // command (the relay's polls at 2i and 2i+1, a floor's at i and i+1).
  auto round_median = [](const std::vector<test::RecordedRequest>& polls,
                         const std::vector<test::RecordedRequest>& results, std::size_t poll_step) {
    std::vector<double> us;
    for (std::size_t i = 0; i < kPerRound; ++i) {
      us.push_back(us_between(polls[poll_step * i].answered, results[i].at) +
                   us_between(results[i].answered, polls[poll_step * i + 1].at));
    }
    return bench::spread(us).median;
  };

  std::vector<double> relay_us, bare_us, raw_us;
  double relay_cpu_us = 0, bare_cpu_us = 0;
  int commands = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && !failed; ++round) {
      // The raw floor: poll, result, poll, result, ... and a last poll.
      raw_svc.clear_requests();
      for (int i = 0; i <= kPerRound; ++i) {
        raw_svc.queue("/api/computer/poll", command_answer("command-r" + std::to_string(i)));
        auto answer = raw.post("/api/computer/poll", token, poll_body.dump());
        auto parsed = answer ? floor_parse(answer->body) : std::nullopt;
        if (!parsed || !parsed->contains("command")) {
          failed = true;
          break;
        }
        if (i == kPerRound) break;
        Json command = std::move((*parsed)["command"]);
        Json result = {{"id", std::move(command["id"])}, {"ok", true}, {"result", {{"text", "[]"}}}};
        if (!raw.post("/api/computer/result", token, result.dump())) failed = true;
      }
      if (failed) break;
      raw_us.push_back(round_median(raw_svc.requests("/api/computer/poll"), raw_svc.requests("/api/computer/result"), 1));

      // The transport floor, the same exchanges.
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
      bare_us.push_back(
          round_median(bare_svc.requests("/api/computer/poll"), bare_svc.requests("/api/computer/result"), 1));

      // The relay, one command at a time; it waits 30 s between polls, so nothing else arrives.
      svc.clear_requests();
      ThreadTimes relay_before = relay_times();
      for (int i = 0; i < kPerRound; ++i) {
        if (!relay_svc.run(*relay, command_now("command-" + std::to_string(++commands), "list_apps"))) {
          state.SkipWithError("no result or no next poll");
          return;
        }
      }
      relay_cpu_us += relay_times().cpu_us - relay_before.cpu_us;
      // The last poll is counted on arrival, just before it is recorded.
      (void)svc.wait_for("/api/computer/poll", 2 * kPerRound);
      auto polls = svc.requests("/api/computer/poll");
      auto results = svc.requests("/api/computer/result");
      if (polls.size() != 2 * kPerRound || results.size() != kPerRound) {
        state.SkipWithError("the relay's requests are not one command's each");
        return;
      }
      relay_us.push_back(round_median(polls, results, 2));
    }
  }
  const auto threads_started = RelayTestAccess::relay(*relay).relay_threads.threads_started();
  relay->shutdown_relay();
  if (failed) {
    state.SkipWithError("the raw client's exchange failed");
    return;
  }
  bench::report_against_floor(state, "relay_own_us", relay_us, "bare_us", bare_us);
  bench::report(state, "raw_us", raw_us);
  state.counters["raw_ratio"] = bench::spread(relay_us).median / bench::spread(raw_us).median;
  state.counters["relay_cpu_us_per_command"] = commands > 0 ? relay_cpu_us / commands : 0;
  state.counters["bare_cpu_us_per_command"] = commands > 0 ? bare_cpu_us / commands : 0;
  state.counters["relay_threads_started"] = static_cast<double>(threads_started);
}
BENCHMARK(BM_RelayOwnTimePerCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

// About a megabyte (1,000,000 bytes) of text as a clipboard holds it: lines of prose with quotes,
// tabs, backslashes and letters outside ASCII, which the JSON text escapes or carries as they are.
static std::string megabyte_text() {
  constexpr std::size_t kBytes = 1000000;
  std::string text;
  text.reserve(kBytes + 200);
  for (int line = 0; text.size() < kBytes; ++line) {
    text += "Line " + std::to_string(line) +
            ":\tThe \"quick\" brown fox — naïve café, 東京 ✓ — jumps over C:\\path\\to\\file 🦊 and back.\n";
  }
  // Cut at a character boundary.
  std::size_t cut = kBytes;
  while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// An engine that answers clipboard_read with a copy of the megabyte output made beforehand, and
// notes the moment it hands the output over; every other tool is answered "done".
class MegabyteEngine final : public Engine {
 public:
  explicit MegabyteEngine(ToolOutput output) : output_(std::move(output)) {}
  std::string name() const override { return "megabyte"; }
  std::expected<std::string, std::string> start(std::stop_token) override {
    running_ = true;
    return std::string("1.0.0");
  }
  bool is_running() override { return running_; }
  using Engine::perform;
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json&, const StepOptions&,
                                                 std::stop_token) override {
    if (tool != "clipboard_read") return text_output("done");
    std::expected<ToolOutput, std::string> out = output_;
    handed_over_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    return out;
  }
  void stop() override { running_ = false; }
  std::chrono::steady_clock::time_point handed_over() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(handed_over_.load()));
  }

 private:
  ToolOutput output_;
  std::atomic<bool> running_{false};
  std::atomic<std::chrono::steady_clock::rep> handed_over_{0};
};

// A host that allows reading the clipboard.
class AllowingHost final : public ComputerHost {
 public:
  std::optional<std::string> session_cookies(std::stop_token) override { return "s=1"; }
  std::optional<std::string> request_session_token(std::stop_token) override { return std::nullopt; }
  Permissions permissions() override { return {true, true}; }
  std::optional<ClipboardAnswer> ask_clipboard_read(std::stop_token) override { return ClipboardAnswer::AllowOnce; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void status_changed(ComputerStatus) override {}
  std::optional<std::string> cloud_credential(std::stop_token) override { return std::nullopt; }
};

// The first n characters (Unicode scalar values) of valid UTF-8 text, in place.
static void floor_cut_chars(std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) {
      text.resize(i);
      return;
    }
  }
}

// The raw floor's post of a megabyte result, from a copy of the step's output made beforehand:
// the text cut to the posted limit, the body built by moving the texts in, serialised once with
// nlohmann and checked against the size limit, and written on the raw client. The milliseconds
// from its start to the body's arrival at the service, or -1.
static double floor_result_ms(RawClient& raw, test::FakeService& service, const ToolOutput& output) {
  service.clear_requests();
  ToolOutput out = output;
  auto begin = std::chrono::steady_clock::now();
  floor_cut_chars(out.text, 50000);
  Json body = {{"id", "command-floor"},
               {"ok", true},
               {"result", {{"structured", std::move(*out.structured)}, {"text", std::move(out.text)}}}};
  std::string posted = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (posted.size() > 4000000) return -1;
  auto answer = raw.post("/api/computer/result", test::FakeService::device_token(), posted);
  auto results = service.requests("/api/computer/result");
  if (!answer || answer->status != 200 || results.size() != 1) return -1;
  return std::chrono::duration<double, std::milli>(results[0].at - begin).count();
}

// The relay's rounds and the floor's, alternated; each side's minimum, median and maximum and the
// ratio of the medians.
static void report_rounds(benchmark::State& state, const std::function<double()>& floor_round,
                          const std::function<double()>& relay_round, int rounds, const std::string& relay_name,
                          const std::string& floor_name) {
  std::vector<double> relay_ms, floor_ms;
  for (auto _ : state) bench::alternate(rounds, floor_round, relay_round, floor_ms, relay_ms);
  if (std::ranges::any_of(relay_ms, [](double v) { return v < 0; }) ||
      std::ranges::any_of(floor_ms, [](double v) { return v < 0; })) {
    state.SkipWithError("a round went wrong");
    return;
  }
  bench::report_against_floor(state, relay_name, relay_ms, floor_name, floor_ms);
}

// A megabyte result: from a step's 1 MB output (a clipboard read: the text, and the same text as
// its structured value) to its posted body's arrival at the service.
//   relay:  the whole relay, from the engine handing the output over (a copy made beforehand) to
//           the result's arrival: cutting the text to the posted limit, the size check, the body
//           and the HTTP client.
//   floor:  from the same output: the text cut to the same limit, the body built by moving the
//           texts in, serialised once with nlohmann and checked against the size limit, and
//           written on a raw socket on a kept connection.
// Both post to a fake service of the same make that takes the whole body before it notes the
// arrival; no helper runs. Goal: relay at most 1.5x the floor (medians, milliseconds).
// Clipboard reads of a megabyte through a relay with the engine given, alternated with the raw
// floor's post of the same output; a relay round's time runs from since() to the result's arrival.
static void megabyte_reads_beside_floor(benchmark::State& state, const ToolOutput& output,
                                        std::shared_ptr<Engine> engine, int rounds, const std::string& relay_name,
                                        const std::string& floor_name,
                                        const std::function<std::chrono::steady_clock::time_point(RelayService&)>& since) {
  RelayService relay_svc;
  auto relay = start_relay(RelayConfig{relay_svc.svc.url(), "d", "l", "1", true, Platform::Darwin},
                           std::make_shared<AllowingHost>(), std::move(engine), {});
  if (!relay_svc.first_poll()) {
    state.SkipWithError("no poll");
    return;
  }
  test::FakeService floor_svc;
  floor_svc.set_requests_per_connection(1000000);
  RawClient raw(floor_svc.port());
  int commands = 0;
  auto relay_round = [&]() -> double {
    relay_svc.svc.clear_requests();
    if (!relay_svc.run(*relay, command_now("command-" + std::to_string(++commands), "clipboard_read"))) return -1;
    auto results = relay_svc.svc.requests("/api/computer/result");
    if (results.size() != 1 || results[0].body.size() < 1000000) return -1;
    return std::chrono::duration<double, std::milli>(results[0].at - since(relay_svc)).count();
  };
  report_rounds(state, [&] { return floor_result_ms(raw, floor_svc, output); }, relay_round, rounds, relay_name,
                floor_name);
  relay->shutdown_relay();
}

static ToolOutput megabyte_clipboard_output(const std::string& text) {
  ToolOutput output = text_output(text);
  output.structured = Json{{"text", text}};
  return output;
}

static void BM_MegabyteResultToPostedBody(benchmark::State& state) {
  const ToolOutput output = megabyte_clipboard_output(megabyte_text());
  auto engine = std::make_shared<MegabyteEngine>(output);
  megabyte_reads_beside_floor(state, output, engine, 15, "relay_ms", "floor_ms",
                              [&](RelayService&) { return engine->handed_over(); });
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_MegabyteResultToPostedBody)->Iterations(1)->Unit(benchmark::kMillisecond);

// A megabyte answer: a poll answered with a 1 MB clipboard_write command, from sending the poll
// to the parsed command.
//   relay:  the relay's own steps: its transport's exchange (the HTTP client and the reading of
//           the answer), the poll answer's reading and the command's parse.
//   floor:  the same poll body written on a raw socket on a kept connection, the answer read
//           whole (refused past the relay's size limit) and parsed once with nlohmann's DOM
//           parser under the relay's rules (no repeated member, bounded nesting); the command
//           taken out of it.
// Both against a fake service of the same make answering the same text. Goal: relay at most
// 1.5x the floor (medians, milliseconds).
static void BM_MegabyteAnswerToCommand(benchmark::State& state) {
  Json command = {{"id", "command-megabyte"},
                  {"tool", "clipboard_write"},
                  {"args", {{"text", megabyte_text()}}},
                  {"deadlineAt", ms_from_now(std::chrono::minutes(60))}};
  const std::string answer_text = to_compact(Json{{"command", command}, {"nextPollMs", 30000}});
  ComputerStatus status;
  status.enabled = true;
  status.engine = EngineStatus{EngineState::Ready, "agent-desktop", "1.0.0", std::nullopt};
  const PollFacts facts{"1", nullptr, false, 0};
  const std::string token = test::FakeService::device_token();

  test::FakeService svc;
  svc.set_requests_per_connection(1000000);
  HttpTransport transport(svc.url());
  test::FakeService floor_svc;
  floor_svc.set_requests_per_connection(1000000);
  RawClient raw(floor_svc.port());

  auto relay_round = [&]() -> double {
    svc.clear_requests();
    svc.queue("/api/computer/poll", test::reply(200, answer_text));
    auto begin = std::chrono::steady_clock::now();
    auto response = transport.send_json(RelayRequest{{AuthKind::Device, token}, 35s, build_poll_body(status, facts),
                                                     std::nullopt, Endpoint::Poll});
    if (!response || response->status != 200) return -1;
    auto answer = parse_poll_response(response->body);
    if (!answer || !answer->command) return -1;
    auto parsed = parse_relay_command(*answer->command, false);
    auto end = std::chrono::steady_clock::now();
    if (!parsed || parsed->tool.tool != Tool::ClipboardWrite) return -1;
    return std::chrono::duration<double, std::milli>(end - begin).count();
  };
  auto floor_round = [&]() -> double {
    floor_svc.clear_requests();
    floor_svc.queue("/api/computer/poll", test::reply(200, answer_text));
    auto begin = std::chrono::steady_clock::now();
    auto response = raw.post("/api/computer/poll", token, to_compact(build_poll_body(status, facts)));
    if (!response || response->status != 200) return -1;
    auto body = floor_parse(response->body);
    if (!body || !body->is_object() || !body->contains("command")) return -1;
    Json taken = std::move((*body)["command"]);
    auto end = std::chrono::steady_clock::now();
    if (!taken["args"]["text"].is_string()) return -1;
    return std::chrono::duration<double, std::milli>(end - begin).count();
  };
  report_rounds(state, floor_round, relay_round, 15, "relay_ms", "floor_ms");
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_MegabyteAnswerToCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same megabyte read from the clipboard through the agent-desktop engine and a fake helper
// (tests/fixtures/fake_agent_desktop), so what a person waits for: from the poll's answer to the
// result's arrival, the helper's start, its reading of the text and its reply included. Beside
// it, the raw-socket floor of BM_MegabyteResultToPostedBody posting the same body. No goal: the
// helper's own time is in the first figure only.
static void BM_MegabyteClipboardReadThroughHelper(benchmark::State& state) {
  const std::string text = megabyte_text();
  test::FakeScenario scenario;
  scenario.write("clipboard.txt", text);
  auto helper = test::fixture_path("fake_agent_desktop");
  if (!std::filesystem::exists(helper)) {
    state.SkipWithError("the fake agent-desktop helper isn't built");
    return;
  }
  // From the answer to the poll that hands the command over (the round's first request).
  auto answered = [](RelayService& service) { return service.svc.requests("/api/computer/poll").at(0).answered; };
  megabyte_reads_beside_floor(state, megabyte_clipboard_output(text),
                              std::make_shared<engine::AgentDesktopEngine>(helper, std::nullopt), 9,
                              "through_helper_ms", "raw_post_ms", answered);
}
BENCHMARK(BM_MegabyteClipboardReadThroughHelper)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
