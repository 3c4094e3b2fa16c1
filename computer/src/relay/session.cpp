// The relay's life: sessions back to back until shutdown. A session brings the engine in line
// with the settings and permissions, obtains a device token, sends one poll and handles at
// most one command. A failed session is followed by an exponential back-off.
#include <algorithm>
#include <thread>
#include <utility>

#include "orv/log.h"
#include "orv/text.h"
#include "relay/session.h"
#include "relay/device_token.h"
#include "relay/poll.h"
#include "command/command_path.h"

namespace orv::computer {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSignedOutRetry{20000};
constexpr milliseconds kPollTimeout{35000};
constexpr std::chrono::seconds kStartRetryBlock{300};

struct SessionOutcome {
  std::optional<std::string> error;
  bool handed_on = false;  // another thread does the relay's work now
};

// What the relay keeps from one session to the next.
struct SessionRun {
  std::uint32_t failures = 0;  // failed sessions in a row
  // A poll was refused with a token issued for it, and no poll answer has been read since.
  bool fresh_token_refused = false;
};

milliseconds backoff_for(std::uint32_t failures) {
  std::uint32_t n = std::min<std::uint32_t>(failures, 5);
  return std::min(milliseconds(2000LL << n), milliseconds(60000));
}

// Gives an error text when the session failed.
SessionOutcome run_relay_session(const std::shared_ptr<RelayShared>& shared_ptr, std::stop_token wake,
                                             std::stop_token poll_abort, SessionRun& run) {
  RelayShared& shared = *shared_ptr;
  ensure_engine_started(shared);

  if (shared.status_copy().link == LinkState::Offline) shared.tokens.invalidate();

  auto fetched = shared.tokens.current(shared.shutdown.get_token());
  if (!fetched) return {fetched.error()};
  if (!*fetched) {
    sleep_unless_cancelled(shared, kSignedOutRetry, wake);
    return {};
  }
  const FetchedToken token = **fetched;

  auto poll_start = shared.clock->steady_now();
  Json body = build_poll_body(shared.status_copy(), PollFacts{shared.config.app_version, shared.browser_engine.get(),
                                                              shared.desktop_only, shared.phone_consent_epoch.load()});
  auto response = shared.transport->send_json(
      RelayRequest{{AuthKind::Device, token.token}, kPollTimeout, std::move(body), poll_abort, Endpoint::Poll});
  if (!response) return {response.error()};
  if (response->status == 401) {
    shared.tokens.invalidate();
    // A refusal is no failure: the next session asks for a new token at once, also after a
    // failure (when the token refused was issued for this poll). Only a service that refuses
    // the tokens it has just issued time after time is backed off from, from the second such
    // refusal on, so that it doesn't get a token request and a poll with no pause at all.
    if (token.fresh && std::exchange(run.fresh_token_refused, true)) return {std::string("poll 401")};
    return {};
  }
  if (response->status < 200 || response->status > 299) return {fmt::format("poll {}", response->status)};
  auto answer = parse_poll_response(response->body);
  if (!answer) return {std::string("poll: malformed")};

  run = SessionRun{};
  shared.status.publish([&](ComputerStatus& s) {
    s.link = LinkState::Connected;
    s.paused = answer->paused;
    s.control_held = answer->control_held;
    s.phone_call = answer->phone_call;
  });

  // After an answered command the next poll goes out at once. A command dropped without an
  // answer is followed by the normal wait, so that a service that keeps offering it is not
  // polled in a tight loop.
  if (answer->command) {
    switch (handle_command(shared_ptr, *answer)) {
      case CommandEnd::Answered: return {};
      case CommandEnd::HandedOn: return {std::nullopt, true};
      case CommandEnd::Dropped: break;
    }
  }
  auto delay = next_poll_delay(shared.status_copy(), *answer, shared.clock->steady_now() - poll_start);
  sleep_unless_cancelled(shared, delay, wake);
  return {};
}

}  // namespace

void sleep_unless_cancelled(RelayShared& shared, milliseconds duration, std::stop_token token) {
  if (duration <= milliseconds::zero()) return;
  (void)shared.clock->sleep_for(duration, token);
}

void ensure_engine_started(RelayShared& shared) {
  auto read = shared.host.permissions();
  if (!read) return;  // shut down
  Permissions perms = *read;
  ComputerStatus before = shared.status_copy();
  bool changed = perms != before.permissions;
  if (changed) shared.status.publish([&](ComputerStatus& s) { s.permissions = perms; });

  bool wanted = before.enabled && ((perms.accessibility && perms.screen_recording) ||
                                   shared.config.platform != Platform::Darwin);
  Engine& engine = *shared.engine;
  if (!wanted) {
    if (engine.is_running()) engine.stop();
    if (before.engine.status != EngineState::Off) {
      shared.status.publish([](ComputerStatus& s) {
        s.engine.status = EngineState::Off;
        s.engine.error.reset();
      });
    }
    return;
  }

  if (changed && engine.is_running()) engine.stop();
  if (engine.is_running()) return;
  if (before.engine.status == EngineState::Error && !changed) {
    std::optional<std::chrono::steady_clock::time_point> failed_at;
    {
      std::lock_guard lock(shared.start_failure_mu);
      failed_at = shared.last_start_failure;
    }
    if (failed_at) {
      auto now = shared.clock->steady_now();
      if (now < *failed_at || std::chrono::duration_cast<std::chrono::seconds>(now - *failed_at) < kStartRetryBlock) {
        return;
      }
    }
  }

  shared.status.publish([](ComputerStatus& s) {
    s.engine.status = EngineState::Starting;
    s.engine.error.reset();
  });
  auto started = engine.start(shared.shutdown.get_token());
  if (started) {
    std::string name = engine.name();
    log_info(kRelayTarget, "computer-engine-ready engine={} version={}", name, *started);
    shared.status.publish([&](ComputerStatus& s) {
      s.engine.name = name;
      s.engine.version = *started;
      s.engine.error.reset();
      s.engine.status = EngineState::Ready;
    });
  } else {
    {
      std::lock_guard lock(shared.start_failure_mu);
      shared.last_start_failure = shared.clock->steady_now();
    }
    log_warn(kRelayTarget, "computer-engine-failed error={}", started.error());
    shared.status.publish([&](ComputerStatus& s) {
      s.engine.error = take_chars(started.error(), 300);
      s.engine.status = EngineState::Error;
    });
  }
}

void run_relay(std::shared_ptr<RelayShared> shared) {
  shared->relay_thread.store(std::this_thread::get_id());
  SessionRun run;
  std::stop_token shutdown = shared->shutdown.get_token();
  while (!shutdown.stop_requested()) {
    // The session's tokens also end with the shutdown, which may come between the check
    // above and the taking of a fresh token.
    LinkedStopSource wake_link(shared->wake.token());
    std::stop_callback wake_on_shutdown(shutdown, [&] { wake_link.request_stop(); });
    LinkedStopSource abort_link(shared->poll_abort.token());
    std::stop_callback abort_on_shutdown(shutdown, [&] { abort_link.request_stop(); });
    std::stop_token wake = wake_link.token();
    std::stop_token poll_abort = abort_link.token();
    auto outcome = run_relay_session(shared, wake, poll_abort, run);
    if (outcome.handed_on) return;  // this thread is left with an abandoned executor
    if (!outcome.error) continue;
    // A session cut short by a restart or wake-up is neither counted nor reported.
    if (wake.stop_requested() || poll_abort.stop_requested()) continue;
    ++run.failures;
    shared->status.publish([](ComputerStatus& s) { s.link = LinkState::Offline; });
    log_warn(kRelayTarget, "computer-relay-error error={}", *outcome.error);
    sleep_unless_cancelled(*shared, backoff_for(run.failures), wake);
  }
  shared->relay_thread_ended.set(true);
}

}  // namespace orv::computer
