// Downloads from the service's pages in the app windows: each goes ahead where the web view
// proposes to save it, and once it has finished the saved file is shown selected in the file
// manager.
//
// Threads: the handler runs on the main thread; the map is guarded by its own lock "downloads",
// held across one whole call. The file manager is asked from a background task.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace orv::app {

// Downloads requested and not finished: URL text to the destination the web view chose.
class Downloads {
 public:
  std::mutex mu;  // "downloads"
  std::map<std::string, std::filesystem::path, std::less<>> destinations;
};

// The download handler of the app windows; always true (every download goes ahead, unchanged).
bool on_download(platform::App& app, const platform::DownloadEvent& event);

// A URL as it may be logged: without credentials, query and fragment (signed download links carry
// their credentials there).
[[nodiscard]] std::string loggable_url(std::string_view url);

}  // namespace orv::app
