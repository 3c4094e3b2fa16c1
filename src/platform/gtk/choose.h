// The program's choice of backend at start: the desktop backend when a display can be opened,
// the headless one otherwise or when the first argument is kHeadlessFlag.
#pragma once

#include <string_view>

#include "platform/gtk/gtk_app.h"

namespace orv::platform::gtk {

inline constexpr std::string_view kHeadlessFlag = "--headless";

// Sets the backend factory (platform/backend.h) from the program's arguments and environment.
// The desktop backend is made with `options`, its arguments filled from argv (the program passes
// none; a test build of it passes a recording opener).
void choose_backend(int argc, char** argv, GtkOptions options = {});

}  // namespace orv::platform::gtk
