// System notifications: a title and a body, nothing else (the facility numbers them itself).
// Thread-safety: may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace orv::platform {

// A failure found after show has returned (the notification service refused the notification or
// can't be reached), with its error text. Called at most once, on a thread of the facility's own.
using NotificationFailed = std::function<void(const std::string& error)>;

class Notifications {
 public:
  virtual ~Notifications() = default;
  // A failure known at once is the result; one found later goes to on_failure (when given).
  virtual Result<void> show(const std::string& title, const std::string& body, NotificationFailed on_failure = {}) = 0;
};

}  // namespace orv::platform
