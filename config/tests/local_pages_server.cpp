// Serves the local pages over HTTP on 127.0.0.1 for the browser tests: every GET is answered by
// the page server, with its content type and Content-Security-Policy header, exactly as the
// platform answers the local page scheme.
//
// Prints "listening <port>" on standard output once it accepts connections, and ends when its
// standard input closes (so it never outlives the test that started it) or on SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "orv/app/context.h"

int main() {
  const orv::app::AppContext context = orv::app::generate_context(orv::app::embedded_assets());
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    // The raw target: the page server does its own percent-decoding.
    const auto page = orv::app::serve_local_page(context, request.target);
    response.status = page.status;
    if (page.content_security_policy) {
      response.set_header("Content-Security-Policy", *page.content_security_policy);
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(page.body, page.content_type.c_str());
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "local-pages-server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // Watches standard input without blocking, so the thread ends with the server either way.
  std::jthread stdin_watch([&server](std::stop_token stop) {
    char buffer[256];
    while (!stop.stop_requested()) {
      pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      if (::poll(&input, 1, 100) > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    server.stop();
  });
  std::cout << "listening " << port << std::endl;
  server.listen_after_bind();
  return 0;
}
