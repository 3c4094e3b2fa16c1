// The name of this computer as the service shows it.
#pragma once

#include <string>
#include <string_view>

namespace orv::app {

inline constexpr std::string_view kUnnamedDevice = "This computer";
inline constexpr std::size_t kDeviceNameMaxChars = 80;

// From the system's host name: white space trimmed, every trailing ".local" removed, "This
// computer" when nothing is left, at most 80 characters. Text that isn't UTF-8 counts as none.
[[nodiscard]] std::string device_name_from(std::string_view host_name);
// The same for this computer's host name (gethostname; no program is run).
[[nodiscard]] std::string device_name();

}  // namespace orv::app
