// The one way the application shows the person a system notification: a title and a body,
// nothing else. Every part that notifies (status changes, shortcuts, quick ask, the tray) calls
// notify; a notification that can't be shown is logged ("notification: {}") and the caller goes
// on unaware.
//
// Thread-safety: callable from any thread.
#pragma once

#include <string>

#include "platform/app.h"

namespace orv::app {

void notify(platform::App& app, const std::string& title, const std::string& body);

}  // namespace orv::app
