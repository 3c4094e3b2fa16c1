// How a run's backend is made: the program chooses it (the desktop backend's choose.h), the
// composition root makes it with the parts it builds for it (the update facility). The
// application's logic only ever sees platform::App.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace orv::platform {

// Makes the App a run goes on, with the update facility it is handed.
using AppFactory = std::function<std::unique_ptr<App>(std::shared_ptr<Updater> updater)>;
// A program's choice of backend from its arguments (after the program itself).
using ChooseBackend = AppFactory (*)(std::vector<std::string> args);
// The headless backend as the program runs it: the person's folders, the given updater, the
// program's arguments (after the program itself) and one instance per configuration folder.
[[nodiscard]] std::unique_ptr<App> make_headless_program_app(std::vector<std::string> args,
                                                             std::shared_ptr<Updater> updater);
// Starts the program found at program_path() again with the arguments this one was started
// with (the framework's restart): after an update that is the new build.
[[noreturn]] void restart_process();
// The running program's file as it was at start (read once, at the first call: an update
// removes the build it came from); its folder holds the build's own files. Empty when the system
// doesn't say.
[[nodiscard]] const std::filesystem::path& executable_path();
// The path the person's desktop entries start the program by: for a build an update put in
// place, the program in the install path that leads to it (program_launch_path), not the file it
// resolves to; else executable_path(). The restart, the updater and the desktop entries the
// program writes use this one.
[[nodiscard]] const std::filesystem::path& program_path();

}  // namespace orv::platform
