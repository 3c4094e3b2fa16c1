// The application handle: the event loop, its run events, the typed state store and the
// facilities. Every handler and command of the application gets this handle; backends implement
// it (headless/ for tests and this build, a desktop backend later), and nothing in the
// application's logic knows which one runs.
//
// Life: the entry registers the facilities it uses (register_facility, in its fixed order), sets
// the identity from the compiled context (build), then run() takes the calling thread as the main
// thread, calls the setup hook once when the loop is ready and dispatches until an exit request
// goes through. The process ends with run()'s exit code.
//
// Thread-safety: every member may be called from any thread unless it says otherwise; the
// facilities follow main_thread.h.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "orv/clock.h"
#include "platform/autostart.h"
#include "platform/deep_link.h"
#include "platform/dialog.h"
#include "platform/ipc.h"
#include "platform/local_pages.h"
#include "platform/main_thread.h"
#include "platform/menu.h"
#include "platform/notification.h"
#include "platform/opener.h"
#include "platform/panel.h"
#include "platform/paths.h"
#include "platform/privacy.h"
#include "platform/screen.h"
#include "platform/shortcut.h"
#include "platform/single_instance.h"
#include "platform/types.h"
#include "platform/updater.h"
#include "platform/window.h"
#include "platform/window_state.h"

namespace orv::platform {

// The exit code of a restart: the loop ends with it and the framework starts the program again.
inline constexpr int kRestartCode = 2147483647;

// Ends the process at once with the message (written to standard error and the log). For broken
// invariants and start-up failures only.
[[noreturn]] void fatal_stop(std::string_view message);

struct AppIdentity {
  std::string product_name;  // "Orvanta": the log file is named after it
  std::string identifier;    // the bundle identifier: names the configuration, data and log folders
  std::string version;
  RgbaImage window_icon;     // every window's icon (and its dialogs'); none when not valid
};

// The facilities the entry registers, in the order it must register them.
enum class Facility {
  SingleInstance, DeepLinks, Opener, Dialogs, Notifications, GlobalShortcuts, Updater, Autostart,
  WindowState, Logging, Panels,
};
inline constexpr std::size_t kFacilityCount = 11;
[[nodiscard]] std::string_view facility_name(Facility facility);

struct RunEvent {
  enum class Kind { Ready, Reopen, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the code asked for; none when the last window closed
  // ExitRequested only: keeps the application running.
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

class App;
using SetupHook = std::function<Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// How every backend's loop hands its run events to the handler run() was given: the setup hook
// and then Ready at the start, Reopen, ExitRequested (which the handler may prevent), Exit after
// the loop. The handler is copied out under its own lock and called with no lock held, so it may
// set a new one.
//
// Thread-safety: set_handler may be called from any thread; the events are fired on the main
// thread.
class RunEvents {
 public:
  void set_handler(RunEventHandler handler);
  // Runs the setup hook (a failure is fatal), then fires Ready.
  void start(App& app, const SetupHook& setup) const;
  // Ready, Reopen or Exit.
  void fire(App& app, RunEvent::Kind kind) const;
  // ExitRequested with the code asked for (none: the last window closed); true when the handler
  // prevented the exit.
  [[nodiscard]] bool exit_requested(App& app, std::optional<int> code) const;

 private:
  [[nodiscard]] RunEventHandler handler() const;
  mutable std::mutex mu_;
  RunEventHandler handler_;
};

class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- building (before run, on the thread that will run the loop)
  // Records that the entry registered the facility. A facility used before it was registered is
  // a broken invariant (fatal).
  void register_facility(Facility facility);
  [[nodiscard]] std::vector<Facility> registered_facilities() const;
  // Takes the identity from the compiled context; paths and logging follow it, and the
  // configuration and data folders are made the person's alone (orv/private_folder.h).
  virtual void build(AppIdentity identity);
  [[nodiscard]] const AppIdentity& identity() const { return identity_; }
  // The per-launch IPC key: 16 random bytes in Z85, made when the handle is created.
  [[nodiscard]] const std::string& ipc_key() const { return ipc_key_; }

  // Runs the loop on the calling thread until an exit request goes through; the exit code.
  virtual int run(SetupHook setup, RunEventHandler on_event) = 0;

  // --- the loop
  virtual MainThread& main_thread() = 0;
  [[nodiscard]] virtual std::shared_ptr<Clock> clock() = 0;
  // Asks the loop to end with the code; the run-event handler sees ExitRequested with it.
  virtual void request_exit(int code) = 0;
  // Ends the loop with kRestartCode; the program is then started again.
  virtual void request_restart() = 0;

  // --- typed state store: one value per type, registered once, kept until the handle goes.
  // False when a value of that type was registered before, or once the application has let go of
  // its states (a thread still ending then can't leave a state to outlive the backend's parts):
  // the new one is ignored.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    if (states_closed_) return false;
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // The registered value, or a fatal stop naming the state (T::kStateName).
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    if (auto v = try_state<T>()) return v;
    fatal_stop(missing_state_message(T::kStateName));
  }
  [[nodiscard]] static std::string missing_state_message(std::string_view state_name);

  // --- facilities (registered ones are checked; the others are always there)
  SingleInstance& single_instance() { return checked(Facility::SingleInstance, single_instance_impl()); }
  DeepLinks& deep_links() { return checked(Facility::DeepLinks, deep_links_impl()); }
  Opener& opener() { return checked(Facility::Opener, opener_impl()); }
  Dialogs& dialogs() { return checked(Facility::Dialogs, dialogs_impl()); }
  Notifications& notifications() { return checked(Facility::Notifications, notifications_impl()); }
  GlobalShortcuts& shortcuts() { return checked(Facility::GlobalShortcuts, shortcuts_impl()); }
  Updater& updater() { return checked(Facility::Updater, updater_impl()); }
  Autostart& autostart() { return checked(Facility::Autostart, autostart_impl()); }
  WindowState& window_state() { return checked(Facility::WindowState, window_state_impl()); }
  Panels& panels() { return checked(Facility::Panels, panels_impl()); }
  virtual Windows& windows() = 0;
  virtual Ipc& ipc() = 0;
  virtual LocalPages& local_pages() = 0;
  virtual Menus& menus() = 0;
  virtual Tray& tray() = 0;
  virtual Screens& screens() = 0;
  virtual PrivacyPermissions& privacy() = 0;
  virtual Paths& paths() = 0;

 protected:
  virtual SingleInstance& single_instance_impl() = 0;
  virtual DeepLinks& deep_links_impl() = 0;
  virtual Opener& opener_impl() = 0;
  virtual Dialogs& dialogs_impl() = 0;
  virtual Notifications& notifications_impl() = 0;
  virtual GlobalShortcuts& shortcuts_impl() = 0;
  virtual Updater& updater_impl() = 0;
  virtual Autostart& autostart_impl() = 0;
  virtual WindowState& window_state_impl() = 0;
  virtual Panels& panels_impl() = 0;
  // Drops every registered state and takes no more (the backend calls it when its loop has ended,
  // so that what the states hold goes before the backend's own parts).
  void clear_states();

 private:
  template <class F>
  F& checked(Facility facility, F& f) {
    if (!is_registered(facility)) fatal_stop(missing_state_message(facility_name(facility)));
    return f;
  }
  [[nodiscard]] bool is_registered(Facility facility) const;

  AppIdentity identity_;
  std::string ipc_key_;
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  bool states_closed_ = false;
  std::vector<Facility> facilities_;
};

// Z85 (ZeroMQ Base85): each 4-byte group, read big-endian, becomes 5 characters. The size must
// be a multiple of 4.
[[nodiscard]] std::string z85_encode(std::string_view bytes);

}  // namespace orv::platform
