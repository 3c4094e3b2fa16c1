// The one place where the build's backend is chosen. The application's logic only ever sees
// platform::App.
#pragma once

#include <memory>

#include "platform/app.h"

namespace orv::platform {

// The backend this build runs with.
[[nodiscard]] std::unique_ptr<App> make_app();
// Starts this program again with the arguments it was started with (the framework's restart).
[[noreturn]] void restart_process();

}  // namespace orv::platform
