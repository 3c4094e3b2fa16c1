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
  if (headless) return;
  if (!open_display()) {
    std::fputs("orvanta: no display could be opened; running without windows\n", stderr);
    return;
  }
  set_app_factory([options = std::move(options)] { return make_gtk_app(options); });
}

}  // namespace orv::platform::gtk
