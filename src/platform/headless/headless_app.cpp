/*
 * Runs the application's platform facilities without a window system. Windows, dialogs, tray
 * icons, shortcuts and settings are kept as in-memory state that tests drive and inspect.
 * HeadlessApp::Core implements the facility interfaces (through small Impl objects where method
 * names clash) over one non-recursive mutex `mu`, and owns a FIFO task queue that run() drains on
 * the thread that called it, which counts as the main thread. Application requests go through
 * query, run_request or post onto that queue. The HeadlessApp methods that act as a person
 * (load_page, focus_window, click_menu_item, answer_dialog and the like) run their work there
 * through on_main, while the inspecting getters read state under mu. Callbacks into the
 * application are copied out under mu and called after it is released. inject_failure makes a
 * named operation fail, and watch_operations reports the operations as they are asked for.
 */
#include "platform/headless/headless_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "orv/app/context.h"
#include "orv/log.h"
#include "orv/url.h"
#include "platform/instance_socket.h"
#include "platform/xdg_paths.h"

namespace orv::platform::headless {

namespace {

// The log target for warnings about the single-instance claim.
constexpr std::string_view kSingleInstanceTarget = "orvanta_desktop_lib::headless";

// Builds the map key for a parsed accelerator, so that two spellings that parse to the same
// Accelerator land on the same key and collide.
std::string shortcut_key(const Accelerator& a) { return fmt::format("{}+{}", a.modifiers, a.key); }

// Depth-first search in menu order. Only Item and Check entries match by id, Submenu entries are
// searched recursively, and the first match wins.
const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if ((item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) && item.id == id) return &item;
    if (item.kind == MenuItem::Kind::Submenu)
      if (const MenuItem* found = find_item(item.items, id)) return found;
  }
  return nullptr;
}

bool prefix_matches(const std::string& url, const std::string& prefix) {
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  return url.size() == prefix.size() || url[prefix.size()] == '/' || url[prefix.size()] == '?' ||
         url[prefix.size()] == '#' || prefix.ends_with("/");
}

// SIGTERM and SIGINT turned into a call on a thread of their own, for as long as the object
// lives. The handler only writes to a pipe made once for the process; it stays in place
// afterwards, so that a signal arriving later (while the application stops) is dropped rather
// than ending the process half-way.
class QuitSignals {
 public:
  // The static initialiser runs once per process, however many QuitSignals are made. If pipe2
  // fails it returns -1 before sigaction, so SIGTERM and SIGINT keep their default action and no
  // watcher is started.
  explicit QuitSignals(std::function<void()> on_signal) {
    static const int read_end = [] {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
      write_end_ = fds[1];
      struct sigaction action {};
      // A lambda with no captures converts to the plain function pointer sigaction needs. errno is
      // saved and restored because write inside a signal handler may change it under the
      // interrupted code.
      action.sa_handler = [](int) {
        const int saved = errno;
        [[maybe_unused]] ssize_t n = ::write(write_end_, "q", 1);
        errno = saved;
      };
      sigemptyset(&action.sa_mask);
      // SA_RESTART lets system calls interrupted by the signal on other threads resume instead of
      // failing with EINTR.
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGTERM, &action, nullptr);
      ::sigaction(SIGINT, &action, nullptr);
      return fds[0];
    }();
    // The eventfd is written only by the destructor, to wake the watcher out of poll.
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If either descriptor is missing, no watcher runs. The destructor then still closes `stop_`
    // when it exists.
    if (read_end < 0 || stop_ < 0) return;
    watcher_ = std::jthread([on_signal = std::move(on_signal), stop = stop_] {
      for (;;) {
        std::array<pollfd, 2> fds{pollfd{read_end, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
        // An interrupted poll is retried. Any other poll error ends the watcher silently, and
        // later signals are no longer turned into calls.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        // A stop request wins over a pending signal, so on_signal never runs once the destructor
        // has begun.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        char drained[64];
        // The pipe is non-blocking, so this drains every byte and then stops. Several signals that
        // arrive together are merged into one on_signal call.
        while (::read(read_end, drained, sizeof drained) > 0) {
        }
        // Runs on the watcher thread, not the main thread. In run() it is request_exit(0), which
        // posts the decision to the main loop.
        on_signal();
      }
    });
  }
  // The watcher is woken and joined before `stop_` is closed, so it never polls a closed or reused
  // descriptor.
  ~QuitSignals() {
    if (stop_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    ::close(stop_);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  // Shared by every instance and read from inside the signal handler, so it is atomic. It stays -1
  // only when pipe2 failed.
  static inline std::atomic<int> write_end_{-1};
  int stop_ = -1;
  std::jthread watcher_;
};

}  // namespace

// Shared between a PageCall and the responder that answers it. The responder writes `answer` under
// `mu` and wakes `cv`.
struct PageCall::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<IpcAnswer> answer;
};

// Returns without blocking: the answer, or nothing while none has arrived.
std::optional<IpcAnswer> PageCall::answer() const {
  std::lock_guard lock(state_->mu);
  return state_->answer;
}

// Returns at once if an answer is already there. Otherwise it returns when one arrives, or gives
// nothing after `timeout`.
std::optional<IpcAnswer> PageCall::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->answer.has_value(); });
  return state_->answer;
}

// ---------------------------------------------------------------------------------------------
// The shared state and the facilities over it.

struct HeadlessApp::Core final : MainThread,
                                 Windows,
                                 Ipc,
                                 LocalPages,
                                 Menus,
                                 Notifications,
                                 GlobalShortcuts,
                                 Opener,
                                 SingleInstance,
                                 Updater,
                                 Autostart,
                                 Panels,
                                 PrivacyPermissions,
                                 Screens,
                                 Paths {
  // main_id starts as the constructing thread, and run() later replaces it with the thread that
  // runs the loop. Without a clock in the options the system clock is used.
  explicit Core(HeadlessOptions o) : options(std::move(o)), main_id(std::this_thread::get_id()) {
    clock = options.clock ? options.clock : system_clock();
  }

  HeadlessOptions options;
  std::shared_ptr<Clock> clock;

  // Guards every mutable field below. It is mutable so that the const getters can lock it. It is
  // not recursive, so no callback may be called while it is held.
  mutable std::mutex mu;
  // Notified when the queue grows, when `ended` is set and when a task finishes, and waited on by
  // run() and pump_until_idle.
  std::condition_variable_any cv;
  std::thread::id main_id;
  std::deque<std::function<void()>> queue;
  // True while run() executes a task, so that pump_until_idle on another thread also waits for the
  // running task, not just for an empty queue.
  bool busy = false;
  // Cleared when run() returns or the destructor begins. post_locked refuses new tasks once it is
  // false or once `ended` is set.
  bool accepting = true;
  // The exit code of the first end_loop. Once it is set, run() stops taking tasks even if some are
  // still queued.
  std::optional<int> ended;
  RunEvents run_events;
  App* app = nullptr;
  // The code of every request_exit, in call order, recorded whether or not the exit was then
  // prevented.
  std::vector<int> exit_codes;
  int restarts = 0;
  // The time of the first request_exit or request_restart, kept once set.
  std::optional<std::chrono::steady_clock::time_point> first_end_request;
  // Injected errors, keyed by operation name, or by "operation:label" for one window or item only.
  std::map<std::string, std::string> failures;
  std::function<void(const std::string&)> watcher;

  struct Win {
    WindowSnapshot snap;
    std::uint64_t load = 0;  // the top frame's load under way (or the last one)
    // The event names the window's current document subscribed to. A commit or set_page_url clears
    // them, because subscriptions belong to the document that made them.
    std::set<std::string> listening;
    // The emissions that reached this window because its document listened for them.
    std::vector<EmittedEvent> received;
    // Present only after Panels::convert, and dropped again by to_window.
    std::optional<PanelSnapshot> panel;
  };
  // A scripted outcome for each URL, used by navigate_page when the caller passes default options.
  std::map<std::string, PageLoadOptions> answers;  // set_answer
  std::map<std::string, Win> windows;
  // An empty label means the listener hears every window.
  std::map<ListenerId, std::pair<std::string, std::function<void(const WindowEvent&)>>> window_listeners;
  // One counter serves listener ids, load ids, document ids and event-handler ids, so no two of
  // these values are ever equal, whatever their kind.
  ListenerId next_id = 1;
  // Every successful emit_to, whether or not the window listened.
  std::vector<EmittedEvent> emissions;
  // Copied out under mu for each call(), so that dispatch runs without the lock.
  IpcRouter router;
  LocalPageServer local_server;

  std::vector<MenuItem> app_menu;
  std::map<ListenerId, std::function<void(const std::string&)>> menu_handlers;
  std::map<std::string, TraySnapshot> trays;
  // Accelerator keys claimed by another application through take_shortcut. Registering one of them
  // fails.
  std::set<std::string> taken_shortcuts;
  // Keyed by shortcut_key. Each value holds the accelerator as it was registered, plus its
  // handler.
  std::map<std::string, std::pair<std::string, std::function<void(ShortcutState)>>> shortcuts;

  struct OpenDialog {
    MessageDialog dialog;
    std::function<void(DialogAnswer)> handler;
    bool keyboard = false;  // it has the keyboard focus
  };
  // Ordered by id, and ids only grow, so reverse iteration visits the newest dialog first.
  std::map<DialogId, OpenDialog> dialogs;
  DialogId next_dialog = 1;
  // The threads that run dialog answer handlers. The destructor joins them, which happens when the
  // jthreads are destroyed.
  std::vector<std::jthread> answer_threads;
  std::vector<Notification> notes;

  std::vector<Monitor> monitor_list;
  // An index into monitor_list. When it is unset or out of range there is no primary monitor.
  std::optional<std::size_t> primary;
  std::optional<PhysicalPosition> cursor;
  // Prefixes in insertion order. set_cookies replaces an equal prefix and moves it to the end.
  std::vector<std::pair<std::string, std::vector<Cookie>>> cookie_jar;
  bool accessibility = false;
  bool screen_recording = false;
  int accessibility_requests = 0;
  int screen_requests = 0;
  // Launch URLs set explicitly. While the list is empty, launch_urls derives them from the
  // command-line arguments.
  std::vector<std::string> launch;
  std::vector<std::string> schemes;
  std::map<ListenerId, std::function<void(const std::string&)>> deep_link_listeners;
  SecondInstanceHandler second_instance;
  std::unique_ptr<InstanceListener> instance;  // the program's run only
  // Starts as "no update available".
  Result<std::optional<AvailableUpdate>> update_check = std::optional<AvailableUpdate>{};
  Result<void> update_install;
  int installs = 0;
  bool autostart = false;
  // Set by WindowState::enable. While it is set, windows planned with persist_state save their
  // snapshot on destroy and take back their position and size on create.
  std::optional<std::pair<std::uint8_t, std::filesystem::path>> state_settings;
  std::map<std::string, WindowSnapshot> saved_states;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::vector<std::string>> launched;

  // Facilities whose names clash with another interface's live in their own objects.
  struct TrayImpl;
  struct DialogsImpl;
  struct DeepLinksImpl;
  struct WindowStateImpl;
  // Made in the HeadlessApp constructor with a reference to this Core. They are owned here, so
  // they never outlive it.
  std::unique_ptr<TrayImpl> tray;
  std::unique_ptr<DialogsImpl> dialog_facility;
  std::unique_ptr<DeepLinksImpl> deep_link_facility;
  std::unique_ptr<WindowStateImpl> window_state_facility;

  // --- helpers (call without mu unless said otherwise)
  // Tells the test's watcher, if any, that the application asked for the operation.
  void note(const std::string& op, const std::string& label = {}) {
    // The watcher is copied under mu and called after the lock is released, so it may call back
    // into the app without deadlocking on the non-recursive mutex.
    std::function<void(const std::string&)> w;
    {
      std::lock_guard lock(mu);
      w = watcher;
    }
    if (w) w(label.empty() ? op : op + ":" + label);
  }
  // Every failure check also reports the operation to the watcher. A label-specific entry wins
  // over the general one: "windows.show:main" fails only the window "main", while "windows.show"
  // fails every window.
  std::optional<std::string> failure(const std::string& op, const std::string& label = {}) {
    note(op, label);
    std::lock_guard lock(mu);
    if (!label.empty())
      if (auto it = failures.find(op + ":" + label); it != failures.end()) return it->second;
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return std::nullopt;
  }
  // Under mu.
  Win* find(const std::string& label) {
    auto it = windows.find(label);
    // The pointer stays valid until that entry is erased, but it may be used only while mu is
    // held.
    return it == windows.end() ? nullptr : &it->second;
  }
  // Under mu: the newest open dialog attached to the window: while there is one, it holds the
  // window, and what the person does there reaches nothing.
  std::optional<DialogId> holding(const std::string& label) const {
    // Starts from the largest id, so the newest holding dialog is found first.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
      if (it->second.dialog.parent == label) return it->first;
    return std::nullopt;
  }
  // Main thread: the dialog (when still open) takes the keyboard from every window and every
  // other dialog.
  void give_keyboard(DialogId id) {
    std::vector<std::string> lost;
    {
      std::lock_guard lock(mu);
      auto it = dialogs.find(id);
      if (it == dialogs.end()) return;
      // Exactly the given dialog gets the keyboard flag, and every other dialog loses it.
      for (auto& [other, d] : dialogs) d.keyboard = other == id;
      // The windows that lose the focus are collected under mu. Their Unfocused events go out
      // after unlocking, because window_event locks mu itself.
      for (auto& [label, w] : windows)
        if (std::exchange(w.snap.focused, false)) lost.push_back(label);
    }
    for (const auto& label : lost) window_event(label, WindowEventKind::Unfocused);
  }
  // Whether a window or a dialog of the application has the keyboard.
  bool keyboard_is_ours() {
    std::lock_guard lock(mu);
    for (const auto& [label, w] : windows)
      if (w.snap.focused) return true;
    for (const auto& [id, d] : dialogs)
      if (d.keyboard) return true;
    return false;
  }
  // Under mu, for a dialog just taken out of `dialogs`: when it had the keyboard, its parent (still
  // there and shown) takes it back, and is told so on the main thread.
  void return_keyboard(const OpenDialog& d) {
    // Only a dialog that had the keyboard and has a parent hands the keyboard back.
    if (!d.keyboard || !d.dialog.parent) return;
    Win* w = find(*d.dialog.parent);
    if (w == nullptr || !w->snap.visible) return;
    w->snap.focused = true;
    std::string label = *d.dialog.parent;
    (void)post_locked([this, label] { window_event(label, WindowEventKind::Focused); });
  }
  // Under mu: post() for a caller that holds the lock.
  bool post_locked(std::function<void()> task) {
    if (!accepting || ended) return false;
    queue.push_back(std::move(task));
    cv.notify_all();
    return true;
  }
  template <class F>
  auto query(F f) {
    return run_query(*this, std::move(f));
  }
  template <class F>
  void on_main(F f) {
    (void)query([f = std::move(f)]() mutable -> Result<bool> {
      f();
      return true;
    });
  }
  // The first code wins. Later calls leave it as it is but still wake the waiters.
  void end_loop(int code) {
    std::lock_guard lock(mu);
    if (!ended) ended = code;
    cv.notify_all();
  }
  // Main thread.
  bool exit_requested(std::optional<int> code) {
    bool prevented = app != nullptr && run_events.exit_requested(*app, code);
    if (!prevented) end_loop(code.value_or(0));
    return prevented;
  }
  // Main thread: calls the window's listeners (and those for every window).
  void window_event(const std::string& label, WindowEventKind kind) {
    // The handlers are copied under mu and called unlocked, so a handler may add or remove
    // listeners. A listener removed during the dispatch still receives this event.
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, entry] : window_listeners)
        if (entry.first.empty() || entry.first == label) handlers.push_back(entry.second);
    }
    WindowEvent event{kind, label};
    for (auto& h : handlers) h(event);
  }
  // Main thread: one load of the top frame, hooks included, as the desktop backend reports it:
  // the navigation hook (told no frame) for the address and each redirect, Started, Redirected,
  // the response hook (told it is the top frame), Committed and Finished. True when the page was
  // committed. A hook that starts another load of the window ends this one.
  bool navigate_page(const std::string& label, const std::string& url, PageLoadOptions options = {}) {
    if (options.redirects.empty() && options.answer == PageLoadOptions::Answer::Page) {
      std::lock_guard lock(mu);
      if (auto it = answers.find(url); it != answers.end()) {
        options.redirects = it->second.redirects;
        options.answer = it->second.answer;
      }
    }
    struct Hooks {
      NavigationHook navigation;
      ResponseHook response;
      PageLoadHook load;
    };
    std::uint64_t load_id = 0;
    // The hooks are copied so that they run without mu, and so that a hook may call back into the
    // facilities.
    auto hooks = [&]() -> std::optional<Hooks> {
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return std::nullopt;
      const auto& webview = w->snap.plan.webview;
      return Hooks{webview.on_navigation, webview.on_response, webview.on_page_load};
    };
    // Still this load: the window is there and no other load of it began meanwhile.
    auto current = [&] {
      std::lock_guard lock(mu);
      Win* w = find(label);
      return w != nullptr && w->load == load_id;
    };
    // The address the window shows now, which is still the previous document's when a load ends
    // unshown. It is empty once the window is gone.
    auto shown = [&] {
      std::lock_guard lock(mu);
      Win* w = find(label);
      return w == nullptr ? std::string() : w->snap.url;
    };
    auto h = hooks();
    if (!h) return false;
    // A refusal by the first navigation hook leaves no trace: no load id and no page-load event.
    if (h->navigation && !h->navigation(NavigationRequest{url, options.user_gesture, false})) return false;
    {
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return false;
      // Giving the window a new load id makes any earlier load of it stale, so that load's
      // current() turns false and it stops at its next step.
      load_id = w->load = next_id++;
    }
    // Returns whether this load is still the window's after the hook ran, since a hook may start
    // another load.
    auto report = [&](PageLoad event, const std::string& at) {
      if (h->load) h->load(event, at);
      return current();
    };
    // Reports Finished at the address still shown, then returns false, meaning not committed.
    auto end_unshown = [&] {
      if (h->load) h->load(PageLoad::Finished, shown());
      return false;
    };
    if (!report(PageLoad::Started, url)) return false;
    std::string at = url;
    for (const auto& next : options.redirects) {
      // A refused redirect ends the load unshown. The third field, true, marks the request as a
      // redirect.
      if (h->navigation && !h->navigation(NavigationRequest{next, options.user_gesture, true})) return end_unshown();
      if (!current()) return false;
      at = next;
      if (!report(PageLoad::Redirected, at)) return false;
    }
    // An unreachable address never reaches the response hook.
    if (options.answer == PageLoadOptions::Answer::Unreachable) return end_unshown();
    bool accepted = !h->response || h->response(at, true);
    if (!current()) return false;
    // A download is treated as an accepted response that is never shown.
    if (!accepted || options.answer == PageLoadOptions::Answer::Download) return end_unshown();
    {
      // The commit: the final address after any redirects, a fresh document id, one more
      // navigation entry, and the old document's subscriptions cleared.
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return false;
      w->snap.url = at;
      w->snap.document_id = next_id++;
      w->snap.navigations.push_back(at);
      w->listening.clear();
    }
    // A hook that started another load during Committed still leaves this load committed, but it
    // gets no Finished.
    if (!report(PageLoad::Committed, at)) return true;
    if (h->load) h->load(PageLoad::Finished, at);
    return true;
  }
  // Main thread: a frame inside the window's page navigates. The navigation hook is told no
  // frame; the response hook is told it is not the top frame. No page-load event.
  bool navigate_frame(const std::string& label, const std::string& url, bool user_gesture) {
    NavigationHook navigation;
    ResponseHook response;
    {
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return false;
      navigation = w->snap.plan.webview.on_navigation;
      response = w->snap.plan.webview.on_response;
    }
    if (navigation && !navigation(NavigationRequest{url, user_gesture, false})) return false;
    // True when both hooks accept or are absent. A frame's load changes nothing in the window's
    // snapshot.
    return !response || response(url, false);
  }
  // Main thread.
  void destroy_window(const std::string& label) {
    // The order matters. The state is saved before the entry is erased. Dialogs are answered with
    // an empty answer. Destroyed goes out while the window's own listeners are still registered,
    // so they hear it, and only then are they removed.
    bool last = false;
    bool existed = false;
    {
      std::lock_guard lock(mu);
      auto it = windows.find(label);
      if (it != windows.end()) {
        existed = true;
        if (state_settings && it->second.snap.plan.persist_state) saved_states[label] = it->second.snap;
        windows.erase(it);
        last = windows.empty();
      }
    }
    if (!existed) return;
    // Its dialogs go with it, as closed ones (answered with no button).
    {
      std::lock_guard lock(mu);
      for (auto it = dialogs.begin(); it != dialogs.end();) {
        if (it->second.dialog.parent != label) {
          ++it;
          continue;
        }
        if (auto handler = std::move(it->second.handler))
          answer_threads.emplace_back([handler = std::move(handler)] { handler(DialogAnswer{}); });
        it = dialogs.erase(it);
      }
    }
    window_event(label, WindowEventKind::Destroyed);
    {
      std::lock_guard lock(mu);
      std::erase_if(window_listeners, [&](const auto& e) { return e.second.first == label; });
    }
    // Closing the last window asks the application to exit, without a code.
    if (last) exit_requested(std::nullopt);
  }
  template <class F>
  Result<void> window_request(const std::string& op, const std::string& label, F change) {
    return run_request(*this, [this, op, label, change]() -> Result<void> {
      if (auto e = failure("windows." + op, label)) return fail(*e);
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return fail(no_window(label));
      change(*w);
      w->snap.requests.push_back(op);
      return {};
    });
  }
  template <class T, class F>
  Result<T> window_query(const std::string& op, const std::string& label, F read) {
    return query([this, op, label, read]() -> Result<T> {
      if (auto e = failure("windows." + op, label)) return fail(*e);
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return fail(no_window(label));
      return read(*w);
    });
  }
  // Built anew for each dispatch. listen and unlisten work on the calling window's current
  // subscriptions, and are given none when that window is gone. start_dragging answers null and
  // records nothing.
  FrameworkCommands framework_commands() {
    FrameworkCommands f;
    f.listen = [this](const IpcRequest& r) -> Result<Json> {
      std::lock_guard lock(mu);
      Win* w = find(r.caller.window_label);
      return listen_to_event(r, w != nullptr ? &w->listening : nullptr, [this] { return next_id++; });
    };
    f.unlisten = [this](const IpcRequest& r) -> Result<Json> {
      std::lock_guard lock(mu);
      Win* w = find(r.caller.window_label);
      return unlisten_event(r, w != nullptr ? &w->listening : nullptr);
    };
    f.start_dragging = [](const IpcRequest&) -> Result<Json> { return Json(nullptr); };
    return f;
  }

  // --- MainThread
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mu);
    return post_locked(std::move(task));
  }
  // Locks because run() may replace main_id from another thread.
  bool is_main_thread() const override {
    std::lock_guard lock(mu);
    return std::this_thread::get_id() == main_id;
  }

  // --- Windows
  Result<void> create(WindowSpec plan) override {
    // Checks in order: injected failure, empty label, duplicate label, missing parent, missing
    // shared webview. The window starts at "about:blank", 800 by 600 unless sized, and focused
    // only if it is both visible and planned focused.
    return query([this, plan = std::move(plan)]() mutable -> Result<void> {
      if (auto e = failure("windows.create", plan.label)) return fail(*e);
      std::string label = plan.label;
      std::string url = plan.url;
      {
        std::lock_guard lock(mu);
        if (label.empty()) return fail("a window needs a label");
        if (find(label) != nullptr) return fail(fmt::format("a window labelled {} already exists", label));
        if (plan.parent && find(*plan.parent) == nullptr) return fail(no_window(*plan.parent));
        if (plan.webview.shared_with && find(*plan.webview.shared_with) == nullptr)
          return fail(no_window(*plan.webview.shared_with));
        Win w;
        w.snap.plan = plan;
        w.snap.url = "about:blank";
        w.snap.visible = plan.visible;
        w.snap.focused = plan.visible && plan.focused;
        w.snap.position = plan.position;
        w.snap.size = plan.inner_size.value_or(LogicalSize{800, 600});
        // A saved state replaces only the planned position and size.
        if (state_settings && plan.persist_state)
          if (auto it = saved_states.find(label); it != saved_states.end()) {
            w.snap.position = it->second.position;
            w.snap.size = it->second.size;
          }
        windows.emplace(label, std::move(w));
      }
      // The result of the load is not looked at, so create succeeds even when a hook refuses the
      // first page.
      navigate_page(label, url);
      return {};
    });
  }
  // Any failure of the query, such as the loop having ended, reads as "does not exist".
  bool exists(const std::string& label) override {
    return query([this, label]() -> Result<bool> {
             std::lock_guard lock(mu);
             return find(label) != nullptr;
           })
        .value_or(false);
  }
  std::vector<std::string> labels() override {
    // Sorted by label, because `windows` is an ordered map.
    return query([this]() -> Result<std::vector<std::string>> {
             std::lock_guard lock(mu);
             std::vector<std::string> out;
             for (const auto& [label, w] : windows) out.push_back(label);
             return out;
           })
        .value_or(std::vector<std::string>{});
  }
  Result<void> show(const std::string& label) override {
    // Showing a window does not give it the focus.
    return window_request("show", label, [](Win& w) { w.snap.visible = true; });
  }
  Result<void> hide(const std::string& label) override {
    // Hiding drops the focus flag without an Unfocused event.
    return window_request("hide", label, [](Win& w) {
      w.snap.visible = false;
      w.snap.focused = false;
    });
  }
  Result<void> set_focus(const std::string& label) override {
    // The request is recorded even when a dialog holds the window. In that case the holding dialog
    // takes the keyboard and the window stays unfocused. Otherwise every other focused window gets
    // Unfocused, then this one gets Focused, even if it had the focus already.
    return run_request(*this, [this, label]() -> Result<void> {
      if (auto e = failure("windows.set_focus", label)) return fail(*e);
      std::optional<DialogId> held_by;
      std::vector<std::string> lost;
      {
        std::lock_guard lock(mu);
        Win* w = find(label);
        if (w == nullptr) return fail(no_window(label));
        w->snap.requests.push_back("set_focus");
        held_by = holding(label);
        if (!held_by) {
          for (auto& [other, ow] : windows)
            if (other != label && std::exchange(ow.snap.focused, false)) lost.push_back(other);
          take_keyboard_from_dialogs(*w);
        }
      }
      if (held_by) {
        give_keyboard(*held_by);
        return {};
      }
      for (const auto& other : lost) window_event(other, WindowEventKind::Unfocused);
      window_event(label, WindowEventKind::Focused);
      return {};
    });
  }
  // Under mu: the window takes the keyboard, which no dialog has any more.
  void take_keyboard_from_dialogs(Win& w) {
    for (auto& [id, d] : dialogs) d.keyboard = false;
    w.snap.focused = true;
  }
  Result<void> unminimize(const std::string& label) override {
    return window_request("unminimize", label, [](Win& w) { w.snap.minimized = false; });
  }
  Result<void> close(const std::string& label) override {
    // CloseRequested is only reported: nothing can stop the destroy that follows, which also sends
    // Destroyed.
    return run_request(*this, [this, label]() -> Result<void> {
      if (auto e = failure("windows.close", label)) return fail(*e);
      {
        std::lock_guard lock(mu);
        if (find(label) == nullptr) return fail(no_window(label));
      }
      window_event(label, WindowEventKind::CloseRequested);
      destroy_window(label);
      return {};
    });
  }
  Result<void> destroy(const std::string& label) override {
    // Unlike close, no CloseRequested comes first.
    return run_request(*this, [this, label]() -> Result<void> {
      if (auto e = failure("windows.destroy", label)) return fail(*e);
      {
        std::lock_guard lock(mu);
        if (find(label) == nullptr) return fail(no_window(label));
      }
      destroy_window(label);
      return {};
    });
  }
  Result<void> set_outer_position(const std::string& label, LogicalPosition position) override {
    // Sends Moved, but unlike the window_request operations it records no request.
    return run_request(*this, [this, label, position]() -> Result<void> {
      if (auto e = failure("windows.set_outer_position", label)) return fail(*e);
      {
        std::lock_guard lock(mu);
        Win* w = find(label);
        if (w == nullptr) return fail(no_window(label));
        w->snap.position = position;
      }
      window_event(label, WindowEventKind::Moved);
      return {};
    });
  }
  Result<void> set_inner_size(const std::string& label, LogicalSize size) override {
    // No Resized event is sent.
    return window_request("set_inner_size", label, [size](Win& w) { w.snap.size = size; });
  }
  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override {
    return window_request("set_ignore_cursor_events", label, [ignore](Win& w) { w.snap.ignore_cursor_events = ignore; });
  }
  Result<void> start_dragging(const std::string& label) override {
    return window_request("start_dragging", label, [](Win&) {});
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    // Recorded as "navigate <url>" before the load. The call succeeds even when the hooks refuse
    // the load.
    return run_request(*this, [this, label, url]() -> Result<void> {
      if (auto e = failure("windows.navigate", label)) return fail(*e);
      {
        std::lock_guard lock(mu);
        Win* w = find(label);
        if (w == nullptr) return fail(no_window(label));
        w->snap.requests.push_back("navigate " + url);
      }
      navigate_page(label, url);
      return {};
    });
  }
  Result<void> reload(const std::string& label) override {
    // Only counted, with no page-load events.
    return window_request("reload", label, [](Win& w) { ++w.snap.reloads; });
  }
  Result<void> eval_script(const std::string& label, const std::string& script) override {
    // Scripts are stored in order and never run.
    return window_request("eval_script", label, [script](Win& w) { w.snap.evaluated_scripts.push_back(script); });
  }
  Result<std::string> url(const std::string& label) override {
    return window_query<std::string>("url", label, [](Win& w) { return w.snap.url; });
  }
  Result<bool> is_visible(const std::string& label) override {
    return window_query<bool>("is_visible", label, [](Win& w) { return w.snap.visible; });
  }
  Result<PhysicalPosition> outer_position(const std::string& label) override {
    // Logical times scale, truncated toward zero. For example, (10.5, 20) at scale 2 gives (21,
    // 40), and an unset position gives (0, 0).
    return window_query<PhysicalPosition>("outer_position", label, [](Win& w) {
      auto p = w.snap.position.value_or(LogicalPosition{});
      return PhysicalPosition{static_cast<std::int32_t>(p.x * w.snap.scale_factor),
                              static_cast<std::int32_t>(p.y * w.snap.scale_factor)};
    });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    // Equal to inner_size, since headless windows have no frame. For example, 800 by 600 at scale
    // 1.5 gives 1200 by 900.
    return window_query<PhysicalSize>("outer_size", label, [](Win& w) {
      return PhysicalSize{static_cast<std::uint32_t>(w.snap.size.width * w.snap.scale_factor),
                          static_cast<std::uint32_t>(w.snap.size.height * w.snap.scale_factor)};
    });
  }
  Result<PhysicalSize> inner_size(const std::string& label) override {
    return window_query<PhysicalSize>("inner_size", label, [](Win& w) {
      return PhysicalSize{static_cast<std::uint32_t>(w.snap.size.width * w.snap.scale_factor),
                          static_cast<std::uint32_t>(w.snap.size.height * w.snap.scale_factor)};
    });
  }
  Result<double> scale_factor(const std::string& label) override {
    return window_query<double>("scale_factor", label, [](Win& w) { return w.snap.scale_factor; });
  }
  Result<std::vector<Cookie>> cookies_for_url(const std::string& label, const std::string& url) override {
    // Collects the cookies of every matching prefix, in jar order. The label only has to name a
    // window.
    return window_query<std::vector<Cookie>>("cookies_for_url", label, [this, url](Win&) {
      std::vector<Cookie> out;
      for (const auto& [prefix, cookies] : cookie_jar)
        if (prefix_matches(url, prefix)) out.insert(out.end(), cookies.begin(), cookies.end());
      return out;
    });
  }
  // Registers directly under mu, from any thread. An empty label listens to every window.
  ListenerId on_window_event(const std::string& label, std::function<void(const WindowEvent&)> handler) override {
    std::lock_guard lock(mu);
    ListenerId id = next_id++;
    window_listeners.emplace(id, std::make_pair(label, std::move(handler)));
    return id;
  }
  void remove_window_listener(ListenerId id) override {
    std::lock_guard lock(mu);
    window_listeners.erase(id);
  }

  // --- Ipc
  void set_authority(IpcAuthority authority) override {
    // call() copies the router for each dispatch, so a new authority governs later calls only.
    std::lock_guard lock(mu);
    router.set_authority(std::move(authority));
  }
  void set_invoke_handler(InvokeHandler handler) override {
    std::lock_guard lock(mu);
    router.set_invoke_handler(std::move(handler));
  }
  Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload) override {
    // Every emission is recorded. It reaches `received` only when the window's current document
    // listens for that event name.
    return run_request(*this, [this, label, event, payload]() -> Result<void> {
      if (auto e = failure("ipc.emit_to", label)) return fail(*e);
      std::lock_guard lock(mu);
      Win* w = find(label);
      if (w == nullptr) return fail(no_window(label));
      EmittedEvent e{label, event, payload};
      emissions.push_back(e);
      if (w->listening.contains(event)) w->received.push_back(std::move(e));
      return {};
    });
  }

  // --- LocalPages
  void set_server(LocalPageServer server) override {
    std::lock_guard lock(mu);
    local_server = std::move(server);
  }

  // --- Menus
  Result<void> set_app_menu(std::vector<MenuItem> submenus) override {
    // The menu is checked on the caller's thread, so a malformed menu fails before any operation
    // is noted.
    if (auto r = validate_menu(submenus); !r) return r;
    return run_request(*this, [this, submenus = std::move(submenus)]() -> Result<void> {
      if (auto e = failure("menus.set_app_menu")) return fail(*e);
      std::lock_guard lock(mu);
      app_menu = submenus;
      return {};
    });
  }
  ListenerId on_menu_event(std::function<void(const std::string&)> handler) override {
    // The handlers registered here are never removed.
    note("menus.on_menu_event");
    std::lock_guard lock(mu);
    ListenerId id = next_id++;
    menu_handlers.emplace(id, std::move(handler));
    return id;
  }

  // --- Notifications
  Result<void> show(const std::string& title, const std::string& body, NotificationFailed) override {
    // Runs on the caller's thread. It only records the title and body and never reports a failure
    // through the NotificationFailed argument.
    if (auto e = failure("notifications.show")) return fail(*e);
    std::lock_guard lock(mu);
    notes.push_back({title, body});
    return {};
  }

  // --- GlobalShortcuts
  Result<void> register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override {
    // An accelerator that does not parse fails before the operation is noted. The conflict check
    // compares normalised keys, so another spelling of a taken combination fails too.
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return fail(parsed.error());
    if (auto e = failure("shortcuts.register_shortcut", accelerator)) return fail(*e);
    std::lock_guard lock(mu);
    std::string key = shortcut_key(*parsed);
    if (taken_shortcuts.contains(key) || shortcuts.contains(key))
      return fail(fmt::format("{} is already registered by another application", accelerator));
    shortcuts.emplace(key, std::make_pair(accelerator, std::move(handler)));
    return {};
  }

  // --- Opener
  Result<void> open_url(const std::string& url) override {
    // The argument check comes before injected failures, so a bad URL fails without being noted.
    if (auto e = opener_argument_error(url)) return fail(*e);
    if (auto e = failure("opener.open_url")) return fail(*e);
    std::lock_guard lock(mu);
    opened.push_back(url);
    return {};
  }
  Result<void> reveal(const std::filesystem::path& path) override {
    if (auto e = opener_argument_error(path.string())) return fail(*e);
    if (auto e = failure("opener.reveal")) return fail(*e);
    std::lock_guard lock(mu);
    revealed.push_back(path);
    return {};
  }
  Result<void> run(const std::vector<std::string>& argv) override {
    // Here the injected failure is checked before the empty argv.
    if (auto e = failure("opener.run")) return fail(*e);
    if (argv.empty()) return fail("no program to run");
    std::lock_guard lock(mu);
    launched.push_back(argv);
    return {};
  }

  // --- SingleInstance
  void enable(SecondInstanceHandler handler) override {
    std::lock_guard lock(mu);
    second_instance = std::move(handler);
  }

  // --- Updater
  Result<std::optional<AvailableUpdate>> check(const UpdaterConfig&, std::stop_token) override {
    // Returns the result scripted by set_update, ignoring the configuration and the stop token.
    if (auto e = failure("updater.check")) return fail(*e);
    std::lock_guard lock(mu);
    return update_check;
  }
  Result<void> download_and_install(const UpdaterConfig&, const AvailableUpdate&, std::stop_token) override {
    if (auto e = failure("updater.download_and_install")) return fail(*e);
    std::lock_guard lock(mu);
    // Counted even when the scripted result is an error.
    ++installs;
    return update_install;
  }

  // --- Autostart
  Result<bool> is_enabled() override {
    if (auto e = failure("autostart.is_enabled")) return fail(*e);
    std::lock_guard lock(mu);
    return autostart;
  }
  Result<void> enable() override {
    if (auto e = failure("autostart.enable")) return fail(*e);
    std::lock_guard lock(mu);
    autostart = true;
    return {};
  }
  Result<void> disable() override {
    if (auto e = failure("autostart.disable")) return fail(*e);
    std::lock_guard lock(mu);
    autostart = false;
    return {};
  }

  // --- Panels
  template <class F>
  Result<void> panel_change(const std::string& op, const std::string& label, F change) {
    // Runs on the caller's thread, not through the queue. It fails unless the window was first
    // converted to a panel.
    if (auto e = failure("panels." + op, label)) return fail(*e);
    std::lock_guard lock(mu);
    Win* w = find(label);
    if (w == nullptr || !w->panel) return fail(fmt::format("no panel labelled {}", label));
    change(*w->panel);
    return {};
  }
  Result<void> convert(const std::string& label, const PanelClass& panel_class) override {
    if (auto e = failure("panels.convert", label)) return fail(*e);
    std::lock_guard lock(mu);
    Win* w = find(label);
    if (w == nullptr) return fail(no_window(label));
    // Converting again discards the earlier panel state.
    w->panel = PanelSnapshot{};
    w->panel->class_name = panel_class.name;
    return {};
  }
  bool is_panel(const std::string& label) override {
    std::lock_guard lock(mu);
    Win* w = find(label);
    return w != nullptr && w->panel.has_value();
  }
  Result<void> order_front(const std::string& label) override {
    if (auto e = failure("panels.order_front", label)) return fail(*e);
    std::lock_guard lock(mu);
    Win* w = find(label);
    if (w == nullptr || !w->panel) return fail(fmt::format("no panel labelled {}", label));
    ++w->panel->ordered_front;
    // Ordering a panel to the front makes it visible without giving it the focus.
    w->snap.visible = true;
    return {};
  }
  Result<void> set_level(const std::string& label, std::int64_t level) override {
    return panel_change("set_level", label, [&](PanelSnapshot& p) { p.level = level; });
  }
  Result<void> set_style_mask(const std::string& label, std::uint64_t mask) override {
    return panel_change("set_style_mask", label, [&](PanelSnapshot& p) { p.style_mask = mask; });
  }
  Result<void> set_collection_behavior(const std::string& label, std::uint64_t behavior) override {
    return panel_change("set_collection_behavior", label, [&](PanelSnapshot& p) { p.collection_behavior = behavior; });
  }
  Result<void> set_hides_on_deactivate(const std::string& label, bool hides) override {
    return panel_change("set_hides_on_deactivate", label, [&](PanelSnapshot& p) { p.hides_on_deactivate = hides; });
  }
  Result<void> set_has_shadow(const std::string& label, bool shadow) override {
    return panel_change("set_has_shadow", label, [&](PanelSnapshot& p) { p.has_shadow = shadow; });
  }
  Result<void> set_input_region(const std::string& label, const std::optional<LogicalRect>& region) override {
    return panel_change("set_input_region", label, [&](PanelSnapshot& p) { p.input_region = region; });
  }
  Result<void> set_backdrop(const std::string& label, const Backdrop& backdrop) override {
    return panel_change("set_backdrop", label, [&](PanelSnapshot& p) {
      p.backdrop = backdrop;
      // Every backdrop frame ever set is kept, in order.
      p.backdrop_frames.push_back(backdrop.frame);
    });
  }
  Result<void> to_window(const std::string& label) override {
    // Passes through panel_change for its failure check and its panel requirement, then drops the
    // panel state. The window itself stays.
    if (auto r = panel_change("to_window", label, [](PanelSnapshot&) {}); !r) return r;
    std::lock_guard lock(mu);
    if (Win* w = find(label)) w->panel.reset();
    return {};
  }

  // --- PrivacyPermissions
  bool accessibility_granted() override {
    std::lock_guard lock(mu);
    return accessibility;
  }
  bool screen_recording_granted() override {
    std::lock_guard lock(mu);
    return screen_recording;
  }
  bool request_accessibility() override {
    // Counts the request and returns the current grant, without changing it.
    std::lock_guard lock(mu);
    ++accessibility_requests;
    return accessibility;
  }
  bool request_screen_recording() override {
    std::lock_guard lock(mu);
    ++screen_requests;
    return screen_recording;
  }
  std::string settings_pane_url(PrivacyPane pane) override {
    return pane == PrivacyPane::Accessibility ? "settings://privacy/accessibility" : "settings://privacy/screen-recording";
  }

  // --- Screens
  Result<std::vector<Monitor>> monitors() override {
    return query([this]() -> Result<std::vector<Monitor>> {
      if (auto e = failure("screens.monitors")) return fail(*e);
      std::lock_guard lock(mu);
      return monitor_list;
    });
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    return query([this]() -> Result<std::optional<Monitor>> {
      if (auto e = failure("screens.primary_monitor")) return fail(*e);
      std::lock_guard lock(mu);
      // An unset or out-of-range primary index gives no monitor rather than an error.
      if (!primary || *primary >= monitor_list.size()) return std::optional<Monitor>{};
      return std::optional<Monitor>(monitor_list[*primary]);
    });
  }
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) override {
    return query([this, point]() -> Result<std::optional<Monitor>> {
      if (auto e = failure("screens.monitor_from_point")) return fail(*e);
      std::lock_guard lock(mu);
      // The first monitor in list order that contains the point wins.
      for (const auto& m : monitor_list)
        if (monitor_contains(m, point)) return std::optional<Monitor>(m);
      return std::optional<Monitor>{};
    });
  }
  Result<PhysicalPosition> cursor_position() override {
    return query([this]() -> Result<PhysicalPosition> {
      if (auto e = failure("screens.cursor_position")) return fail(*e);
      std::lock_guard lock(mu);
      if (!cursor) return fail("the pointer's position is not known");
      return *cursor;
    });
  }

  // --- Paths
  Result<std::filesystem::path> folder(const std::string& op, const char* name) {
    // With a root option the folder is root/name: for example, root "/tmp/t" gives "/tmp/t/config"
    // for config_dir. The injected failure key is "paths." plus the method name, such as
    // "paths.config_dir".
    if (auto e = failure("paths." + op)) return fail(*e);
    if (!options.root.empty()) return options.root / name;
    return system_folder(name);
  }
  // Without a root the folders of this user, after the freedesktop.org base directories, named
  // after the bundle identifier.
  Result<std::filesystem::path> system_folder(std::string_view name) {
    // The identifier is empty while no app is attached.
    return xdg_folder(name, app == nullptr ? std::string_view() : std::string_view(app->identity().identifier));
  }
  Result<std::filesystem::path> config_dir() override { return folder("config_dir", "config"); }
  Result<std::filesystem::path> data_dir() override { return folder("data_dir", "data"); }
  Result<std::filesystem::path> log_dir() override { return folder("log_dir", "logs"); }
  Result<std::filesystem::path> resource_dir() override { return folder("resource_dir", "resources"); }
  Result<std::filesystem::path> home_dir() override { return folder("home_dir", "home"); }
};

struct HeadlessApp::Core::TrayImpl final : Tray {
  explicit TrayImpl(Core& c) : core(c) {}
  Core& core;
  Result<void> create(TraySpec plan) override {
    // The menu and the PNG signature are checked on the caller's thread, before the request is
    // queued and before any failure check.
    if (auto r = validate_menu(plan.menu); !r) return r;
    // The image must at least be a PNG.
    if (plan.icon_png.size() < 8 || plan.icon_png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
      return fail("the tray image is not a PNG");
    return run_request(core, [this, plan = std::move(plan)]() -> Result<void> {
      if (auto e = core.failure("tray.create", plan.id)) return fail(*e);
      std::lock_guard lock(core.mu);
      if (core.trays.contains(plan.id)) return fail(fmt::format("a tray icon {} already exists", plan.id));
      // The title starts unset.
      core.trays.emplace(plan.id, TraySnapshot{plan, std::nullopt});
      return {};
    });
  }
  bool exists(const std::string& id) override {
    // Answered directly under mu, without going through the queue.
    std::lock_guard lock(core.mu);
    return core.trays.contains(id);
  }
  template <class F>
  Result<void> change(const std::string& op, const std::string& id, F f) {
    // Fails for an unknown id. Otherwise it applies `f` under mu.
    return run_request(core, [this, op, id, f]() -> Result<void> {
      if (auto e = core.failure("tray." + op, id)) return fail(*e);
      std::lock_guard lock(core.mu);
      auto it = core.trays.find(id);
      if (it == core.trays.end()) return fail(fmt::format("no tray icon {}", id));
      f(it->second);
      return {};
    });
  }
  Result<void> set_menu(const std::string& id, std::vector<MenuItem> menu) override {
    if (auto r = validate_menu(menu); !r) return r;
    return change("set_menu", id, [menu = std::move(menu)](TraySnapshot& t) { t.plan.menu = menu; });
  }
  Result<void> set_tooltip(const std::string& id, const std::string& tooltip) override {
    return change("set_tooltip", id, [tooltip](TraySnapshot& t) { t.plan.tooltip = tooltip; });
  }
  Result<void> set_title(const std::string& id, const std::optional<std::string>& title) override {
    return change("set_title", id, [title](TraySnapshot& t) { t.title = title; });
  }
};

struct HeadlessApp::Core::DialogsImpl final : Dialogs {
  explicit DialogsImpl(Core& c) : core(c) {}
  Core& core;
  Result<DialogId> show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) override {
    // Runs on the caller's thread. The dialog holds its parent from this moment, but it gets the
    // keyboard only later, on the main thread.
    if (auto e = core.failure("dialogs.show")) return fail(*e);
    std::lock_guard lock(core.mu);
    // No dialog can open once the loop has stopped accepting tasks or has ended.
    if (!core.accepting || core.ended) return fail(std::string(kLoopEnded));
    DialogId id = core.next_dialog++;
    core.dialogs.emplace(id, Core::OpenDialog{std::move(dialog), std::move(on_answer)});
    // Shown on the main thread, where it takes the keyboard, unless another program has it: no
    // window or dialog of the application has it then.
    (void)core.post_locked([c = &core, id] {
      if (c->keyboard_is_ours()) c->give_keyboard(id);
    });
    return id;
  }
  void dismiss(DialogId id) override {
    // `dropped` is declared before the lock, so the handler and its captures are destroyed after
    // mu is released. The handler is never called.
    std::function<void(DialogAnswer)> dropped;
    std::lock_guard lock(core.mu);
    auto it = core.dialogs.find(id);
    if (it == core.dialogs.end()) return;
    dropped.swap(it->second.handler);
    // The keyboard is handed back before the entry is erased, because return_keyboard reads it.
    core.return_keyboard(it->second);
    core.dialogs.erase(it);
  }
};

struct HeadlessApp::Core::DeepLinksImpl final : DeepLinks {
  explicit DeepLinksImpl(Core& c) : core(c) {}
  Core& core;
  void enable(std::vector<std::string> schemes) override {
    std::lock_guard lock(core.mu);
    // Replaces the schemes enabled before.
    core.schemes = std::move(schemes);
  }
  Result<std::vector<std::string>> launch_urls() override {
    if (auto e = core.failure("deep_links.launch_urls")) return fail(*e);
    std::lock_guard lock(core.mu);
    // With no explicit launch list, the links come from the command-line arguments, filtered by
    // the enabled schemes.
    if (core.launch.empty()) return links_of_schemes(core.options.args, core.schemes);
    return core.launch;
  }
  ListenerId on_new_urls(std::function<void(const std::string&)> listener) override {
    core.note("deep_links.on_new_urls");
    std::lock_guard lock(core.mu);
    ListenerId id = core.next_id++;
    core.deep_link_listeners.emplace(id, std::move(listener));
    return id;
  }
};

struct HeadlessApp::Core::WindowStateImpl final : WindowState {
  explicit WindowStateImpl(Core& c) : core(c) {}
  Core& core;
  void enable(std::uint8_t flags, std::filesystem::path file) override {
    std::lock_guard lock(core.mu);
    // Only stored. The flags are not read here.
    core.state_settings = std::make_pair(flags, std::move(file));
  }
  Result<void> save(const std::string& label) override {
    if (auto e = core.failure("window_state.save", label)) return fail(*e);
    std::lock_guard lock(core.mu);
    Core::Win* w = core.find(label);
    if (w == nullptr) return fail(no_window(label));
    // The whole snapshot is saved, but restore and create take back only its position and size.
    core.saved_states[label] = w->snap;
    return {};
  }
  Result<void> restore(const std::string& label) override {
    if (auto e = core.failure("window_state.restore", label)) return fail(*e);
    std::lock_guard lock(core.mu);
    Core::Win* w = core.find(label);
    if (w == nullptr) return fail(no_window(label));
    // Without a saved state the window is left as it is, and the call still succeeds.
    if (auto it = core.saved_states.find(label); it != core.saved_states.end()) {
      w->snap.position = it->second.position;
      w->snap.size = it->second.size;
    }
    return {};
  }
};

// ---------------------------------------------------------------------------------------------

HeadlessApp::HeadlessApp(HeadlessOptions options) : core_(std::make_unique<Core>(std::move(options))) {
  // The facility objects hold references to *core_. They are owned by it, so they go first.
  core_->app = this;
  core_->tray = std::make_unique<Core::TrayImpl>(*core_);
  core_->dialog_facility = std::make_unique<Core::DialogsImpl>(*core_);
  core_->deep_link_facility = std::make_unique<Core::DeepLinksImpl>(*core_);
  core_->window_state_facility = std::make_unique<Core::WindowStateImpl>(*core_);
}

HeadlessApp::~HeadlessApp() {
  // No new work from here on; work still queued is dropped, which answers every thread waiting on
  // a query with kLoopEnded. Then what the states hold (the relay, its host) goes while every
  // facility still stands, and last the dialog answer threads are joined. Later launches are no
  // longer heard from the start.
  core_->instance.reset();
  // Holds the queued tasks outside mu, so that their destructors, which may answer waiting
  // threads, run unlocked.
  std::deque<std::function<void()>> queue;
  {
    std::lock_guard lock(core_->mu);
    core_->accepting = false;
    queue.swap(core_->queue);
  }
  queue.clear();
  clear_states();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(core_->mu);
    threads.swap(core_->answer_threads);
  }
  // Joins the answer threads outside mu, since their handlers may call back into the app.
  threads.clear();
}

int HeadlessApp::run(SetupHook setup, RunEventHandler on_event) {
  // The calling thread becomes the main thread. A launch handed over to a running instance returns
  // 0 before setup runs.
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.main_id = std::this_thread::get_id();
  }
  c.run_events.set_handler(std::move(on_event));
  if (c.options.single_instance && !claim_instance_for_run()) return 0;
  c.run_events.start(*this, setup);
  std::optional<QuitSignals> quit_signals;
  // request_exit(0) is called from the watcher thread and posts the decision onto the loop.
  if (c.options.quit_on_signals) quit_signals.emplace([this] { request_exit(0); });
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(c.mu);
      c.cv.wait(lock, [&] { return !c.queue.empty() || c.ended.has_value(); });
      // Once `ended` is set, the tasks still queued are never run.
      if (c.ended) break;
      task = std::move(c.queue.front());
      c.queue.pop_front();
      c.busy = true;
    }
    // Runs without mu, so the task may post further tasks or query state.
    task();
    // The task's captures are destroyed before the loop reports itself idle.
    task = nullptr;
    std::lock_guard lock(c.mu);
    c.busy = false;
    // Wakes pump_until_idle waiters on other threads, which wait for busy to clear.
    c.cv.notify_all();
  }
  // Signals stop being heard before the Exit event.
  quit_signals.reset();
  // The Exit handlers run with `ended` set, so any task they post is refused.
  c.run_events.fire(*this, RunEvent::Kind::Exit);
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(c.mu);
    c.accepting = false;
    dropped.swap(c.queue);
    // `ended` always holds a value here, because the loop breaks only once it is set.
    code = *c.ended;
    c.cv.notify_all();
  }
  return code;
}

MainThread& HeadlessApp::main_thread() { return *core_; }
std::shared_ptr<Clock> HeadlessApp::clock() { return core_->clock; }

void HeadlessApp::request_exit(int code) {
  {
    std::lock_guard lock(core_->mu);
    core_->exit_codes.push_back(code);
    if (!core_->first_end_request) core_->first_end_request = std::chrono::steady_clock::now();
  }
  core_->post([c = core_.get(), code] { c->exit_requested(code); });
}

void HeadlessApp::request_restart() {
  {
    std::lock_guard lock(core_->mu);
    ++core_->restarts;
    if (!core_->first_end_request) core_->first_end_request = std::chrono::steady_clock::now();
  }
  // A restart is an exit request carrying kRestartCode, so the run-event handler can prevent it
  // like any other.
  core_->post([c = core_.get()] { c->exit_requested(kRestartCode); });
}

Windows& HeadlessApp::windows() { return *core_; }
Ipc& HeadlessApp::ipc() { return *core_; }
LocalPages& HeadlessApp::local_pages() { return *core_; }
Menus& HeadlessApp::menus() { return *core_; }
Tray& HeadlessApp::tray() { return *core_->tray; }
Screens& HeadlessApp::screens() { return *core_; }
PrivacyPermissions& HeadlessApp::privacy() { return *core_; }
Paths& HeadlessApp::paths() { return *core_; }
SingleInstance& HeadlessApp::single_instance_impl() { return *core_; }
DeepLinks& HeadlessApp::deep_links_impl() { return *core_->deep_link_facility; }
Opener& HeadlessApp::opener_impl() { return *core_; }
Dialogs& HeadlessApp::dialogs_impl() { return *core_->dialog_facility; }
Notifications& HeadlessApp::notifications_impl() { return *core_; }
GlobalShortcuts& HeadlessApp::shortcuts_impl() { return *core_; }
Updater& HeadlessApp::updater_impl() {
  // An updater given in the options replaces the scripted one.
  if (core_->options.updater) return *core_->options.updater;
  return *core_;
}
Autostart& HeadlessApp::autostart_impl() { return *core_; }
WindowState& HeadlessApp::window_state_impl() { return *core_->window_state_facility; }
Panels& HeadlessApp::panels_impl() { return *core_; }

bool HeadlessApp::pump_until_idle(std::chrono::milliseconds timeout) {
  Core& c = *core_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // On the main thread it runs the queued tasks itself, including tasks they post, and returns
  // true when the queue empties or false at the deadline. A single long task may overrun the
  // deadline.
  if (c.is_main_thread()) {
    while (std::chrono::steady_clock::now() < deadline) {
      std::function<void()> task;
      {
        std::lock_guard lock(c.mu);
        if (c.queue.empty()) return true;
        task = std::move(c.queue.front());
        c.queue.pop_front();
      }
      task();
    }
    return false;
  }
  std::unique_lock lock(c.mu);
  // From another thread it waits until the queue is empty and no task is running, or the loop has
  // ended. It returns false if the deadline comes first.
  return c.cv.wait_until(lock, deadline, [&] { return (c.queue.empty() && !c.busy) || c.ended.has_value(); });
}

void HeadlessApp::set_run_event_handler(RunEventHandler on_event) {
  core_->run_events.set_handler(std::move(on_event));
}

bool HeadlessApp::fire_exit_requested(std::optional<int> code) {
  bool prevented = false;
  // Stays false when the task was dropped, because the loop had ended.
  core_->on_main([&] { prevented = core_->exit_requested(code); });
  return prevented;
}

void HeadlessApp::fire_reopen() {
  core_->on_main([&] { core_->run_events.fire(*this, RunEvent::Kind::Reopen); });
}

std::vector<int> HeadlessApp::exit_requests() const {
  std::lock_guard lock(core_->mu);
  return core_->exit_codes;
}
int HeadlessApp::restart_requests() const {
  std::lock_guard lock(core_->mu);
  return core_->restarts;
}
std::optional<std::chrono::steady_clock::time_point> HeadlessApp::first_end_request_at() const {
  std::lock_guard lock(core_->mu);
  return core_->first_end_request;
}
std::optional<int> HeadlessApp::ended() const {
  std::lock_guard lock(core_->mu);
  return core_->ended;
}

void HeadlessApp::inject_failure(const std::string& operation, const std::string& error) {
  // Replaces any error already injected under the same key.
  std::lock_guard lock(core_->mu);
  core_->failures[operation] = error;
}
void HeadlessApp::clear_failure(const std::string& operation) {
  // Clears the exact key only. "windows.show" leaves "windows.show:main" in place.
  std::lock_guard lock(core_->mu);
  core_->failures.erase(operation);
}
void HeadlessApp::watch_operations(std::function<void(const std::string&)> watcher) {
  // The watcher receives "op" or "op:label" for each failure check and note, on whichever thread
  // made it.
  std::lock_guard lock(core_->mu);
  core_->watcher = std::move(watcher);
}

std::optional<WindowSnapshot> HeadlessApp::window(const std::string& label) const {
  std::lock_guard lock(core_->mu);
  Core::Win* w = core_->find(label);
  if (w == nullptr) return std::nullopt;
  return w->snap;
}

namespace {
// What the person does in a window a dialog holds reaches nothing.
bool held(HeadlessApp::Core& c, const std::string& label) {
  std::lock_guard lock(c.mu);
  return c.holding(label).has_value();
}
}  // namespace

bool HeadlessApp::load_page(const std::string& label, const std::string& url, PageLoadOptions options) {
  // Only a person's load, meaning one with a user gesture, is blocked by a holding dialog. Returns
  // whether the page was committed.
  if (options.user_gesture && held(*core_, label)) return false;
  bool loaded = false;
  core_->on_main([&] { loaded = core_->navigate_page(label, url, options); });
  return loaded;
}

void HeadlessApp::set_answer(const std::string& url, PageLoadOptions answer) {
  // Used by later loads of exactly this URL that pass default options.
  std::lock_guard lock(core_->mu);
  core_->answers[url] = std::move(answer);
}

bool HeadlessApp::load_frame(const std::string& label, const std::string& url, bool user_gesture) {
  if (user_gesture && held(*core_, label)) return false;
  bool shown = false;
  core_->on_main([&] { shown = core_->navigate_frame(label, url, user_gesture); });
  return shown;
}

void HeadlessApp::set_page_url(const std::string& label, const std::string& url) {
  // Acts like a commit: a new document and subscriptions cleared, but no hooks, no events and no
  // main-loop task.
  std::lock_guard lock(core_->mu);
  if (Core::Win* w = core_->find(label)) {
    w->snap.url = url;
    w->snap.document_id = core_->next_id++;
    w->snap.navigations.push_back(url);
    w->listening.clear();
  }
}

std::optional<std::string> HeadlessApp::request_new_window(const std::string& label, const std::string& url,
                                                           NewWindowFeatures features) {
  std::optional<std::string> answer;
  core_->on_main([&] {
    NewWindowHook hook;
    {
      std::lock_guard lock(core_->mu);
      Core::Win* w = core_->find(label);
      if (w == nullptr) return;
      hook = w->snap.plan.webview.on_new_window;
    }
    if (!hook) return;
    // Any opener label the caller set is overwritten with the real opener.
    features.opener_label = label;
    answer = hook(url, features);
    // The hook returns the label of the window that should show the page. If that window does not
    // exist, navigate_page does nothing.
    if (answer) core_->navigate_page(*answer, url);
  });
  return answer;
}

bool HeadlessApp::report_download(const std::string& label, const DownloadEvent& event) {
  bool answer = false;
  core_->on_main([&] {
    DownloadHook hook;
    {
      std::lock_guard lock(core_->mu);
      if (Core::Win* w = core_->find(label)) hook = w->snap.plan.webview.on_download;
    }
    // False when the window or its download hook is missing.
    if (hook) answer = hook(event);
  });
  return answer;
}

bool HeadlessApp::request_media(const std::string& label, bool microphone, bool camera) {
  bool granted = false;
  core_->on_main([&] {
    MediaPermissionHook hook;
    {
      std::lock_guard lock(core_->mu);
      if (Core::Win* w = core_->find(label)) hook = w->snap.plan.webview.on_media_permission;
    }
    if (!hook) return;
    // The microphone is asked first; either refusal refuses the request.
    if (microphone && hook(false)) return;
    if (camera && hook(true)) return;
    // Asking for neither device, or having no hook, gives false.
    granted = microphone || camera;
  });
  return granted;
}

void HeadlessApp::close_window(const std::string& label) {
  // A close that a person asks for is ignored while a dialog holds the window. Otherwise close's
  // result is discarded.
  if (!held(*core_, label)) (void)core_->close(label);
}

void HeadlessApp::focus_window(const std::string& label, bool focused) {
  core_->on_main([&] {
    std::optional<DialogId> held_by;
    {
      std::lock_guard lock(core_->mu);
      Core::Win* w = core_->find(label);
      if (w == nullptr) return;
      // A click on a window a dialog holds gives the dialog the keyboard instead.
      if (focused) held_by = core_->holding(label);
      // Other windows keep their focus flags either way. Unfocused is sent even when the window
      // had no focus.
      if (!focused) w->snap.focused = false;
      else if (!held_by) core_->take_keyboard_from_dialogs(*w);
    }
    if (held_by) core_->give_keyboard(*held_by);
    else core_->window_event(label, focused ? WindowEventKind::Focused : WindowEventKind::Unfocused);
  });
}

void HeadlessApp::move_window(const std::string& label, PhysicalPosition position) {
  core_->on_main([&] {
    {
      std::lock_guard lock(core_->mu);
      Core::Win* w = core_->find(label);
      if (w == nullptr) return;
      // Physical is divided by scale to give logical. For example, (300, 150) at scale 1.5 is
      // stored as (200, 100).
      w->snap.position = LogicalPosition{position.x / w->snap.scale_factor, position.y / w->snap.scale_factor};
    }
    core_->window_event(label, WindowEventKind::Moved);
  });
}

void HeadlessApp::set_scale_factor(const std::string& label, double scale) {
  core_->on_main([&] {
    {
      std::lock_guard lock(core_->mu);
      Core::Win* w = core_->find(label);
      if (w == nullptr) return;
      w->snap.scale_factor = scale;
    }
    core_->window_event(label, WindowEventKind::ScaleFactorChanged);
  });
}

PageCall HeadlessApp::call(const Caller& as, const std::string& command, Json args) {
  PageCall call;
  call.state_ = std::make_shared<PageCall::State>();
  auto state = call.state_;
  core_->on_main([&] {
    IpcRequest request;
    request.command = command;
    request.args = std::move(args);
    request.caller.window_label = as.window_label;
    // The webview label defaults to the window label.
    request.caller.webview_label = as.webview_label.value_or(as.window_label);
    request.caller.top_frame = as.top_frame;
    bool from_window = false;
    {
      std::lock_guard lock(core_->mu);
      if (Core::Win* w = core_->find(as.window_label)) {
        from_window = true;
        request.caller.url = w->snap.url;
        request.caller.document_id = w->snap.document_id;
      }
    }
    // The caller's overrides replace the URL and document id read from the window.
    if (as.url) request.caller.url = *as.url;
    if (as.document_id) request.caller.document_id = *as.document_id;
    // Whether the call is treated as coming from a local page depends only on the URL.
    bool local = request.caller.url && app::is_local_page_url(*request.caller.url);
    // An answer reaches only the document that asked: once the window has closed or moved on to
    // another document, it is dropped. (A call made as a window that doesn't exist gets its answer.)
    auto responder = std::make_shared<IpcResponder>([state, core = core_.get(), from_window,
                                                     label = as.window_label,
                                                     document = request.caller.document_id](IpcAnswer a) {
      // The document check applies only when the window existed at call time.
      if (from_window) {
        std::lock_guard lock(core->mu);
        Core::Win* w = core->find(label);
        if (w == nullptr || w->snap.document_id != document) return;
      }
      std::lock_guard lock(state->mu);
      state->answer = std::move(a);
      state->cv.notify_all();
    });
    // A copy of the router is dispatched without mu, so handlers may call back into the
    // facilities.
    IpcRouter router;
    {
      std::lock_guard lock(core_->mu);
      router = core_->router;
    }
    router.dispatch(std::move(request), responder, local, core_->framework_commands());
  });
  // The call may still be unanswered. answer() and wait() tell.
  return call;
}

std::optional<IpcAnswer> HeadlessApp::subscribe(const std::string& label, const std::string& event) {
  // Handler id 1 is always used. The answer is read at once, so a router that answers later gives
  // nothing here.
  return call(Caller{label}, std::string(kListenCommand), Json{{"event", event}, {"handler", 1}}).answer();
}

std::vector<EmittedEvent> HeadlessApp::received(const std::string& label) const {
  std::lock_guard lock(core_->mu);
  Core::Win* w = core_->find(label);
  return w == nullptr ? std::vector<EmittedEvent>{} : w->received;
}

std::vector<EmittedEvent> HeadlessApp::emitted() const {
  std::lock_guard lock(core_->mu);
  return core_->emissions;
}

std::optional<LocalResponse> HeadlessApp::fetch_local(const std::string& url) const {
  auto parsed = Url::parse(url);
  // Only local page URLs are served. The server runs on the caller's thread, not on the main loop.
  if (!parsed || !app::is_local_page_url(url)) return std::nullopt;
  LocalPageServer server;
  {
    std::lock_guard lock(core_->mu);
    server = core_->local_server;
  }
  if (!server) return std::nullopt;
  LocalRequest request;
  // An empty path becomes "/", and a missing query becomes "".
  request.path = parsed->path().empty() ? "/" : parsed->path();
  request.query = parsed->query().value_or("");
  return server(request);
}

std::vector<MenuItem> HeadlessApp::app_menu() const {
  std::lock_guard lock(core_->mu);
  return core_->app_menu;
}

std::optional<TraySnapshot> HeadlessApp::tray_icon(const std::string& id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return it->second;
}

bool HeadlessApp::click_menu_item(const std::string& id) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(core_->mu);
    // The app menu is searched first, then each tray's menu in id order. The first enabled match
    // counts.
    const MenuItem* item = find_item(core_->app_menu, id);
    for (const auto& [tray_id, tray] : core_->trays)
      if (item == nullptr) item = find_item(tray.plan.menu, id);
    // An unknown or disabled item reaches no handler. Every handler gets the id, wherever the item
    // lives.
    if (item == nullptr || !item->enabled) return false;
    for (const auto& [lid, h] : core_->menu_handlers) handlers.push_back(h);
  }
  core_->on_main([&] {
    for (auto& h : handlers) h(id);
  });
  return true;
}

void HeadlessApp::click_tray_icon(const std::string& id, TrayClick click) {
  std::function<void(TrayClick)> handler;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->trays.find(id);
    if (it == core_->trays.end()) return;
    handler = it->second.plan.on_click;
  }
  if (handler) core_->on_main([&] { handler(click); });
}

void HeadlessApp::take_shortcut(const std::string& accelerator) {
  // An accelerator that does not parse is ignored. A registration the app already made keeps
  // working; only later registrations of the combination fail.
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return;
  std::lock_guard lock(core_->mu);
  core_->taken_shortcuts.insert(shortcut_key(*parsed));
}

std::vector<std::string> HeadlessApp::registered_shortcuts() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::string> out;
  for (const auto& [key, entry] : core_->shortcuts) out.push_back(entry.first);
  return out;
}

bool HeadlessApp::press_shortcut(const std::string& accelerator, ShortcutState state) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return false;
  std::function<void(ShortcutState)> handler;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->shortcuts.find(shortcut_key(*parsed));
    // An accelerator that does not parse or is not registered gives false, and no handler runs.
    if (it == core_->shortcuts.end()) return false;
    handler = it->second.second;
  }
  core_->on_main([&] { handler(state); });
  return true;
}

std::vector<DialogSnapshot> HeadlessApp::open_dialogs() const {
  std::lock_guard lock(core_->mu);
  std::vector<DialogSnapshot> out;
  // Listed in ascending id order, which is the order they opened in.
  for (const auto& [id, d] : core_->dialogs) out.push_back({id, d.dialog, d.keyboard});
  return out;
}

namespace {
bool answer_with(HeadlessApp::Core& c, DialogId id, std::optional<std::size_t> button) {
  std::lock_guard lock(c.mu);
  auto it = c.dialogs.find(id);
  if (it == c.dialogs.end()) return false;
  DialogAnswer answer;
  if (button) {
    const auto& buttons = it->second.dialog.buttons;
    // A dialog with no buttons has one implied "OK" button at index 0. For example, with no
    // buttons, button 0 answers "OK" and button 1 is refused. With no button at all, the answer is
    // empty, as for a closed dialog.
    std::size_t count = buttons.empty() ? 1 : buttons.size();
    if (*button >= count) return false;
    answer.index = *button;
    answer.label = buttons.empty() ? std::string("OK") : buttons[*button];
  }
  auto handler = std::move(it->second.handler);
  c.return_keyboard(it->second);
  c.dialogs.erase(it);
  // The answer arrives on a thread of its own, as a real dialog's does.
  if (handler) c.answer_threads.emplace_back([handler = std::move(handler), answer] { handler(answer); });
  return true;
}
}  // namespace

bool HeadlessApp::answer_dialog(DialogId id, std::size_t button) { return answer_with(*core_, id, button); }
bool HeadlessApp::close_dialog(DialogId id) { return answer_with(*core_, id, std::nullopt); }

std::vector<Notification> HeadlessApp::shown_notifications() const {
  std::lock_guard lock(core_->mu);
  return core_->notes;
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(core_->mu);
  core_->monitor_list = std::move(monitors);
  // The index is not checked here. An out-of-range one reads as no primary.
  core_->primary = primary;
}
void HeadlessApp::set_cursor(std::optional<PhysicalPosition> position) {
  std::lock_guard lock(core_->mu);
  core_->cursor = position;
}
void HeadlessApp::set_cookies(const std::string& url_prefix, std::vector<Cookie> cookies) {
  std::lock_guard lock(core_->mu);
  std::erase_if(core_->cookie_jar, [&](const auto& e) { return e.first == url_prefix; });
  core_->cookie_jar.emplace_back(url_prefix, std::move(cookies));
}
void HeadlessApp::set_permissions(bool accessibility, bool screen_recording) {
  std::lock_guard lock(core_->mu);
  core_->accessibility = accessibility;
  core_->screen_recording = screen_recording;
}
int HeadlessApp::permission_requests(PrivacyPane pane) const {
  std::lock_guard lock(core_->mu);
  return pane == PrivacyPane::Accessibility ? core_->accessibility_requests : core_->screen_requests;
}
void HeadlessApp::set_launch_urls(std::vector<std::string> urls) {
  std::lock_guard lock(core_->mu);
  core_->launch = std::move(urls);
}
void HeadlessApp::deliver_deep_links(const std::string& payload_json) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(core_->mu);
    // The listeners are copied before the task runs, so a listener added in between misses this
    // delivery.
    for (const auto& [id, l] : core_->deep_link_listeners) listeners.push_back(l);
  }
  core_->on_main([&] {
    for (auto& l : listeners) l(payload_json);
  });
}
void HeadlessApp::second_launch(std::vector<std::string> args, std::string cwd) {
  SecondInstanceHandler handler;
  Json links = Json::array();
  {
    std::lock_guard lock(core_->mu);
    handler = core_->second_instance;
    // As the system does, the launch's links of the application's schemes go to the deep-link
    // listeners as well.
    for (auto& link : links_of_schemes(args, core_->schemes)) links.push_back(std::move(link));
  }
  if (handler) core_->on_main([&] { handler(args, cwd); });
  if (!links.empty()) deliver_deep_links(links.dump());
}
bool HeadlessApp::claim_instance_for_run() {
  // If the config folder fails, the claim is skipped with a warning and the run goes on.
  auto config = core_->config_dir();
  if (!config) {
    log_warn(kSingleInstanceTarget, "single instance: {}", config.error());
    return true;
  }
  std::error_code ec;
  HandOver launch{core_->options.args, std::filesystem::current_path(ec).string()};
  std::vector<std::string> schemes;
  {
    std::lock_guard lock(core_->mu);
    // This runs before setup, so schemes enabled during setup are not in this list. The hand-over
    // task below reads the schemes again when it runs.
    schemes = core_->schemes;
  }
  Core* c = core_.get();
  auto claim = claim_instance(*config, launch, schemes, [c](HandOver later) {
    // As the system does: the single-instance callback, then the launch's links to the listeners.
    (void)c->post([c, later = std::move(later)] {
      SecondInstanceHandler handler;
      std::vector<std::function<void(const std::string&)>> listeners;
      std::vector<std::string> links;
      {
        std::lock_guard lock(c->mu);
        handler = c->second_instance;
        links = links_of_schemes(later.args, c->schemes);
        for (const auto& [id, l] : c->deep_link_listeners) listeners.push_back(l);
      }
      if (handler) handler(later.args, later.cwd);
      if (links.empty()) return;
      std::string payload = to_compact(Json(links));
      for (auto& l : listeners) l(payload);
    });
  });
  switch (claim.outcome) {
    case InstanceClaim::Outcome::HandedOver:
      // Another instance took the launch, and run() returns 0.
      return false;
    case InstanceClaim::Outcome::Unavailable:
      log_warn(kSingleInstanceTarget, "single instance: {}", claim.error);
      return true;
    case InstanceClaim::Outcome::Claimed:
      // The listener is kept until the destructor resets it.
      core_->instance = std::move(claim.listener);
      return true;
  }
  return true;
}

void HeadlessApp::set_update(Result<std::optional<AvailableUpdate>> check, Result<void> install) {
  std::lock_guard lock(core_->mu);
  core_->update_check = std::move(check);
  core_->update_install = std::move(install);
}
int HeadlessApp::update_installs() const {
  std::lock_guard lock(core_->mu);
  return core_->installs;
}
bool HeadlessApp::autostart_enabled() const {
  std::lock_guard lock(core_->mu);
  return core_->autostart;
}
std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(core_->mu);
  return core_->opened;
}
std::vector<std::filesystem::path> HeadlessApp::revealed_paths() const {
  std::lock_guard lock(core_->mu);
  return core_->revealed;
}
std::vector<std::vector<std::string>> HeadlessApp::runs() const {
  std::lock_guard lock(core_->mu);
  return core_->launched;
}
std::optional<PanelSnapshot> HeadlessApp::panel(const std::string& label) const {
  std::lock_guard lock(core_->mu);
  Core::Win* w = core_->find(label);
  if (w == nullptr) return std::nullopt;
  return w->panel;
}
std::vector<std::string> HeadlessApp::deep_link_schemes() const {
  std::lock_guard lock(core_->mu);
  return core_->schemes;
}
std::optional<std::pair<std::uint8_t, std::filesystem::path>> HeadlessApp::window_state_settings() const {
  std::lock_guard lock(core_->mu);
  return core_->state_settings;
}

}  // namespace orv::platform::headless
