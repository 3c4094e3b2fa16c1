#include "platform/backend.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/headless/headless_app.h"

namespace orv::platform {

// The desktop backend comes with its own change; until then the application runs headless
// (windows, tray and menus recorded, nothing drawn), with its folders under the person's
// home folder.
std::unique_ptr<App> make_app() { return std::make_unique<headless::HeadlessApp>(); }

void restart_process() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  fatal_stop("unable to start the application again");
}

}  // namespace orv::platform
