// The record posted for each answered command, how a success is measured against the size
// limit, and the posting itself (a re-token on 401, bounded retries on server and network errors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer {

struct RelayShared;

// What a success carries, as the step gave it.
struct ResultSuccess {
  std::optional<std::string> text;
  std::optional<ToolImage> image;
  std::optional<Json> structured;
};

// A success as it is posted: its "result" object written once as compact JSON (members in byte
// order), which the size check measures and the post sends as it stands.
struct WrittenSuccess {
  std::string result;
};

struct ResultFailure {
  std::string error;
  bool uncertain = false;
  bool input_stopped = false;
};

struct ResultApproval {
  std::string error;
  std::string target_hash;
  std::string reason;
  Json target;
  Json facts;
};

struct ToolResult {
  std::optional<std::uint64_t> claim_generation;
  std::string id;
  std::variant<WrittenSuccess, ResultFailure, ResultApproval> outcome;
};

// The "result" object: "image" ("base64", "height", "mimeType", "width"), "structured" and
// "text", each only when present. Throws only when memory runs out.
[[nodiscard]] WrittenSuccess write_success(const ResultSuccess& success);

// The posted body as compact JSON text (keys in byte order; absent members left out).
[[nodiscard]] std::string result_body(const ToolResult& result);

// Bytes of {"id":…,"ok":true,"result":{…}} as compact JSON.
[[nodiscard]] std::uint64_t serialized_result_size(const std::string& id, const WrittenSuccess& success);

// Sends the result; logs its own failures. Never throws.
// Stops retrying at shutdown.
void post_result(RelayShared& shared, const ToolResult& result);

}  // namespace orv::computer
