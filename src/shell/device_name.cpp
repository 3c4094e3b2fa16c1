/*
 * Derives the name the service shows: device_name reads the host name with gethostname, and
 * device_name_from cleans it.
 */
#include "shell/device_name.h"

#include <climits>
#include <cstring>
#include <unistd.h>

#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv::app {

std::string device_name_from(std::string_view host_name) {
  if (!is_valid_utf8(host_name)) host_name = {};
  std::string_view name = trim_white_space(host_name);
  while (name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty()) return std::string(kUnnamedDevice);
  return truncate_chars(name, kDeviceNameMaxChars);
}

std::string device_name() {
  // Two spare bytes and a limit of sizeof buf - 1 keep a zero at the end even if a truncated name
  // has none.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return device_name_from({});
  return device_name_from(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

}  // namespace orv::app
