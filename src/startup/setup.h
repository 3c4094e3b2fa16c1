// The setup hook: the one place where the application assembles itself, once, on the main
// thread, when the event loop is ready and before any window exists.
//
// Its steps, in order:
//   1. the app URL (ORVANTA_URL or the built-in one);
//   2. settings.json in the configuration folder (a failure to find the folder fails setup);
//   3. Shell, registered in the application's state store;
//   4. the three runtime capabilities for the app origin (a failure fails setup);
//   5. the application menu and the handler of both menus (a failure fails setup);
//   6. the tray icon (a failure fails setup);
//   7. the engines: engine settings from the environment, the desktop engine, the browser engine;
//   8. this computer's name;
//   9. the relay, started always with AppHost, its handle kept in Shell;
//  10. deep links: the listener for new links, and the page of the link the application was
//      opened with;
//  11. the main window at that page, else at the app URL (a failure fails setup);
//  12. the global shortcuts for quick ask and talk (a failure is logged, setup goes on);
//  13. the periodic update checks, on a background task;
//  14. the tray brought up to date.
// A step that fails setup returns its error at once; what earlier steps made stays.
#pragma once

#include "platform/app.h"

namespace orv::app {

platform::Result<void> setup(platform::App& app);

}  // namespace orv::app
