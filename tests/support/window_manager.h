// The desktop's window manager for tests: openbox as scripts/run starts it, with the desktop's
// settings (scripts/openbox.xml: no key of its own, so Alt+Space stays quick ask's; a click
// focuses and raises a window).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orv/process.h"

namespace orv::test {

// Starts openbox through `spawn` (given the program and its arguments, it starts them with the
// session's display and environment, XDG_CACHE_HOME = `cache_home` included) and waits up to
// `within` for `announced` (the display names its window manager). Gives the running openbox, or
// what went wrong with what openbox said (it writes its messages to
// <cache_home>/openbox/openbox.log).
std::expected<std::unique_ptr<Child>, std::string> start_openbox(
    const std::function<std::unique_ptr<Child>(const std::string& program, std::vector<std::string> args)>& spawn,
    const std::function<bool()>& announced, const std::filesystem::path& cache_home, std::chrono::milliseconds within);

}  // namespace orv::test
