// The program's choice of backend at start: the desktop backend when a display can be opened,
// the headless one otherwise or when the first argument is kHeadlessFlag.
#pragma once

#include <string_view>

namespace orv::platform::gtk {

inline constexpr std::string_view kHeadlessFlag = "--headless";

// Sets the backend factory (platform/backend.h) from the program's arguments and environment.
void choose_backend(int argc, char** argv);

}  // namespace orv::platform::gtk
