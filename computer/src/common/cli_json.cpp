/*
 * Turns JSON values into command-line text the way a browser script converts values to strings.
 * json_to_cli_arg switches on the JSON type, sends every number, integer or not, through
 * format_number_arg as a double, and recurses into array elements.
 */
#include "common/cli_json.h"

#include <charconv>
#include <cmath>

namespace orv::computer {

std::string format_number_arg(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Also catches negative zero, which fixed formatting would write as "-0".
  if (value == 0) return "0";
  char buf[400];
  std::to_chars_result r;
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    // Precision 0 writes the exact decimal value of the whole number.
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
  } else if (std::fabs(value) >= 1e21) {
    // Fixed notation would write every digit of the exact value (1e23 as 99999999999999991611392):
    // take the shortest digits and write zeros in place of the exponent.
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, r.ptr);  // such as -1.5e+300
    std::size_t e = text.find('e');
    std::string out;
    for (char c : text.substr(0, e))
      if (c != '.') out += c;
    // digits counts the significand's digits without the sign: -1.5e+300 gives "-15", digits 2,
    // and 300 + 1 - 2 = 299 zeros are appended.
    std::size_t digits = out.size() - (value < 0 ? 1 : 0);
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    out.append(static_cast<std::size_t>(exponent) + 1 - digits, '0');
    return out;
  } else {
    // With no precision, fixed notation gives the shortest digits that read back as the same
    // double, so 0.1 prints as 0.1 rather than its exact binary value.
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
        if (!item.is_null()) out += json_to_cli_arg(&item);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

}  // namespace orv::computer
