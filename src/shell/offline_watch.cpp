/*
 * Keeps each app window's Watch and the background task that probes its app-origin page, switching
 * the window to the local offline page when the probe fails and back once it answers. The
 * page-load handler set by watch_window feeds load_started, committed and leads_away, which share
 * one mutex. On each app-origin load that handler raises generation and calls spawn_offline_watch.
 * Each new task stops the one before through replace_task, and offline_watch also gives way once
 * generation has moved past its own. Watches maps labels to Watch, and removing a label stops its
 * task.
 */
#include "shell/offline_watch.h"

#include <algorithm>

#include <fmt/format.h>

#include "orv/log.h"
#include "platform/local_pages.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"
#include "shell/navigation.h"
#include "shell/shell.h"
#include "shell/windows_book.h"
#include "orv/url.h"

namespace orv::app {

namespace {
constexpr std::string_view kOfflinePage = "offline.html";
}  // namespace

std::string Watch::wanted() const {
  std::lock_guard lock(wanted_mu_);
  return wanted_;
}

void Watch::set_wanted(std::string url) {
  std::lock_guard lock(wanted_mu_);
  wanted_ = std::move(url);
}

// The old source is stopped and replaced under task_mu_, so the previous task sees its own token
// stop and gives way; the caller gets the fresh token.
std::stop_token Watch::replace_task() {
  std::stop_source fresh;
  std::stop_token token = fresh.get_token();
  std::lock_guard lock(task_mu_);
  task_.request_stop();
  task_ = std::move(fresh);
  return token;
}

void Watch::stop_task() {
  std::lock_guard lock(task_mu_);
  task_.request_stop();
}

// A load that starts for exactly the page leads_away asked to return to is marked as that return;
// any other start clears the pending return, so a stale request can't mark a later load.
void Watch::load_started(const std::string& url) {
  std::lock_guard lock(wanted_mu_);
  handed_off_ = false;
  returning_ = !returning_to_.empty() && url == returning_to_;
  returning_to_.clear();
}

// Example: the window showed /a, so shown_ is "/a". A load to another site calls leads_away(true),
// which returns {true, "/a"} and sets returning_to_ to "/a". When the return load starts for /a,
// returning_ is set, so if it leads away again the call gets {} and nothing is handed over or
// reloaded.
Watch::HandOff Watch::leads_away(bool go_back) {
  std::lock_guard lock(wanted_mu_);
  if (handed_off_ || returning_) return {};
  handed_off_ = true;
  if (!go_back) return {true, {}};
  returning_to_ = shown_;
  return {true, shown_};
}

void Watch::committed(const std::string& url, bool app_page) {
  std::lock_guard lock(wanted_mu_);
  returning_ = false;
  if (app_page) shown_ = url;
}

std::string Watch::shown() const {
  std::lock_guard lock(wanted_mu_);
  return shown_;
}

void Watches::put(const std::string& label, WatchPtr watch) {
  std::lock_guard lock(mu_);
  map_[label] = std::move(watch);
}

WatchPtr Watches::find(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(label);
  return it == map_.end() ? nullptr : it->second;
}

void Watches::remove(const std::string& label) {
  // The Watch is taken out under the lock and stopped after it, so the stop callbacks that
  // request_stop runs never run while "watches" is held.
  WatchPtr gone;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(label);
    if (it == map_.end()) return;
    gone = std::move(it->second);
    map_.erase(it);
  }
  gone->stop_task();
}

std::shared_ptr<HttpClient> WindowsBook::probe_client() {
  // Built once on first use and shared by every probe task.
  std::call_once(client_once_, [this] { client_ = std::make_shared<HttpClient>(); });
  return client_;
}

std::shared_ptr<WindowsBook> windows_book(platform::App& app) {
  if (auto book = app.try_state<WindowsBook>()) return book;
  auto book = std::make_shared<WindowsBook>();
  if (app.manage(book)) return book;
  // Two first users racing keep the first; once the application has let go of its states, the
  // book is only the caller's.
  if (auto kept = app.try_state<WindowsBook>()) return kept;
  return book;
}

void watch_window(platform::App& app, platform::WindowSpec& plan, const std::string& label, const std::string& url,
                  bool show_on_offline) {
  auto watch = std::make_shared<Watch>(url, show_on_offline);
  windows_book(app)->watches.put(label, watch);
  AppOrigin origin = AppOrigin::of(app.state<Shell>()->app_url);
  plan.webview.on_page_load = [&app, label, origin = std::move(origin), watch](platform::PageLoad event,
                                                                              const std::string& page) {
    on_page_load(app, label, origin, watch, event, page);
  };
}

void spawn_offline_watch(platform::App& app, const std::string& label, const std::string& url, WatchPtr watch,
                         std::uint64_t generation) {
  auto book = windows_book(app);
  std::stop_token own = watch->replace_task();
  // The task takes what it needs now: it must not reach for the state store while it runs.
  auto started = background_tasks(app)->spawn_long([&app, client = book->probe_client(), timeout = book->probe_timeout,
                                                    label, url, watch = std::move(watch), generation,
                                                    own](std::stop_token stop) {
    // The task stops on either the runner's stop or the Watch's own token: superseded forwards a
    // replace_task or stop_task to either, so offline_watch and its probes end on both.
    LinkedStopSource either(stop);
    std::stop_callback superseded(own, [&either] { either.request_stop(); });
    offline_watch(app, *client, timeout, label, url, watch, generation, either.token());
  });
  if (!started) log_warn(kLogWindows, "{}: the offline watch couldn't be started: {}", label, started.error());
}

bool probe_url(HttpClient& client, const std::string& url, std::stop_token stop, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.timeout = timeout;
  return client.send(request, stop).has_value();
}

std::chrono::milliseconds retry_pause(unsigned n) {
  // Example: n=0 gives 2000 ms, n=1 4000, n=4 32000, and n=5 gives 64000, capped to 60000;
  // clamping n to 10 keeps the shift from overflowing for large n.
  std::uint64_t ms = std::uint64_t{2000} << std::min(n, 10u);
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 60000));
}

void offline_watch(platform::App& app, HttpClient& client, std::chrono::milliseconds probe_timeout,
                   const std::string& label, const std::string& url, const WatchPtr& watch, std::uint64_t generation,
                   std::stop_token stop) {
  // False once stopped or once a newer app-origin load raised generation; it is checked after each
  // probe and pause, so a superseded task never moves the window.
  auto current = [&] { return !stop.stop_requested() && watch->generation.load() == generation; };
  // Reachable on the first probe: the window keeps its page.
  if (probe_url(client, url, stop, probe_timeout)) return;
  if (!current()) return;
  auto& windows = app.windows();
  if (!windows.exists(label)) return;
  auto parsed = Url::parse(url);
  log_warn(kLogWindows, "{}: {} is unreachable, showing the offline page", label,
           parsed ? parsed->origin() : std::string("null"));
  (void)windows.navigate(label, offline_page_url(url));
  if (watch->show_on_offline) (void)windows.show(label);

  std::shared_ptr<Clock> clock = app.clock();
  for (unsigned n = 0;; ++n) {
    // n counts retries from 0, so the pauses grow 2 s, 4 s, 8 s and so on, up to 60 s.
    if (!clock->sleep_for(retry_pause(n), stop)) return;
    if (!current()) return;
    if (!probe_url(client, url, stop, probe_timeout)) continue;
    // Gone meanwhile: the navigation fails quietly.
    (void)windows.navigate(label, url);
    return;
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Keeps ASCII letters, digits and * - . _; a space becomes '+', and every other byte, UTF-8
    // bytes included, becomes %XX in uppercase hex, so "a b/c" gives "a+b%2Fc".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void append_retry_query(std::string& query, std::string_view text) {
  if (!query.empty()) query += '&';
  query += "retry=";
  query += form_urlencode(text);
}

std::string offline_page_url(std::string_view wanted) {
  std::string query;
  append_retry_query(query, wanted);
  return platform::local_page_url(kOfflinePage) + "?" + query;
}

}  // namespace orv::app
