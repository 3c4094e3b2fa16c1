// The relay harness: the real relay (real transport, real engine selection from the
// environment) with a host whose answers come from the environment, driven line by line from
// standard input. Whole-process tests use it; so can a person trying the relay by hand.
//
// Environment: ORVANTA_URL (required); HARNESS_SESSION_TOKEN, HARNESS_COOKIES,
// HARNESS_CLOUD_CREDENTIAL; HARNESS_PERMISSIONS ("11": Accessibility, Screen Recording);
// HARNESS_ENABLED ("1"); HARNESS_PHONE_CALLS ("0"); HARNESS_CLIPBOARD (deny, once, always,
// never); HARNESS_OPEN_URL_ERROR; HARNESS_DOWNLOADS; HARNESS_DATA_DIR (the data folder: the
// browser's state lives in <it>/browser); HARNESS_BROWSER_ARGS (extra browser arguments,
// separated by blanks, e.g. "--headless=new --no-sandbox"); the engine variables.
// Standard output: one JSON object per line (status, open_url, clipboard_question events).
// Standard input: enable, disable, phone-calls on|off, permissions NN, wake, restart,
// cancel-step, shutdown. End of input or SIGTERM shuts the relay down and exits 0.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <ranges>
#include <string_view>
#include <thread>

#include "orv/computer/relay.h"
#include "orv/json.h"
#include "orv/log.h"

namespace {

using namespace orv::computer;

std::mutex g_out_mu;

void emit(const orv::Json& event) {
  std::lock_guard lock(g_out_mu);
  std::string line = orv::to_compact(event) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

class HarnessHost final : public ComputerHost {
 public:
  HarnessHost() {
    session_ = env("HARNESS_SESSION_TOKEN");
    cookies_ = env("HARNESS_COOKIES");
    cloud_ = env("HARNESS_CLOUD_CREDENTIAL");
    open_url_error_ = env("HARNESS_OPEN_URL_ERROR");
    set_permissions(env("HARNESS_PERMISSIONS").value_or("11"));
    std::string clip = env("HARNESS_CLIPBOARD").value_or("deny");
    if (clip == "once") clipboard_ = ClipboardAnswer::AllowOnce;
    else if (clip == "always") clipboard_ = ClipboardAnswer::AlwaysAllow;
    else if (clip == "never") clipboard_ = std::nullopt;
    else clipboard_ = ClipboardAnswer::Deny;
  }

  std::optional<std::string> session_cookies(std::stop_token) override { return cookies_; }
  std::optional<std::string> request_session_token(std::stop_token) override { return session_; }
  std::optional<std::string> cloud_credential(std::stop_token) override { return cloud_; }
  Permissions permissions() override {
    std::lock_guard lock(mu_);
    return perms_;
  }
  std::optional<ClipboardAnswer> ask_clipboard_read(std::stop_token stop) override {
    emit({{"event", "clipboard_question"}});
    if (clipboard_) return clipboard_;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::nullopt;
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    emit({{"event", "open_url"}, {"url", url}});
    if (open_url_error_) return std::unexpected(*open_url_error_);
    return {};
  }
  void status_changed(ComputerStatus status) override {
    emit({{"event", "status"}, {"status", status_to_json(status)}});
  }

  void set_permissions(const std::string& digits) {
    std::lock_guard lock(mu_);
    perms_.accessibility = digits.size() > 0 && digits[0] == '1';
    perms_.screen_recording = digits.size() > 1 && digits[1] == '1';
  }

 private:
  std::mutex mu_;
  Permissions perms_;
  std::optional<std::string> session_, cookies_, cloud_, open_url_error_;
  std::optional<ClipboardAnswer> clipboard_;
};

}  // namespace

int main() {
  orv::set_log_console_stderr(true);
  auto url = env("ORVANTA_URL");
  if (!url || url->empty()) {
    std::fprintf(stderr, "relay-harness: set ORVANTA_URL to the service base URL\n");
    return 2;
  }

  // SIGTERM is taken by a thread of its own (blocked everywhere else) so that it can shut down
  // the relay in an orderly way.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto host = std::make_shared<HarnessHost>();
  EngineContext context;
  context.host_bundle_id = "com.orvanta.desktop";
  EnginePtr engine = build_engine(engine_config_from_env(), context);
  if (auto d = env("HARNESS_DATA_DIR")) context.data_dir = *d;
  BrowserEngineOptions browser_options;
  if (auto a = env("HARNESS_BROWSER_ARGS"))
    for (std::string_view word : std::views::split(std::string_view(*a), ' ') | std::views::transform([](auto r) {
                                   return std::string_view(r.begin(), r.end());
                                 }))
      if (!word.empty()) browser_options.extra_browser_args.emplace_back(word);
  BrowserEnginePtr browser = discover_browser_setup(engine_config_from_env(), context, browser_options);

  RelayConfig config{*url, "harness-device", "harness", ORV_VERSION, env("HARNESS_ENABLED").value_or("1") == "1",
                     Platform::Darwin};
  RelayOptions options;
  if (auto d = env("HARNESS_DOWNLOADS")) options.downloads_dir = *d;
  options.browser_engine = browser;
  options.allow_phone_calls = env("HARNESS_PHONE_CALLS").value_or("0") == "1";
  std::unique_ptr<RelayHandle> relay = start_relay(config, host, engine, options);

  std::once_flag shutdown_once;
  auto shutdown = [&] {
    std::call_once(shutdown_once, [&] {
      relay->shutdown_relay();
      browser->stop();
    });
  };

  std::thread([&, term] {
    int sig = 0;
    sigwait(&term, &sig);
    shutdown();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  std::uint64_t epoch = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "enable") {
      relay->set_relay_enabled(true, epoch);
    } else if (line == "disable") {
      relay->set_relay_enabled(false, ++epoch);
    } else if (line == "phone-calls on") {
      relay->set_relay_allow_phone_calls(true, ++epoch);
    } else if (line == "phone-calls off") {
      relay->set_relay_allow_phone_calls(false, ++epoch);
    } else if (line.rfind("permissions ", 0) == 0) {
      host->set_permissions(line.substr(12));
    } else if (line == "wake") {
      relay->wake_relay();
    } else if (line == "restart") {
      relay->restart_relay_session();
    } else if (line == "cancel-step") {
      relay->cancel_running_step();
    } else if (line == "shutdown") {
      break;
    } else if (!line.empty()) {
      std::fprintf(stderr, "relay-harness: unknown instruction\n");
    }
  }
  shutdown();
  std::fflush(stdout);
  // Threads the relay left behind (a helper that would not stop) must not hold the exit.
  std::_Exit(0);
}
