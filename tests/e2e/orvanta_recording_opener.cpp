// `orvanta` as the whole-process tests run it when they must see the links it hands to the
// system: the same program, whose opener runs the program named by ORV_TEST_OPENER in place of
// xdg-open. Built only with the tests: the program people run has no such switch.
#include <cstdlib>

#include "platform/gtk/choose.h"
#include "startup/run.h"

int main(int argc, char** argv) {
  orv::platform::gtk::GtkOptions options;
  if (const char* opener = std::getenv("ORV_TEST_OPENER"); opener != nullptr && *opener != '\0')
    options.opener_program = opener;
  orv::platform::gtk::choose_backend(argc, argv, std::move(options));
  orv::app::run();
}
