/*
 * Turns a JSON value into the text of a command-line argument. A missing value gives "undefined",
 * null "null", booleans "true" or "false", and strings their own text. Numbers go through
 * format_number_arg. Arrays join their items with commas, so [[1,2],null,3] gives "1,2,,3", and
 * objects give "[object Object]".
 */
#include "cli_json.h"

#include <charconv>
#include <cmath>

namespace orv::computer {

// NaN and the infinities get words. Zero, including -0, gives "0" because -0 == 0.
std::string format_number_arg(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  char buf[400];
  std::to_chars_result r;
  // A whole number below 1e21 in size has no fractional digits, so 3.0 gives "3". Anything else
  // takes the shortest fixed form that reads back to the same double, so 1e-7 gives "0.0000001".
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    // Precision 0 writes the exact decimal value of the whole number.
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

std::string json_to_cli_arg(const Json* value) {
  if (value == nullptr) return "undefined";
  switch (value->type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return format_number_arg(value->get<double>());
    case Json::value_t::string: return value->get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : *value) {
        if (!first) out += ',';
        first = false;
        // A null item adds nothing between its commas, and a nested array is written flat into the
        // outer one.
        if (!item.is_null()) out += json_to_cli_arg(&item);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

}  // namespace orv::computer
