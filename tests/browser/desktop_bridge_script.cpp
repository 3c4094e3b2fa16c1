// Prints the desktop bridge script exactly as a window gets it, for the browser tests:
//   desktop-bridge-script <app URL> <window label>
#include <iostream>

#include "shell/webview_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: desktop-bridge-script <app URL> <window label>\n";
    return 2;
  }
  auto app_url = orv::Url::parse(argv[1]);
  if (!app_url) {
    std::cerr << "desktop-bridge-script: not a URL: " << argv[1] << "\n";
    return 2;
  }
  std::cout << orv::app::desktop_bridge_script(*app_url, argv[2]);
  return 0;
}
