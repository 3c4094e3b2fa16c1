// `orvanta` as the whole-process tests run it when they must see the links it hands to the
// system: the same program, whose opener runs the program named by ORV_TEST_OPENER in place of
// xdg-open. Built only with the tests: the program people run has no such switch.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/choose.h"
#include "startup/run.h"

int main(int argc, char** argv) {
  orv::app::run(argc, argv, [](std::vector<std::string> args) {
    orv::platform::gtk::GtkOptions options;
    if (const char* opener = std::getenv("ORV_TEST_OPENER"); opener != nullptr && *opener != '\0')
      options.opener_program = opener;
    return orv::platform::gtk::choose_backend(std::move(args), std::move(options));
  });
}
