// The desktop backend: GTK 3 windows with WebKitGTK web views, and the freedesktop.org desktop
// around them (AppIndicator tray, libnotify notifications, keybinder global shortcuts on X11,
// XDG autostart and scheme-handler entries, a per-user socket for single instance).
//
// Made on the thread that will run the loop (GTK is initialised there); that thread is the main
// thread from then on. Everything else follows main_thread.h.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace orv::platform::gtk {

struct GtkOptions {
  // The program's arguments after the program itself (launch links arrive here on Linux).
  std::vector<std::string> args;
  // The folder holding the web-process extension (liborv-webext.so). Empty: the one built
  // beside the program.
  std::filesystem::path web_extension_dir;
  // xdg-open's path for links. Empty: the system's. Only tests set it, to record the calls.
  std::filesystem::path opener_program;
  // The update facility, made by the composition root; never empty.
  std::shared_ptr<Updater> updater;
};

// Whether a display can be opened (GTK initialised on the calling thread when it can).
[[nodiscard]] bool open_display();

[[nodiscard]] std::unique_ptr<App> make_gtk_app(GtkOptions options);

// The web-process extension folder beside the program (<program folder>/webkit-extensions).
[[nodiscard]] std::filesystem::path default_web_extension_dir();

}  // namespace orv::platform::gtk
