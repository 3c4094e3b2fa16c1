// The program's choice of backend at start: the desktop backend when a display can be opened,
// the headless one otherwise or when an argument is kHeadlessFlag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/gtk/gtk_app.h"

namespace orv::platform::gtk {

inline constexpr std::string_view kHeadlessFlag = "--headless";

// The backend for the program's arguments (after the program itself) and environment, as a
// platform::ChooseBackend; kHeadlessFlag is not passed on.
[[nodiscard]] AppFactory choose_backend(std::vector<std::string> args);
// The same, the desktop backend made with `options`, its arguments filled in from `args` (a test
// build of the program passes a recording opener).
[[nodiscard]] AppFactory choose_backend(std::vector<std::string> args, GtkOptions options);

}  // namespace orv::platform::gtk
