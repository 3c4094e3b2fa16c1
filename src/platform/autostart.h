// Launch at login, registered with no launch arguments.
// Thread-safety: may be called from any thread.
#pragma once

#include "platform/types.h"

namespace orv::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

}  // namespace orv::platform
