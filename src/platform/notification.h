// System notifications: a title and a body, nothing else (the facility numbers them itself).
// Thread-safety: may be called from any thread.
#pragma once

#include <string>

#include "platform/types.h"

namespace orv::platform {

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

}  // namespace orv::platform
