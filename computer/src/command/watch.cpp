// Keeping a running step in line with the service: is it still wanted?
#include "command/device_token.h"
#include "command/relay_state.h"
#include "command/watch.h"
#include "orv/log.h"

namespace orv::computer {

// Only a 2xx response whose body has a boolean "stop" gives Stop or Continue; no response, any
// other status, or a missing or non-boolean "stop" all give Unconfirmed. The request carries the
// device token and a 5 s limit, and cancel ends it early.
CheckVerdict request_check(RelayShared& shared, std::optional<std::uint64_t> claim_generation, const std::string& id,
                           bool input_stopped, std::stop_token cancel) {
  std::string token = shared.tokens.current_or_last(cancel);
  Json body = {{"id", id}};
  if (claim_generation) body["claimGeneration"] = *claim_generation;
  if (input_stopped) body["inputStopped"] = true;
  auto response = shared.transport->send_json(
      RelayRequest{{AuthKind::Device, token}, std::chrono::seconds(5), std::move(body), cancel, Endpoint::Check});
  if (!response || response->status < 200 || response->status > 299) return CheckVerdict::Unconfirmed;
  const Json* stop = json_object_get(response->body, "stop");
  if (stop == nullptr || !stop->is_boolean()) return CheckVerdict::Unconfirmed;
  return stop->get<bool>() ? CheckVerdict::Stop : CheckVerdict::Continue;
}

namespace {

void mark_stopped(StepFlags& flags, CheckVerdict verdict, std::stop_source& stop) {
  // The unconfirmed flag is written before stopped is set and before the stop request, so it is
  // already in place when either of those is seen.
  flags.unconfirmed.exchange(verdict == CheckVerdict::Unconfirmed);
  flags.stopped.exchange(true);
  stop.request_stop();
}

}  // namespace

bool check_still_wanted_once(RelayShared& shared, const RelayCommand& command, std::stop_source& stop,
                             StepFlags& flags, std::stop_token cancel) {
  if (stop.stop_requested()) return false;
  // A phone-origin command is stopped without asking the service once phone calls are no longer
  // allowed, and its flags are left as they were.
  if (command.call_origin == CallOrigin::Phone && !shared.status_copy().allow_phone_calls) {
    stop.request_stop();
    return false;
  }
  CheckVerdict verdict = request_check(shared, command.claim_generation, command.id, false, cancel);
  if (verdict == CheckVerdict::Continue) return true;
  mark_stopped(flags, verdict, stop);
  return false;
}

void watch_still_wanted(RelayShared& shared, const RelayCommand& command, std::stop_token done, StepFlags& flags,
                        std::stop_source stop, bool acting, std::chrono::milliseconds first_wait) {
  std::chrono::milliseconds wait = first_wait;
  while (true) {
    // done both cuts this sleep short and, passed on to request_check, cancels a check under way;
    // the second look at done after the check drops the verdict of a check that was cut off.
    if (wait > std::chrono::milliseconds::zero()) shared.clock->sleep_for(wait, done);
    // From the second pass on, each wait is kWatchInterval counted from the end of the previous
    // check, so checks run about 3 s plus the request's own time apart.
    wait = kWatchInterval;
    if (done.stop_requested()) return;
    CheckVerdict verdict = request_check(shared, command.claim_generation, command.id, false, done);
    if (done.stop_requested()) return;
    if (verdict == CheckVerdict::Continue) continue;
    if (verdict == CheckVerdict::Unconfirmed && !acting) continue;  // a read is never stopped for want of an answer
    mark_stopped(flags, verdict, stop);
    return;
  }
}

}  // namespace orv::computer
