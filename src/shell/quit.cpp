#include "shell/quit.h"

namespace orv::app {

void run_quit_stop_sequence(platform::App&) {}

}  // namespace orv::app
