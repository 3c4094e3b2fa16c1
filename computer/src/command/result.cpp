#include "command/result.h"

#include <limits>

#include "orv/base64.h"
#include "orv/log.h"
#include "relay/device_token.h"
#include "relay/session.h"
#include "relay/relay_state.h"

namespace orv::computer {
namespace {

Json result_object(const ResultSuccess& s) {
  Json r = Json::object();
  if (s.text) r["text"] = *s.text;
  if (s.structured) r["structured"] = *s.structured;
  if (s.image) {
    // Base64 is the posted form only: the picture travels as its bytes up to here.
    Json image = {{"base64", base64_encode(s.image->bytes)}, {"mimeType", s.image->mime_type}};
    if (s.image->width) image["width"] = *s.image->width;
    if (s.image->height) image["height"] = *s.image->height;
    r["image"] = std::move(image);
  }
  return r;
}

constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
                                                     std::chrono::milliseconds(6000)};

}  // namespace

Json result_body(const ToolResult& result) {
  Json body = {{"id", result.id}};
  if (result.claim_generation) body["claimGeneration"] = *result.claim_generation;
  if (const auto* s = std::get_if<ResultSuccess>(&result.outcome)) {
    body["ok"] = true;
    body["result"] = result_object(*s);
  } else if (const auto* f = std::get_if<ResultFailure>(&result.outcome)) {
    body["ok"] = false;
    body["error"] = f->error;
    if (f->uncertain) body["uncertain"] = true;
    if (f->input_stopped) body["inputStopped"] = true;
  } else {
    const auto& a = std::get<ResultApproval>(result.outcome);
    body["ok"] = false;
    body["error"] = a.error;
    body["needsApproval"] = {{"targetHash", a.target_hash}, {"reason", a.reason}, {"target", a.target}, {"facts", a.facts}};
  }
  return body;
}

std::uint64_t serialized_result_size(const std::string& id, const ResultSuccess& success) {
  try {
    Json measured = {{"id", id}, {"ok", true}, {"result", result_object(success)}};
    return to_compact(measured).size();
  } catch (const std::exception&) {
    return std::numeric_limits<std::uint64_t>::max();
  }
}

void post_result(RelayShared& shared, const ToolResult& result) {
  Json body;
  try {
    body = result_body(result);
  } catch (const std::exception& ex) {
    log_warn(kRelayTarget, "computer-result-unserializable error={}", ex.what());
    return;
  }
  // The waits between attempts end at shutdown; the send after it still goes out, bounded
  // by the shutdown's own limit.
  std::stop_token shutdown = shared.shutdown.get_token();
  std::stop_token abandon = shared.abandon.get_token();
  std::string token = shared.tokens.current_or_last(abandon);
  bool retokened = false;
  int retries = 0;
  while (true) {
    auto response = shared.transport->send_json(RelayRequest{
        {AuthKind::Device, token}, std::chrono::seconds(30), body, abandon, Endpoint::Result, /*answer_unused=*/true});
    if (response) {
      std::uint16_t status = response->status;
      if (status >= 200 && status <= 299) return;
      if (status == 401 && !retokened) {
        retokened = true;
        shared.tokens.invalidate();
        auto fetched = shared.tokens.current(abandon);
        if (fetched && *fetched) {
          token = (*fetched)->token;
          continue;
        }
      }
      if (status < 500) {
        log_warn(kRelayTarget, "computer-result-refused status={}", status);
        return;
      }
      log_warn(kRelayTarget, "computer-result-retry status={}", status);
    } else {
      log_warn(kRelayTarget, "computer-result-retry error={}", response.error());
    }
    if (retries >= 3 || shutdown.stop_requested()) {
      log_warn(kRelayTarget, "computer-result-lost");
      return;
    }
    sleep_unless_cancelled(shared, kRetryWaits[retries], shutdown);
    ++retries;
  }
}

}  // namespace orv::computer
