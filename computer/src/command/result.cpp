#include "command/result.h"

#include <iterator>

#include <fmt/format.h>

#include "orv/base64.h"
#include "orv/log.h"
#include "relay/device_token.h"
#include "relay/session.h"
#include "relay/relay_state.h"

namespace orv::computer {
namespace {

// A success's body: '{', then "claimGeneration" when there is one, then these around the id and
// the written result, then '}'.
constexpr std::string_view kIdMember = R"("id":)";
constexpr std::string_view kSuccessMiddle = R"(,"ok":true,"result":)";

constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
                                                     std::chrono::milliseconds(6000)};

}  // namespace

WrittenSuccess write_success(const ResultSuccess& s) {
  std::string out;
  out += '{';
  auto member = [&out](std::string_view name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  if (s.image) {
    // Base64 is the posted form only: the picture travels as its bytes up to here. Its
    // alphabet needs no escaping.
    member("image");
    out += R"({"base64":")";
    out += base64_encode(s.image->bytes);
    out += '"';
    if (s.image->height) fmt::format_to(std::back_inserter(out), R"(,"height":{})", *s.image->height);
    out += R"(,"mimeType":)";
    append_compact_string(out, s.image->mime_type);
    if (s.image->width) fmt::format_to(std::back_inserter(out), R"(,"width":{})", *s.image->width);
    out += '}';
  }
  if (s.structured) {
    member("structured");
    append_compact(out, *s.structured);
  }
  if (s.text) {
    member("text");
    append_compact_string(out, *s.text);
  }
  out += '}';
  return {std::move(out)};
}

std::string result_body(const ToolResult& result) {
  if (const auto* s = std::get_if<WrittenSuccess>(&result.outcome)) {
    std::string body;
    body.reserve(s->result.size() + result.id.size() + 64);
    body += '{';
    if (result.claim_generation)
      fmt::format_to(std::back_inserter(body), R"("claimGeneration":{},)", *result.claim_generation);
    body += kIdMember;
    append_compact_string(body, result.id);
    body += kSuccessMiddle;
    body += s->result;
    body += '}';
    return body;
  }
  Json body = {{"id", result.id}, {"ok", false}};
  if (result.claim_generation) body["claimGeneration"] = *result.claim_generation;
  if (const auto* f = std::get_if<ResultFailure>(&result.outcome)) {
    body["error"] = f->error;
    if (f->uncertain) body["uncertain"] = true;
    if (f->input_stopped) body["inputStopped"] = true;
  } else {
    const auto& a = std::get<ResultApproval>(result.outcome);
    body["error"] = a.error;
    body["needsApproval"] = {{"targetHash", a.target_hash}, {"reason", a.reason}, {"target", a.target}, {"facts", a.facts}};
  }
  return to_compact(body);
}

std::uint64_t serialized_result_size(const std::string& id, const WrittenSuccess& success) {
  std::string quoted_id;
  append_compact_string(quoted_id, id);
  return 1 + kIdMember.size() + quoted_id.size() + kSuccessMiddle.size() + success.result.size() + 1;
}

void post_result(RelayShared& shared, const ToolResult& result) {
  std::string body;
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
        {AuthKind::Device, token}, std::chrono::seconds(30), CompactJson{body}, abandon, Endpoint::Result,
        /*answer_unused=*/true});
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
