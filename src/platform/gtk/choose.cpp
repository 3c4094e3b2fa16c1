/*
 * Turns the launch arguments into a backend factory: kHeadlessFlag is removed and the rest join
 * the options' arguments, then the factory builds the headless app when that flag was given or no
 * display opens, and the GTK app otherwise.
 */
#include "platform/gtk/choose.h"

#include <cstdio>

namespace orv::platform::gtk {

AppFactory choose_backend(std::vector<std::string> args) { return choose_backend(std::move(args), {}); }

AppFactory choose_backend(std::vector<std::string> args, GtkOptions options) {
  bool headless = false;
  for (auto& arg : args) {
    if (arg == kHeadlessFlag) headless = true;
    else options.args.push_back(std::move(arg));
  }
  // The returned factory copies the filtered arguments, so it does not depend on `options` staying
  // alive.
  auto run_headless = [&options]() -> AppFactory {
    return [args = options.args](std::shared_ptr<Updater> updater) {
      return make_headless_program_app(args, std::move(updater));
    };
  };
  if (headless) return run_headless();
  if (!open_display()) {
    std::fputs("orvanta: no display could be opened; running without windows\n", stderr);
    return run_headless();
  }
  return [options = std::move(options)](std::shared_ptr<Updater> updater) {
    // The factory copies its stored options on each call, so it can be called again.
    GtkOptions made = options;
    made.updater = std::move(updater);
    return make_gtk_app(std::move(made));
  };
}

}  // namespace orv::platform::gtk
