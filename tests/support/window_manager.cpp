/*
 * Starts openbox through the caller's spawn function, then polls every 50 ms until announced()
 * holds, openbox ends, or the deadline passes; each failure carries the text of openbox's log.
 */
#include "window_manager.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace orv::test {

std::expected<std::unique_ptr<Child>, std::string> start_openbox(
    const std::function<std::unique_ptr<Child>(const std::string& program, std::vector<std::string> args)>& spawn,
    const std::function<bool()>& announced, const std::filesystem::path& cache_home, std::chrono::milliseconds within) {
  // Read only on failure; an empty or missing log reads as "nothing".
  auto said = [&] {
    std::ifstream in(cache_home / "openbox/openbox.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.empty() ? std::string("nothing") : text;
  };
  auto openbox = spawn("/usr/bin/openbox", {"--sm-disable", "--config-file", ORV_OPENBOX_SETTINGS});
  if (!openbox) return std::unexpected("openbox could not be started");
  // The deadline starts after spawning and uses the steady clock, so wall-clock changes cannot
  // shorten or stretch it.
  const auto until = std::chrono::steady_clock::now() + within;
  while (!announced()) {
    // An exit is checked before the deadline, so an early crash reports its status rather than a
    // timeout.
    if (auto status = openbox->try_wait())
      return std::unexpected("openbox ended with status " + std::to_string(*status) + ", saying: " + said());
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected("openbox did not announce itself, saying: " + said());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return openbox;
}

}  // namespace orv::test
