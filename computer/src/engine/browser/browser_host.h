// BrowserHost: every contact of the browser engine with the outside world goes through it: the
// browser's DevTools HTTP endpoints on 127.0.0.1, the process table, TCP ports and launching
// the browser. The engine's decisions (start, port proof) live elsewhere and are tested
// against a fake host.
//
// No operation reports an error except launch: a failed request, an unreadable answer or an
// unreadable process record is the empty answer (nothing, false, an empty list), which the
// caller treats as absence. Nothing here writes a log line.
//
// Thread-safety: every operation may be called from any thread, several at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_helpers.h"
#include "orv/http.h"
#include "orv/process.h"

namespace orv::computer::engine {

inline constexpr std::chrono::milliseconds kDevtoolsRequestTimeout{500};
// A DevTools answer larger than this is unreadable (a listener could stream without end).
inline constexpr std::size_t kMaxDevtoolsBody = 1024 * 1024;
inline constexpr std::string_view kLaunchFailedText = "The browser couldn't be started.";
// How long close_blank_tabs waits for the closed pages to leave the browser's list.
inline constexpr std::chrono::milliseconds kBlankTabsGoneWait{2000};

// The members of the answer at /json/version that are read (absent ones empty).
struct DevtoolsVersion {
  std::string browser;
  std::string web_socket_debugger_url;
};
// The members of one element of the answer at /json/list that are read.
struct DevtoolsTarget {
  std::string id;
  std::string type;
  std::string url;
};

// An object whose read members are texts (or absent), or an array of those texts in order;
// anything else, a repeated member or trailing text is unreadable.
[[nodiscard]] std::optional<DevtoolsVersion> parse_devtools_version(std::string_view body);
// A JSON array of readable targets.
[[nodiscard]] std::optional<std::vector<DevtoolsTarget>> parse_devtools_targets(std::string_view body);
// Chrome, headless Chrome, Chromium and Edge ("Chrome/", "HeadlessChrome/", "Chromium/", "Edg/").
[[nodiscard]] bool is_accepted_browser(std::string_view browser);
// The id of "ws://127.0.0.1:<port>/devtools/browser/<id>": 1 to 64 ASCII letters, digits or "-".
[[nodiscard]] std::optional<std::string> browser_id_from_debugger_url(std::string_view url, std::uint16_t port);
// A "page" target on a new-tab or blank page whose id is ASCII letters and digits.
[[nodiscard]] bool is_closable_blank_tab(const DevtoolsTarget& target);

// The version answer of an accepted browser: its product and version, and the browser id of the
// same answer (absent when its debugger URL is of another form).
struct BrowserVersion {
  std::string product;
  std::optional<std::string> browser_id;
};

// A look at the browser id on a port. answered is false when the look got no answer in time (the
// request's time ran out, or the look was stopped): a busy browser may still be there, so that
// says nothing of which browser listens. Otherwise id is the id the answer names, or nothing when
// nothing listens there, the answer is unreadable or its debugger URL is of another form.
struct BrowserIdLook {
  bool answered = true;
  std::optional<std::string> id;
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // The port's version answer, when it comes from an accepted browser.
  virtual std::optional<BrowserVersion> browser_version(std::uint16_t port, std::stop_token stop) = 0;
  // The DevTools browser id of the port's debugger URL, or no answer in time.
  virtual BrowserIdLook browser_ws_id(std::uint16_t port, std::stop_token stop) = 0;
  // Whether a listener can be opened on 127.0.0.1 at the port right now.
  virtual bool port_is_free(std::uint16_t port) = 0;
  // Starts the program, detached and not waited for ("/usr/bin/open" is waited for). Nothing,
  // or kLaunchFailedText.
  virtual std::optional<std::string> launch(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
  // How the browser of the last launch ended, once it has: its wait status. Nothing while it
  // runs, when nothing was launched, or when the launch went through a program that hands the
  // browser on ("/usr/bin/open": its own end says nothing of the browser's).
  virtual std::optional<int> launched_exit_status() = 0;
  // The command line of every process, its arguments joined by blanks.
  virtual std::vector<std::string> process_command_lines(std::stop_token stop) = 0;
  // The one process listening on 127.0.0.1 at the port.
  virtual std::optional<std::uint32_t> listener_pid(std::uint16_t port, std::stop_token stop) = 0;
  // A process's executable path and arguments.
  virtual std::optional<ProcessArgs> process_args(std::uint32_t pid, std::stop_token stop) = 0;
  // The user id a process runs as.
  virtual std::optional<std::uint32_t> process_uid(std::uint32_t pid) = 0;
  // Closes the browser's new-tab and blank pages. Reports nothing.
  virtual void close_blank_tabs(std::uint16_t port, std::stop_token stop) = 0;
  // Ends every browser launched through this host that still runs: SIGTERM to its process
  // group, SIGKILL after the grace; each is collected, none is left a zombie.
  virtual void end_launched(std::chrono::milliseconds grace) = 0;
};

using BrowserHostPtr = std::shared_ptr<BrowserHost>;

// The real host. It keeps the browsers it launched (as its children) so that end_launched can
// end them and none is left a zombie: a thread per browser collects it when it exits.
class SystemBrowserHost final : public BrowserHost {
 public:
  // request_timeout bounds each DevTools request (tests on a loaded machine give more).
  explicit SystemBrowserHost(std::chrono::milliseconds request_timeout = kDevtoolsRequestTimeout);
  ~SystemBrowserHost() override;

  std::optional<BrowserVersion> browser_version(std::uint16_t port, std::stop_token stop) override;
  BrowserIdLook browser_ws_id(std::uint16_t port, std::stop_token stop) override;
  bool port_is_free(std::uint16_t port) override;
  std::optional<std::string> launch(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  std::optional<int> launched_exit_status() override;
  std::vector<std::string> process_command_lines(std::stop_token stop) override;
  std::optional<std::uint32_t> listener_pid(std::uint16_t port, std::stop_token stop) override;
  std::optional<ProcessArgs> process_args(std::uint32_t pid, std::stop_token stop) override;
  std::optional<std::uint32_t> process_uid(std::uint32_t pid) override;
  void close_blank_tabs(std::uint16_t port, std::stop_token stop) override;
  void end_launched(std::chrono::milliseconds grace) override;

 private:
  // Why a request gave no body: no answer within the request's time (or stopped), or a failure
  // that is an answer of its own (nothing listens, the connection broke, the body is too large).
  enum class NoBody { NotInTime, Failed };
  std::expected<DevtoolsVersion, NoBody> fetch_devtools_version(std::uint16_t port, std::stop_token stop);
  std::expected<std::string, NoBody> get(const std::string& url, std::stop_token stop);

  struct Launched {
    std::unique_ptr<Child> child;
    std::jthread reaper;  // waits for the child's exit; joined after it ended
  };
  const std::chrono::milliseconds request_timeout_;
  HttpClient http_;
  std::mutex mu_;
  std::vector<Launched> launched_;
  std::optional<int> last_launched_pid_;  // the browser of the last launch, while it is in launched_
  struct Listener {
    std::uint32_t pid = 0;
    std::string fd;  // the descriptor number of its listening socket
  };
  std::map<std::uint16_t, Listener> last_listener_;  // by port: the process found listening last
};

}  // namespace orv::computer::engine
