// The privacy permissions computer control needs: Accessibility (to read and drive other
// applications) and Screen Recording (to see the screen).
//
// Thread-safety: every member runs to completion on the calling thread and never waits for the
// main thread (the relay asks from its own thread and, once, from the main thread).
#pragma once

#include <string>

namespace orv::platform {

enum class PrivacyPane { Accessibility, ScreenRecording };

class PrivacyPermissions {
 public:
  virtual ~PrivacyPermissions() = default;
  // Whether granted now; never prompts.
  virtual bool accessibility_granted() = 0;
  virtual bool screen_recording_granted() = 0;
  // Asks the system, which may show its own prompt; whether granted now.
  virtual bool request_accessibility() = 0;
  virtual bool request_screen_recording() = 0;
  // The system settings page for the permission, as a URL for the opener.
  [[nodiscard]] virtual std::string settings_pane_url(PrivacyPane pane) = 0;
};

}  // namespace orv::platform
