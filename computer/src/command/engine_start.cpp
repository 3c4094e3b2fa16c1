// Bringing the engine in line with the settings and permissions.
#include "command/engine_start.h"

#include "orv/log.h"
#include "orv/text.h"

namespace orv::computer {
namespace {

// A failed start is retried automatically only after five minutes.
constexpr std::chrono::seconds kStartRetryBlock{300};

}  // namespace

void ensure_engine_started(RelayShared& shared) {
  auto read = shared.host.permissions();
  // The gate returns nothing once it has closed, and then nothing is changed.
  if (!read) return;  // shut down
  Permissions perms = *read;
  ComputerStatus before = shared.status_copy();
  bool changed = perms != before.permissions;
  if (changed) shared.status.publish([&](ComputerStatus& s) { s.permissions = perms; });

  // The engine is wanted only when control is enabled and, on Darwin, both accessibility and
  // screen recording are granted; other platforms need neither.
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

  // A running engine is stopped when the permissions change, and is started again below under the
  // new ones.
  if (changed && engine.is_running()) engine.stop();
  if (engine.is_running()) return;
  // After a failed start with unchanged permissions, a new start waits until 300 s have passed; a
  // clock reading earlier than the failure also waits. E.g. a failure at t=100 s and a call at
  // t=350 s gives 250 s < 300 s, so the call returns. A permission change skips this block.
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

  // Starting is published before the start, which blocks.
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
      // The error shown in the status is cut to 300 characters.
      s.engine.error = take_chars(started.error(), 300);
      s.engine.status = EngineState::Error;
    });
  }
}

}  // namespace orv::computer
