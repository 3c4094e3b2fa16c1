// Deep links: URLs of the application's scheme that the system hands over, at launch and while
// it runs (a second launch's links arrive here too).
//
// Threading: launch_urls may be called from any thread; listeners run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The arguments that are links of one of `schemes`: the scheme in any letter case, a colon and at
// least one character more. Every backend reads a launch's arguments this way.
[[nodiscard]] std::vector<std::string> links_of_schemes(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& schemes);

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Registers the facility for the application's schemes.
  virtual void enable(std::vector<std::string> schemes) = 0;
  // The links the application was opened with.
  virtual Result<std::vector<std::string>> launch_urls() = 0;
  // Links that arrive while the application runs, as the payload of kDeepLinkEvent: a JSON array
  // of URL strings.
  virtual ListenerId on_new_urls(std::function<void(const std::string& payload_json)> listener) = 0;
};

}  // namespace orv::platform
