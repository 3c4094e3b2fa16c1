/*
 * Gives the reason a link or path is not opened, or none. The checks run in order: empty, a
 * leading "-", then a NUL byte.
 */
#include "platform/opener.h"

namespace orv::platform {

std::optional<std::string> opener_argument_error(std::string_view text) {
  if (text.empty()) return "there is nothing to open";
  if (text.front() == '-') return "a link or path that begins with \"-\" is not opened";
  if (text.find('\0') != std::string_view::npos) return "a link or path holding a NUL byte is not opened";
  return std::nullopt;
}

}  // namespace orv::platform
