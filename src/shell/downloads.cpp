/*
 * Handles the web view's download events for the app windows. A Requested event records the
 * proposed destination under its URL in the windows book's Downloads map. The finishing event
 * takes its path from the event or from that map, then, on success, has the file manager reveal
 * the file from a short background task.
 */
#include "shell/downloads.h"

#include <system_error>

#include "orv/log.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"
#include "shell/windows_book.h"
#include "orv/url.h"

namespace orv::app {

std::string loggable_url(std::string_view url) {
  if (auto parsed = Url::parse(url)) {
    std::string text = parsed->scheme() + ":";
    // Special schemes such as http or file keep "//" even with an empty host; user name, password,
    // query and fragment are never copied.
    if (!parsed->host().empty() || parsed->is_special()) text += "//" + parsed->host();
    if (parsed->port()) text += ":" + std::to_string(*parsed->port());
    return text + parsed->path();
  }
  // Not a URL: at least nothing after a "?" or "#".
  return std::string(url.substr(0, url.find_first_of("?#")));
}

bool on_download(platform::App& app, const platform::DownloadEvent& event) {
  auto book = windows_book(app);
  Downloads& downloads = book->downloads;
  std::lock_guard lock(downloads.mu);
  if (event.kind == platform::DownloadEvent::Kind::Requested) {
    if (event.path) downloads.destinations.insert_or_assign(event.url, std::filesystem::path(*event.path));
    return true;
  }

  std::optional<std::filesystem::path> saved;
  if (event.path) {
    saved = *event.path;
  } else if (auto entry = downloads.destinations.find(event.url); entry != downloads.destinations.end()) {
    saved = std::move(entry->second);
    downloads.destinations.erase(entry);
  }

  if (!event.success) {
    log_warn(kLogWindows, "download failed: {}", loggable_url(event.url));
    return true;
  }
  if (!saved) return true;
  std::error_code ec;
  // canonical fails when the file no longer exists; the reveal is then skipped with a warning.
  std::filesystem::path canonical = std::filesystem::canonical(*saved, ec);
  if (ec) {
    log_warn(kLogWindows, "download saved but not revealed: {}", ec.message());
    return true;
  }
  // The file manager may take a moment; the main thread doesn't wait for it.
  (void)background_tasks(app)->spawn([&app, canonical = std::move(canonical)](std::stop_token) {
    if (auto revealed = app.opener().reveal(canonical); !revealed)
      log_warn(kLogWindows, "download saved but not revealed: {}", revealed.error());
  });
  return true;
}

}  // namespace orv::app
