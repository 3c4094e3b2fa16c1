#include "engine/browser/browser_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "orv/json.h"

namespace orv::computer::engine {
namespace {

// A version reply's Browser value must start with one of these, so "Edg/…" or "HeadlessChrome/…"
// are accepted and any other product is not.
constexpr std::array<std::string_view, 4> kAcceptedBrowsers = {"Chrome/", "HeadlessChrome/", "Chromium/", "Edg/"};
// Compared exactly: "about:blank#x" or a newtab URL with a query is not blank.
constexpr std::array<std::string_view, 4> kBlankPages = {"chrome://newtab/", "chrome://new-tab-page/",
                                                         "chrome://new-tab-page-third-party/", "about:blank"};
// Started through this program and waited for, so no child or pid is kept for it.
constexpr std::string_view kOpenProgram = "/usr/bin/open";

// ASCII only, independent of the locale, unlike isalnum.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Reads the named text members of an object (absent ones empty), or the same texts from an
// array holding exactly that many texts in order. A read member that is not a text is
// unreadable; so is a repeated member (the parser refuses those).
std::optional<std::vector<std::string>> read_text_fields(const Json& value, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  if (value.is_object()) {
    for (std::string_view key : keys) {
      const Json* v = json_object_get(value, key);
      if (v == nullptr) {
        out.emplace_back();
      } else if (v->is_string()) {
        out.push_back(v->get<std::string>());
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
  if (value.is_array() && value.size() == keys.size()) {
    for (const Json& v : value) {
      if (!v.is_string()) return std::nullopt;
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

// A missing type or id reads as an empty text, which is_closable_blank_tab then refuses.
std::optional<DevtoolsTarget> read_target(const Json& value) {
  auto f = read_text_fields(value, {"id", "type", "url"});
  if (!f) return std::nullopt;
  return DevtoolsTarget{(*f)[0], (*f)[1], (*f)[2]};
}

}  // namespace

std::optional<DevtoolsVersion> parse_devtools_version(std::string_view body) {
  auto json = parse_json(body);
  if (!json) return std::nullopt;
  auto f = read_text_fields(*json, {"Browser", "webSocketDebuggerUrl"});
  if (!f) return std::nullopt;
  return DevtoolsVersion{(*f)[0], (*f)[1]};
}

// A non-array gives nothing and an empty array an empty list; a single unreadable element fails
// the whole list rather than being skipped.
std::optional<std::vector<DevtoolsTarget>> parse_devtools_targets(std::string_view body) {
  auto json = parse_json(body);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<DevtoolsTarget> targets;
  for (const Json& element : *json) {
    auto t = read_target(element);
    if (!t) return std::nullopt;
    targets.push_back(std::move(*t));
  }
  return targets;
}

bool is_accepted_browser(std::string_view browser) {
  for (std::string_view prefix : kAcceptedBrowsers)
    if (browser.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string> browser_id_from_debugger_url(std::string_view url, std::uint16_t port) {
  std::string prefix = fmt::format("ws://127.0.0.1:{}/devtools/browser/", port);
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view id = url.substr(prefix.size());
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id)
    if (!ascii_alnum(c) && c != '-') return std::nullopt;
  return std::string(id);
}

// Only ids of letters and digits pass, so the id can go into the /json/close/ path as it stands.
bool is_closable_blank_tab(const DevtoolsTarget& target) {
  if (target.type != "page" || target.id.empty()) return false;
  bool blank = false;
  for (std::string_view page : kBlankPages) blank = blank || target.url == page;
  if (!blank) return false;
  for (char c : target.id)
    if (!ascii_alnum(c)) return false;
  return true;
}

SystemBrowserHost::SystemBrowserHost(std::chrono::milliseconds request_timeout)
    : request_timeout_(request_timeout), http_(/*keep_connections=*/true) {}

// The browsers are children of this host: they end with it.
SystemBrowserHost::~SystemBrowserHost() { end_launched(std::chrono::seconds(3)); }

// The body never grows past kMaxDevtoolsBody: a chunk that would pass it isn't appended and the
// callback returns an error text. A time-out or an abort (the stop) is NotInTime; every other
// failure, the size cap included, is Failed.
std::expected<std::string, SystemBrowserHost::NoBody> SystemBrowserHost::get(const std::string& url,
                                                                            std::stop_token stop) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = request_timeout_;
  std::string body;
  auto status = http_.stream(
      request, [](long) { return std::optional<std::string>(); },
      [&](std::string_view chunk) -> std::optional<std::string> {
        if (body.size() + chunk.size() > kMaxDevtoolsBody) return "too large";
        body.append(chunk);
        return std::nullopt;
      },
      stop);
  if (!status) {
    bool not_in_time = status.error() == kRequestTimedOutText || status.error() == kRequestAbortedText;
    return std::unexpected(not_in_time ? NoBody::NotInTime : NoBody::Failed);
  }
  return body;
}

std::expected<DevtoolsVersion, SystemBrowserHost::NoBody> SystemBrowserHost::fetch_devtools_version(
    std::uint16_t port, std::stop_token stop) {
  auto body = get(fmt::format("http://127.0.0.1:{}/json/version", port), stop);
  if (!body) return std::unexpected(body.error());
  auto version = parse_devtools_version(*body);
  if (!version) return std::unexpected(NoBody::Failed);
  return *version;
}

// Nothing when the port doesn't answer or runs another product; the id inside may still be empty
// when the debugger URL doesn't match this port.
std::optional<BrowserVersion> SystemBrowserHost::browser_version(std::uint16_t port, std::stop_token stop) {
  auto version = fetch_devtools_version(port, stop);
  if (!version || !is_accepted_browser(version->browser)) return std::nullopt;
  return BrowserVersion{version->browser, browser_id_from_debugger_url(version->web_socket_debugger_url, port)};
}

// NotInTime is the only unanswered case and lets look_at_browser look again. Failed counts as
// answered with no id, which the caller treats as a changed browser; so does an unparsable reply
// or a debugger URL naming another port.
BrowserIdLook SystemBrowserHost::browser_ws_id(std::uint16_t port, std::stop_token stop) {
  auto version = fetch_devtools_version(port, stop);
  if (!version) return {version.error() == NoBody::Failed, std::nullopt};
  return {true, browser_id_from_debugger_url(version->web_socket_debugger_url, port)};
}

// Free means a loopback socket could bind and listen on the port; a socket that can't be made
// reports the port as not free. The socket is closed at once, so nothing is held.
bool SystemBrowserHost::port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return free;
}

std::optional<std::string> SystemBrowserHost::launch(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  ProcessOptions o;
  o.program = program;
  o.args = args;
  o.stdout_mode = StdioMode::Null;
  o.stderr_mode = StdioMode::Null;
  // Clearing the last pid means launched_exit_status won't report the previous start for this one.
  if (program == kOpenProgram) {
    {
      std::lock_guard lock(mu_);
      last_launched_pid_.reset();
    }
    auto r = run_process(o);
    if (!r || !r->success()) return std::string(kLaunchFailedText);
    return std::nullopt;
  }
  // Its own session: the browser is no part of this program's terminal or process group, and
  // lives on after the step that started it.
  o.new_session = true;
  auto child = Child::spawn(o);
  std::lock_guard lock(mu_);
  last_launched_pid_.reset();
  if (!child) return std::string(kLaunchFailedText);
  // Entries whose child was already collected are dropped first; their reaper threads have
  // finished, so destroying them doesn't block.
  std::erase_if(launched_, [](const Launched& l) { return l.child->reaped(); });
  // The raw pointer stays valid for the reaper because the entry keeps owning the child, and
  // end_launched joins the reaper before the entry goes.
  Child* c = child->get();
  last_launched_pid_ = c->pid();
  launched_.push_back({std::move(*child), std::jthread([c] { c->wait(); })});
  return std::nullopt;
}

// Only the latest direct start is reported, and only once its reaper has collected it; until then,
// or after an open start, the result is empty.
std::optional<int> SystemBrowserHost::launched_exit_status() {
  std::lock_guard lock(mu_);
  if (!last_launched_pid_) return std::nullopt;
  for (auto& l : launched_) {
    if (l.child->pid() != *last_launched_pid_) continue;
    // Its reaper collects it; the status is read once it has.
    if (!l.child->reaped()) return std::nullopt;
    return l.child->try_wait();
  }
  return std::nullopt;
}

void SystemBrowserHost::end_launched(std::chrono::milliseconds grace) {
  std::vector<Launched> ending;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock so signalling and waiting run without holding mu_; later starts go
    // into a fresh list.
    ending.swap(launched_);
    last_launched_pid_.reset();
  }
  // Each whole process group gets SIGTERM first. The grace is one deadline shared by all: with 3
  // s, a first browser taking 2 s leaves the next at most 1 s. SIGKILL then goes to each group
  // even after its leader exits, to end remaining group members.
  for (auto& l : ending) l.child->kill_group(SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  for (auto& l : ending) {
    while (!l.child->reaped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l.child->kill_group(SIGKILL);
    l.reaper.join();
  }
}

// Best effort: any failed read or unreadable list ends it quietly, and close replies are ignored.
void SystemBrowserHost::close_blank_tabs(std::uint16_t port, std::stop_token stop) {
  const std::string list_url = fmt::format("http://127.0.0.1:{}/json/list", port);
  auto body = get(list_url, stop);
  if (!body) return;
  auto targets = parse_devtools_targets(*body);
  if (!targets) return;
  std::vector<std::string> closed;
  for (const auto& t : *targets) {
    if (stop.stop_requested()) return;
    if (!is_closable_blank_tab(t)) continue;
    (void)get(fmt::format("http://127.0.0.1:{}/json/close/{}", port, t.id), stop);
    closed.push_back(t.id);
  }
  // The browser answers a close before the page is gone; a helper attaching meanwhile would
  // find it half closed. Wait (briefly) until the list no longer shows it.
  auto until = std::chrono::steady_clock::now() + kBlankTabsGoneWait;
  // Polls every 20 ms until no closed id is listed, kBlankTabsGoneWait passes, or the stop comes;
  // a failed re-read ends the wait early.
  while (!closed.empty() && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    auto now = get(list_url, stop);
    auto left = now ? parse_devtools_targets(*now) : std::nullopt;
    if (!left) return;
    std::erase_if(closed, [&](const std::string& id) {
      return std::none_of(left->begin(), left->end(), [&](const DevtoolsTarget& t) { return t.id == id; });
    });
    if (!closed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace orv::computer::engine
