#include "window_manager.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace orv::test {

std::vector<std::string> openbox_arguments() { return {"--sm-disable", "--config-file", ORV_OPENBOX_SETTINGS}; }

std::expected<std::unique_ptr<Child>, std::string> start_openbox(
    const std::function<std::unique_ptr<Child>(const std::string& program, std::vector<std::string> args)>& spawn,
    const std::function<bool()>& announced, const std::filesystem::path& cache_home, std::chrono::milliseconds within) {
  using namespace std::chrono_literals;
  auto said = [&] {
    std::ifstream in(cache_home / "openbox/openbox.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.empty() ? std::string("nothing") : text;
  };
  const auto until = std::chrono::steady_clock::now() + within;
  std::string ended;
  for (;;) {
    auto openbox = spawn("/usr/bin/openbox", openbox_arguments());
    if (!openbox) return std::unexpected("openbox could not be started");
    for (;;) {
      if (announced()) return openbox;
      if (auto status = openbox->try_wait()) {
        ended = "openbox ended with status " + std::to_string(*status) + ", saying: " + said();
        break;
      }
      if (std::chrono::steady_clock::now() >= until)
        return std::unexpected("openbox did not announce itself" + (ended.empty() ? "" : " (before: " + ended + ")"));
      std::this_thread::sleep_for(50ms);
    }
    if (std::chrono::steady_clock::now() + 500ms >= until) return std::unexpected(ended);
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace orv::test
