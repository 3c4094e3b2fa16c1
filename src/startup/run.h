// Start-up and the event loop: from the executable's entry until the process exits.
//
// run() makes the backend the program chose, handing it the system's update facility, registers
// the platform's facilities in their fixed order, builds the compiled context on
// a thread of its own with an 8 MiB stack, builds the application with it and hands the main
// thread to the event loop, which calls the setup hook once and runs until an exit request goes
// through. Two callbacks stay active the whole time: on_run_event keeps the application alive
// when its windows close and shows the main window when it is re-opened; on_second_instance
// answers a second launch.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"

namespace orv::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs the function on a new thread with a stack of that size and waits for it; false when such
// a thread can't be made.
bool run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg);

// The program's entry: the backend `choose` picks from the program's arguments, then the whole
// run on it.
[[noreturn]] void run(int argc, char** argv, platform::ChooseBackend choose);
// The whole run on the App the factory makes; never returns (a restart starts the program again).
[[noreturn]] void run(const platform::AppFactory& make_app);
// Everything run() does on the given backend; the loop's exit code.
int run_app(platform::App& app);
// What run_app does before the loop: the facilities registered in their order and the application
// built from the context. The loop then calls the setup hook.
void prepare_app(platform::App& app);

void on_run_event(platform::App& app, platform::RunEvent& event);
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace orv::app
