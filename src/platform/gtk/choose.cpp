#include "platform/gtk/choose.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/gtk/gtk_app.h"

namespace orv::platform::gtk {

void choose_backend(int argc, char** argv) {
  std::vector<std::string> args;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kHeadlessFlag) headless = true;
    else args.emplace_back(argv[i]);
  }
  if (headless) return;
  if (!open_display()) {
    std::fputs("orvanta: no display could be opened; running without windows\n", stderr);
    return;
  }
  set_app_factory([args = std::move(args)] {
    GtkOptions options;
    options.args = args;
    return make_gtk_app(std::move(options));
  });
}

}  // namespace orv::platform::gtk
