// One running instance: a second launch hands its arguments and working folder to the running
// instance and ends. The callback runs on the main thread of the running instance.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orv::platform {

using SecondInstanceHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Registers the facility; called once before the event loop starts.
  virtual void enable(SecondInstanceHandler handler) = 0;
};

}  // namespace orv::platform
