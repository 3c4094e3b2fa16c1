// The offline watch: when an app window moves to a page of the service's own origin, the page is
// probed in the background; when it can't be reached the window shows the local offline page and
// the probing goes on, with a growing pause, until the page answers and the window goes back.
//
// Each app window (main, quick ask, child) has a Watch that records the page it is meant to show
// (`wanted`) and a generation raised by every navigation to the app origin; a probe task whose
// generation is no longer current gives way.
//
// Threads: watch_window and the navigation handler run on the main thread; the tasks run on the
// application's background tasks and reach the window only through requests and queries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "orv/http.h"
#include "platform/app.h"

namespace orv::app {

class Watch {
 public:
  Watch(std::string wanted, bool show_on_offline) : show_on_offline(show_on_offline), wanted_(std::move(wanted)) {}

  // The page the window is meant to show (lock "wanted"): the last app page its top frame set out
  // for, whether or not it answered (the offline page retries it).
  [[nodiscard]] std::string wanted() const;
  void set_wanted(std::string url);

  // The top frame's loads, as far as handing pages of other sites to the browser goes (lock
  // "wanted"). A load that leads to another site hands that page over once and the window goes
  // back to the last app page it showed: the page it returns to is never the one that led away
  // (a redirect, a download), and its own return never hands anything over again, so a page that
  // keeps leading away can't loop.
  struct HandOff {
    bool open = false;          // hand the page to the browser
    std::string return_to;      // the app page to load again; empty: stay where it is
  };
  // A load of the top frame starts for url.
  void load_started(const std::string& url);
  // The load under way leads somewhere the window doesn't show: whether to hand it over (once per
  // load, never during the window's own return), and, when go_back, the page to return to.
  [[nodiscard]] HandOff leads_away(bool go_back);
  // The top frame shows url now; app_page: a page of the app origin.
  void committed(const std::string& url, bool app_page);
  // The last app page the top frame showed; empty before the first.
  [[nodiscard]] std::string shown() const;

  // Raised by one on every navigation to the app origin; read by the tasks without a lock.
  std::atomic<std::uint64_t> generation{0};
  // Set for the main window only: the offline page also makes the window visible.
  const bool show_on_offline;

 private:
  mutable std::mutex wanted_mu_;  // "wanted"
  std::string wanted_;
  std::string shown_;
  bool handed_off_ = false;  // the load under way has handed a page over
  std::string returning_to_;  // the return asked for and not yet started
  bool returning_ = false;    // the load under way is that return
};
using WatchPtr = std::shared_ptr<Watch>;

// Window label to its Watch (lock "watches", held only while the map is read or changed).
class Watches {
 public:
  void put(const std::string& label, WatchPtr watch);
  [[nodiscard]] WatchPtr find(const std::string& label) const;
  void remove(const std::string& label);

 private:
  mutable std::mutex mu_;  // "watches"
  std::map<std::string, WatchPtr, std::less<>> map_;
};

// The whole exchange of one probe; redirects are not followed.
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};

// Registers a fresh Watch for the label (wanted = url, generation 0), replacing any earlier one,
// and sets the builder's page-load handler, bound to the label, the app origin and that Watch.
void watch_window(platform::App& app, platform::WindowSpec& plan, const std::string& label, const std::string& url,
                  bool show_on_offline);

// Starts offline_watch as a background task and returns at once.
void spawn_offline_watch(platform::App& app, const std::string& label, const std::string& url, WatchPtr watch,
                         std::uint64_t generation);

// The task: probe; when unreachable and still current, show the offline page (and the window,
// for the main window) and probe again after each pause until the page answers, then go back.
void offline_watch(platform::App& app, HttpClient& client, std::chrono::milliseconds probe_timeout,
                   const std::string& label, const std::string& url, const WatchPtr& watch, std::uint64_t generation,
                   std::stop_token stop);

// A HEAD request: any HTTP answer, whatever its status (a redirect included, not followed), means
// reachable; a failed connection, TLS or answer that isn't HTTP, the time-out or a stop means not.
[[nodiscard]] bool probe_url(HttpClient& client, const std::string& url, std::stop_token stop,
                             std::chrono::milliseconds timeout = kProbeTimeout);

// The pause before retry n (0 first): min(2000 ms * 2^min(n, 10), 60000 ms).
[[nodiscard]] std::chrono::milliseconds retry_pause(unsigned n);

// The local offline page with the wanted URL as its "retry" value.
[[nodiscard]] std::string offline_page_url(std::string_view wanted);
// Appends the pair "retry" = text to a query (an "&" first when it holds something).
void append_retry_query(std::string& query, std::string_view text);
// The application/x-www-form-urlencoded serializer of the URL Standard for one name or value.
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace orv::app
