#include "platform/gtk/choose.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace orv::platform::gtk {

void choose_backend(int argc, char** argv, GtkOptions options) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kHeadlessFlag) headless = true;
    else options.args.emplace_back(argv[i]);
  }
  auto run_headless = [&options] {
    set_app_factory([args = options.args] { return make_headless_program_app(args); });
  };
  if (headless) return run_headless();
  if (!open_display()) {
    std::fputs("orvanta: no display could be opened; running without windows\n", stderr);
    return run_headless();
  }
  set_app_factory([options = std::move(options)] { return make_gtk_app(options); });
}

}  // namespace orv::platform::gtk
