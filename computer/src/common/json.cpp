/*
 * Parses JSON through nlohmann's SAX interface into a DOM, refusing repeated members and over-deep
 * nesting as it goes. It writes JSON compactly, escaping strings by a hand-written fast path and
 * falling back to nlohmann's dump for anything that path cannot take. The remaining functions are
 * lenient readers: they look up members, pull whole or saturated integers out of any of the three
 * number types, and judge truthiness. Each gives an empty result rather than failing when the type
 * is wrong.
 */
#include "orv/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include "orv/text.h"

namespace orv {
namespace {

// Builds a DOM while checking member repetition and depth. nlohmann's own DOM parser
// cannot report a repeated member, so this mirrors it with the two extra rules.
class CheckingBuilder {
 public:
  explicit CheckingBuilder(JsonReadOptions options) : options_(options) {}

  // Every scalar callback goes through put, which places the value in the innermost open container
  // or, when none is open, makes it the result.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  // Keys are tracked per open object, so the same name in two sibling or nested objects is
  // allowed; only a repeat inside one object is refused. When repeats are allowed, put's
  // operator[] makes the later value replace the earlier one.
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (options_.reject_duplicate_members && !f.keys.insert(k).second) {
      error_ = "a member occurs twice: " + k;
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // Only the first message is kept; returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // One open container: its value under construction, the key the next value belongs to (objects
  // only), and the keys already seen in it.
  struct Frame {
    Json value;
    std::string pending_key;
    std::set<std::string> keys;
  };

  // Refuses when max_depth containers are already open: with max_depth 2, [[1]] parses but [[[1]]]
  // fails at the third '['.
  bool open(Json container) {
    if (stack_.size() >= options_.max_depth) {
      error_ = "the JSON text is nested too deeply";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }
  bool close() {
    // The finished container is moved out before pop_back destroys its frame, then added to its
    // parent like any scalar.
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.pending_key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }

  JsonReadOptions options_;
  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, JsonReadOptions options) {
  CheckingBuilder builder(options);
  bool ok = false;
  try {
    // strict makes any text after the first value an error, and comments are not accepted. An
    // exception thrown during the parse becomes the error text, and a false result without a
    // message of ours gets a generic one.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

namespace {

// Compact dump; error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing.
std::string nlohmann_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// SWAR tests on eight bytes at once; each is exact as a yes or no for the block as a whole.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Subtracting 1 turns a zero byte into 0xFF by borrow, and its high bit survives the mask with ~v.
// has_byte first XORs so that the searched byte becomes zero: '"' (0x22) XOR 0x22 = 0.
constexpr bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
constexpr bool has_byte(std::uint64_t v, unsigned char c) { return has_zero_byte(v ^ (kOnes * c)); }
constexpr bool has_byte_below(std::uint64_t v, unsigned char n) { return ((v - kOnes * n) & ~v & kHighs) != 0; }
// True when none of the eight bytes is a control character, '"', '\\' or outside ASCII: the
// block is written as it stands.
bool plain_block(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  // has_byte_below runs only after the high-bit test has shown that all eight bytes are below
  // 0x80.
  return (v & kHighs) == 0 && !has_byte_below(v, 0x20) && !has_byte(v, '"') && !has_byte(v, '\\');
}

// The string as nlohmann's dump_escaped writes valid UTF-8 (ensure_ascii off): the quote, the
// backslash and the controls \b \t \n \f \r by their short escapes, other characters below
// 0x20 as \u00xx (lower-case hexadecimal), everything else (DEL and non-ASCII included) as it
// stands. False, with out left part-written, at the first byte that is not valid UTF-8.
bool append_valid_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // the start of the bytes not yet appended
  out += '"';
  while (p < end) {
    // Plain blocks are skipped without copying; they join the pending run that is appended in one
    // piece later.
    if (end - p >= 8 && plain_block(p)) {
      p += 8;
      continue;
    }
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // A length of 0 marks an invalid sequence; append_compact_string then discards what was
      // written.
      std::size_t len = utf8_char_length(s, static_cast<std::size_t>(p - s.data()));
      if (len == 0) return false;
      p += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    // The pending run is flushed before the escape so that bytes leave in order: for "a\nb", '"a'
    // is appended, then the two-character escape, and 'b"' at the end.
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    // Both the run start and p move past the escaped byte.
    run = ++p;
  }
  out.append(run, end);
  out += '"';
  return true;
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  // 24 characters cover the longest 64-bit value, 20 digits, plus a sign.
  char digits[24];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), v);
  out.append(digits, end);
}

}  // namespace

void append_compact_string(std::string& out, std::string_view text) {
  // start marks where this string begins, so a failed fast path can be cut back to it.
  std::size_t start = out.size();
  out.reserve(start + text.size() + 2);
  // Expected to hold: nearly every text the relay writes is valid UTF-8.
  if (append_valid_string(out, text)) return;
  // Drops the part-written output and has nlohmann write the whole string, with bad bytes
  // replaced.
  out.resize(start);
  out += nlohmann_compact(Json(std::string(text)));
}

// Writes null, booleans, integers, strings and containers itself, recursing through arrays and
// objects, and leaves floats, binary and discarded values to nlohmann. Members come out in the
// order the object type iterates them.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(out, value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<Json::number_unsigned_t>()); return;
    case Json::value_t::string: append_compact_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact_string(out, key);
        out += ':';
        append_compact(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::number_float:  // nlohmann's shortest round-trip form
    case Json::value_t::binary:
    case Json::value_t::discarded: out += nlohmann_compact(value); return;
  }
}

std::string to_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// The pointer refers into value and is usable only while value lives unchanged. A value that is
// not an object, or a missing key, gives nullptr.
const Json* json_object_get(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member that exists but is not a string gives nullopt, the same as a missing one.
std::optional<std::string> json_get_string(const Json& value, std::string_view key) {
  const Json* v = json_object_get(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Any number type counts if it holds a whole number within ±(2^53 − 1), where every integer is
// exact as a double: 3.0 gives 3, while 3.5, 1e16, strings and booleans give nullopt.
std::optional<std::int64_t> json_whole_number(const Json& value) {
  constexpr std::int64_t kMax = 9007199254740991;  // 2^53 - 1
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v > kMax || v < -kMax) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > static_cast<double>(kMax)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Truncates toward zero first, so -1.9 gives -1 and 1e19 gives INT64_MAX; only NaN gives nullopt.
std::optional<std::int64_t> saturating_i64(double d) {
  if (std::isnan(d)) return std::nullopt;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Unlike json_whole_number, values out of range clamp instead of failing: unsigned 2^64 − 1 gives
// INT64_MAX. Infinities are refused before they could saturate.
std::optional<std::int64_t> json_saturating_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return saturating_i64(d);
  }
  return std::nullopt;
}

// Missing, null, false, zero, NaN and the empty string are false; every array and object, even an
// empty one, is true.
bool json_truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) {
    double d = value->get<double>();
    return d != 0.0 && !std::isnan(d);
  }
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return true;
}

// A value that is not an array gives an empty list, and items that are not strings are skipped
// silently.
std::vector<std::string> json_string_items(const Json& array) {
  std::vector<std::string> items;
  if (!array.is_array()) return items;
  for (const auto& item : array)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

}  // namespace orv
