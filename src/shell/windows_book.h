// The application's records about its app windows, kept in the state store from first use: the
// child and popup number sequence, every window's Watch, the unfinished downloads and the HTTP
// client of the offline probes.
//
// Thread-safety: every part has its own lock or is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "orv/http.h"
#include "platform/app.h"
#include "shell/downloads.h"
#include "shell/offline_watch.h"

namespace orv::app {

struct WindowsBook {
  static constexpr std::string_view kStateName = "WindowsBook";

  // Child windows and popups take their numbers from this one sequence (fetch-and-add).
  std::atomic<std::uint32_t> next_child_id{1};
  Watches watches;
  Downloads downloads;
  // How long one offline probe may take.
  std::chrono::milliseconds probe_timeout = kProbeTimeout;

  // Built on first use and shared by every offline watch.
  [[nodiscard]] std::shared_ptr<HttpClient> probe_client();

 private:
  std::once_flag client_once_;
  std::shared_ptr<HttpClient> client_;
};

// The application's book, created in its state store on first use.
[[nodiscard]] std::shared_ptr<WindowsBook> windows_book(platform::App& app);

}  // namespace orv::app
