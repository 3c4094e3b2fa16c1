// JSON reading with the rules the computer API needs, and small lookups on untyped trees.
//
// nlohmann::json keeps object keys in a std::map, so objects are always in ascending byte
// order and compact output (to_compact) is the canonical form that hashes and fingerprints use.
// Thread-safety: every function here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv {

using Json = nlohmann::json;

struct JsonReadOptions {
  // A member repeated inside one object is an error (nlohmann would keep the last one silently).
  bool reject_duplicate_members = true;
  // Objects and arrays nested deeper than this are refused instead of recursing without bound.
  std::size_t max_depth = 512;
};

// Parses one whole JSON text (white space around it allowed). The error is a short sentence.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text,
                                                         JsonReadOptions options = {});

// Compact JSON text; invalid UTF-8 in strings is replaced rather than throwing. The text is
// nlohmann's own compact dump (with error_handler_t::replace) byte for byte, written in one pass
// without its per-byte decoding wherever a string is valid UTF-8.
[[nodiscard]] std::string to_compact(const Json& value);
// The same, appended to out.
void append_compact(std::string& out, const Json& value);
// A text as the compact JSON string that to_compact writes for it, appended to out (no Json
// value is built, so a large text is not copied first).
void append_compact_string(std::string& out, std::string_view text);

// The value stored under key when value is an object holding it; nullptr otherwise.
[[nodiscard]] const Json* json_object_get(const Json& value, std::string_view key);

// A copy of the value under key when it is a string.
[[nodiscard]] std::optional<std::string> json_get_string(const Json& value, std::string_view key);

// A finite number with no fractional part and magnitude at most 2^53 - 1.
[[nodiscard]] std::optional<std::int64_t> json_whole_number(const Json& value);

// A finite number truncated toward zero, saturating at the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> json_saturating_i64(const Json& value);

// Saturating conversion of a double (NaN gives nullopt).
[[nodiscard]] std::optional<std::int64_t> saturating_i64(double value);

// Truthiness as the helpers' replies use it: absent/null false, booleans themselves,
// numbers when not zero, strings when not empty, arrays and objects true.
[[nodiscard]] bool json_truthy(const Json* value);

// The string elements of a JSON array, in order; other elements are skipped.
[[nodiscard]] std::vector<std::string> json_string_items(const Json& array);

}  // namespace orv
