#include "platform/app.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "orv/log.h"
#include "orv/private_folder.h"

namespace orv::platform {

namespace {
constexpr std::string_view kLogTarget = "orvanta_desktop_lib";
constexpr std::string_view kZ85 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}  // namespace

void fatal_stop(std::string_view message) {
  // The log line goes to the log file too; standard error gets it whatever the console setting.
  write_log_record(LogLevel::Error, kLogTarget, message);
  std::string line = "fatal: " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(101);
}

std::string_view facility_name(Facility facility) {
  static constexpr std::array<std::string_view, kFacilityCount> kNames = {
      "single-instance", "deep-link", "opener", "dialog", "notification", "global-shortcut",
      "updater", "autostart", "window-state", "log", "panel"};
  return kNames[static_cast<std::size_t>(facility)];
}

std::string z85_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(bytes[i + k]);
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = kZ85[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

void RunEvents::set_handler(RunEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

RunEventHandler RunEvents::handler() const {
  std::lock_guard lock(mu_);
  return handler_;
}

void RunEvents::start(App& app, const SetupHook& setup) const {
  if (setup) {
    auto ready = setup(app);
    if (!ready) fatal_stop("error while running the setup hook: " + ready.error());
  }
  fire(app, RunEvent::Kind::Ready);
}

void RunEvents::fire(App& app, RunEvent::Kind kind) const {
  RunEvent event;
  event.kind = kind;
  if (auto call = handler()) call(app, event);
}

bool RunEvents::exit_requested(App& app, std::optional<int> code) const {
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  if (auto call = handler()) call(app, event);
  return event.prevented;
}

App::App() {
  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) fatal_stop("unable to read the system's entropy source for the IPC key");
  ipc_key_ = z85_encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

App::~App() = default;

void App::register_facility(Facility facility) {
  std::lock_guard lock(state_mu_);
  if (std::find(facilities_.begin(), facilities_.end(), facility) == facilities_.end()) facilities_.push_back(facility);
}

std::vector<Facility> App::registered_facilities() const {
  std::lock_guard lock(state_mu_);
  return facilities_;
}

bool App::is_registered(Facility facility) const {
  std::lock_guard lock(state_mu_);
  return std::find(facilities_.begin(), facilities_.end(), facility) != facilities_.end();
}

void App::build(AppIdentity identity) {
  identity_ = std::move(identity);
  // What the application and its web views keep there (settings, cookies, storage, caches) is
  // the person's alone from before anything is written, also in folders an earlier build left
  // open to others.
  for (const auto& folder : {paths().config_dir(), paths().data_dir()})
    if (folder) make_private_folder(*folder);
  if (!is_registered(Facility::Logging)) return;
  // The log file: <log folder>/<product name>.log, held to the logger's size rule. Without a log
  // folder the lines still go to standard output.
  if (auto dir = paths().log_dir()) {
    // Where the log folder sits in a folder of the application's own (the state folder named
    // after its identifier), that folder is the person's alone too, also when an earlier build
    // left it open. A folder of another name above the logs is not the application's to close.
    if (!identity_.identifier.empty() && dir->parent_path().filename() == identity_.identifier)
      make_private_folder(dir->parent_path());
    init_log_file(*dir, identity_.product_name + ".log");
  }
}

std::string App::missing_state_message(std::string_view state_name) {
  return fmt::format("state not registered: {}", state_name);
}

void App::clear_states() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(state_mu_);
    states_closed_ = true;
    states.swap(states_);
  }
}

}  // namespace orv::platform
