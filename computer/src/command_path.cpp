#include "orv/log.h"
#include "relay_shared.h"

namespace orv::computer {

void handle_command(const std::shared_ptr<RelayShared>&, const std::string&, const PollResponse& response) {
  // Commands are not carried out yet: they are dropped without an answer.
  std::string tool = "unknown";
  if (response.command && response.command->is_object()) {
    if (auto t = json_get_string(*response.command, "tool")) tool = *t;
  }
  log_warn(kRelayTarget, "computer-command-refused error={}", "This version of the desktop app can't do " + tool + ".");
}

}  // namespace orv::computer
