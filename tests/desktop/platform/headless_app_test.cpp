/*
 * Tests of the headless app backend: how work crosses onto the loop's main thread, window closing
 * and exit requests, event delivery to pages, the navigation, response and page-load hooks,
 * dialogs that hold their window, injected failures, shortcuts, menus and tray, the state store,
 * and parsing helpers. LoopThread runs app.run on its own thread so that thread becomes the main
 * thread, and tests call the app from outside it. Tests drive the app with its test-side calls
 * (load_page, answer_dialog, focus_window, pump_until_idle) and read the results back through
 * window(), received(), emitted() and open_dialogs().
 */
#include "platform/headless/headless_app.h"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orv::platform::headless {
namespace {

// A loop running on a thread of its own, as the application's main thread.
struct LoopThread {
  // The thread records its own id in main_id before running the loop, so tests can check where a
  // query ran.
  explicit LoopThread(HeadlessApp& app) : app(app) {
    thread = std::jthread([this] {
      main_id = std::this_thread::get_id();
      // run gets null for both arguments; its return value lands in code once the loop ends.
      code = this->app.run(nullptr, nullptr);
    });
    // The loop takes its thread as the main thread when it starts.
    while (this->app.main_thread().is_main_thread()) std::this_thread::yield();
  }
  // Asks the loop to end with code 0, then joins, so run has returned before the HeadlessApp,
  // which the test owns, is used again. The test that checks posts after the loop ends relies on
  // this.
  ~LoopThread() {
    app.request_exit(0);
    thread.join();
  }
  HeadlessApp& app;
  std::thread::id main_id;
  // Stays -1 until run returns.
  int code = -1;
  std::jthread thread;
};

// Tests compare window URLs against this default, so a window made without a URL starts on it.
WindowSpec window(std::string label, std::string url = "https://app.example/dashboard") {
  WindowSpec plan;
  plan.label = std::move(label);
  plan.url = std::move(url);
  return plan;
}

TEST(ThreadingContract, QueriesWaitForTheMainThreadAndRunInlineThere) {
  HeadlessApp app;
  LoopThread loop(app);
  // The window has to exist before queries about it, or they answer with an error.
  ASSERT_TRUE(app.windows().create(window("main")));

  // Off the main thread: the answer comes from the main thread.
  std::thread::id ran_on;
  // Called from the test thread, run_query posts the lambda to the loop and blocks until it has
  // run there; ran_on shows which thread ran it.
  auto answer = run_query(app.main_thread(), [&]() -> Result<int> {
    ran_on = std::this_thread::get_id();
    return 7;
  });
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(ran_on, loop.main_id);
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // On the main thread: a query inside a posted task answers at once instead of waiting on itself.
  std::promise<Result<std::string>> from_main;
  // Inside a posted task the caller already is the main thread, so url answers at once. Waiting on
  // its own queue would block the loop for ever.
  app.main_thread().post([&] { from_main.set_value(app.windows().url("main")); });
  EXPECT_EQ(from_main.get_future().get(), "https://app.example/dashboard");

  // A request off the main thread reports only that it was posted; on the main thread its error.
  EXPECT_TRUE(app.windows().hide("nowhere"));
  std::promise<Result<void>> inline_request;
  // Run inline on the loop, the same hide reports its error directly.
  app.main_thread().post([&] { inline_request.set_value(app.windows().hide("nowhere")); });
  EXPECT_EQ(inline_request.get_future().get().error(), "no window labelled nowhere");
  ASSERT_TRUE(app.windows().hide("main"));
  // pump_until_idle runs the posted hide, so visible has changed by the next check.
  ASSERT_TRUE(app.pump_until_idle());
  EXPECT_FALSE(app.window("main")->visible);
}

TEST(ThreadingContract, AfterTheLoopEndsPostsFailAndQueriesSaySo) {
  HeadlessApp app;
  {
    // Leaving this block ends the loop: the destructor requests exit and joins.
    LoopThread loop(app);
  }
  // Once the loop has ended, post refuses the task instead of queueing it where nothing would run
  // it.
  EXPECT_FALSE(app.main_thread().post([] {}));
  // The query returns kLoopEnded instead of waiting on a loop that has gone.
  auto answer = app.windows().url("main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kLoopEnded);
}

// A query whose task the loop drops unrun (it ended with the task still queued) must not wait for
// ever: the waiting thread hears kLoopEnded.
TEST(ThreadingContract, AQueryWhoseTaskIsDroppedUnrunSaysTheLoopEnded) {
  // A main thread that keeps each posted task and never runs it. Because is_main_thread is false,
  // run_query always posts to it.
  struct HoldingMain final : MainThread {
    bool post(std::function<void()> task) override {
      std::lock_guard lock(mu);
      held = std::move(task);
      return true;
    }
    bool is_main_thread() const override { return false; }
    std::mutex mu;
    std::function<void()> held;
  } main;
  std::promise<Result<int>> answer;
  // The asking thread blocks inside run_query until its task either runs or is destroyed.
  std::jthread asking([&] { answer.set_value(run_query(main, []() -> Result<int> { return 1; })); });
  // Spin until the task arrives. Assigning nullptr then destroys it unrun, and that destruction is
  // all the waiting query can hear.
  while (true) {
    {
      std::lock_guard lock(main.mu);
      if (main.held) {
        main.held = nullptr;
        break;
      }
    }
    std::this_thread::yield();
  }
  auto future = answer.get_future();
  // The ten-second bound makes a query that waits for ever fail the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get().error(), kLoopEnded);
}

TEST(HeadlessApp, ClosingTheLastWindowAsksToExitWithoutACode) {
  HeadlessApp app;
  std::vector<std::optional<int>> asked;
  bool prevent = true;
  // Records the exit_code of every ExitRequested event and prevents the exit while prevent is
  // true.
  app.set_run_event_handler([&](App&, RunEvent& e) {
    if (e.kind != RunEvent::Kind::ExitRequested) return;
    asked.push_back(e.exit_code);
    if (prevent) e.prevent_exit();
  });
  ASSERT_TRUE(app.windows().create(window("main")));
  ASSERT_TRUE(app.windows().create(window("child-1")));
  // Closing a window while another remains raises no exit request.
  app.close_window("child-1");
  EXPECT_TRUE(asked.empty());
  // Closing the last window asks exactly once, and with no code (nullopt), unlike an explicit
  // request.
  app.close_window("main");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::nullopt);
  // The handler prevented that exit, so the app has not ended.
  EXPECT_FALSE(app.ended());
  prevent = false;
  // With no prevention the call returns false and the app ends with code 3, the code it was given.
  EXPECT_FALSE(app.fire_exit_requested(3));
  EXPECT_EQ(app.ended(), 3);
}

TEST(HeadlessApp, ExitAndRestartRequestsAreRecordedAndEndTheLoop) {
  HeadlessApp app;
  std::promise<int> code;
  // run blocks on this thread until the restart request ends it.
  std::jthread main([&] { code.set_value(app.run(nullptr, nullptr)); });
  // Called from the test thread while the loop runs. The loop returns kRestartCode, and the
  // request is counted once.
  app.request_restart();
  EXPECT_EQ(code.get_future().get(), kRestartCode);
  EXPECT_EQ(app.restart_requests(), 1);
}

TEST(HeadlessApp, PagesGetOnlyTheEventsTheyListenToUntilTheyLeave) {
  HeadlessApp app;
  // Installs an authority that answers nullopt for every admission before any event is emitted.
  app.ipc().set_authority([](const IpcAdmission&) { return std::nullopt; });
  ASSERT_TRUE(app.windows().create(window("main")));
  ASSERT_TRUE(app.subscribe("main", "computer://status")->ok);
  ASSERT_TRUE(app.ipc().emit_to("main", "computer://status", "{\"a\":1}"));
  // Emitting an event the page doesn't listen to still succeeds and is recorded in emitted(), but
  // received() leaves it out: two emitted, one received.
  ASSERT_TRUE(app.ipc().emit_to("main", "voice://state", "{}"));
  EXPECT_EQ(app.received("main"), (std::vector<EmittedEvent>{{"main", "computer://status", "{\"a\":1}"}}));
  EXPECT_EQ(app.emitted().size(), 2u);
  // A new document listens to nothing until it subscribes again.
  ASSERT_TRUE(app.load_page("main", "https://app.example/other"));
  ASSERT_TRUE(app.ipc().emit_to("main", "computer://status", "2"));
  EXPECT_EQ(app.received("main").size(), 1u);
  // Emitting to a label with no window fails.
  EXPECT_FALSE(app.ipc().emit_to("nowhere", "x", "1"));
}

// The backend reports what the desktop backend can know: the navigation hook is never told the
// frame, the response hook is, and only the top frame's loads reach the page-load hook.
TEST(HeadlessApp, NavigationResponseAndPageLoadHooksSeeWhatTheWebEngineTells) {
  HeadlessApp app;
  std::vector<std::string> seen;
  WindowSpec plan = window("main");
  // The navigation hook allows only https URLs and records whether the request came from a gesture
  // or a redirect.
  plan.webview.on_navigation = [&](const NavigationRequest& r) {
    seen.push_back(fmt::format("navigation {}{}{}", r.url, r.user_gesture ? " gesture" : "",
                               r.redirect ? " redirect" : ""));
    return r.url.rfind("https://", 0) == 0;
  };
  // The response hook refuses any URL containing "refused" and records whether the top frame or a
  // subframe asked.
  plan.webview.on_response = [&](const std::string& url, bool top_frame) {
    seen.push_back(fmt::format("response {} {}", url, top_frame ? "top" : "frame"));
    return url.find("refused") == std::string::npos;
  };
  plan.webview.on_page_load = [&](PageLoad kind, const std::string& url) {
    // Indexed by the PageLoad value, so this order has to follow the enum: 0 started, 1
    // redirected, 2 committed, 3 finished.
    static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
    seen.push_back(fmt::format("{} {}", kNames[static_cast<int>(kind)], url));
  };
  ASSERT_TRUE(app.windows().create(plan));
  const std::string first = "https://app.example/dashboard";
  using Answer = PageLoadOptions::Answer;
  struct Row {
    std::string url;
    PageLoadOptions options;
    bool committed;
    std::vector<std::string> seen;
  };
  // A refused navigation reports nothing after the navigation hook. A refused response, a refused
  // redirect, a download or an unreachable host all finish on the old URL without committing.
  // Unreachable loads never reach the response hook.
  const std::vector<Row> rows = {
      {"file:///etc/passwd", {}, false, {"navigation file:///etc/passwd"}},
      {"https://app.example/a",
       PageLoadOptions().by_person().redirected_to({"https://app.example/b"}),
       true,
       {"navigation https://app.example/a gesture", "started https://app.example/a",
        "navigation https://app.example/b gesture redirect", "redirected https://app.example/b",
        "response https://app.example/b top", "committed https://app.example/b", "finished https://app.example/b"}},
      {"https://app.example/refused",
       {},
       false,
       {"navigation https://app.example/refused", "started https://app.example/refused",
        "response https://app.example/refused top", "finished " + first}},
      {"https://app.example/c",
       PageLoadOptions().redirected_to({"http://elsewhere.example/"}),
       false,
       {"navigation https://app.example/c", "started https://app.example/c",
        "navigation http://elsewhere.example/ redirect", "finished " + first}},
      {"https://app.example/file.pdf",
       PageLoadOptions().answered_by(Answer::Download),
       false,
       {"navigation https://app.example/file.pdf", "started https://app.example/file.pdf",
        "response https://app.example/file.pdf top", "finished " + first}},
      {"https://app.example/down",
       PageLoadOptions().answered_by(Answer::Unreachable),
       false,
       {"navigation https://app.example/down", "started https://app.example/down", "finished " + first}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    seen.clear();
    EXPECT_EQ(app.load_page("main", row.url, row.options), row.committed);
    EXPECT_EQ(seen, row.seen);
    // For a committed load the second-to-last entry is "committed <url>". substr(10) drops the 10
    // characters of "committed " and leaves the URL the window must now show.
    EXPECT_EQ(app.window("main")->url, row.committed ? row.seen[row.seen.size() - 2].substr(10) : first);
    if (row.committed) {
      // Loads the first page again so every row starts from the same URL.
      ASSERT_TRUE(app.load_page("main", first));
    }
  }

  // A frame inside the page: no page-load event, and the window's page stays.
  seen.clear();
  // The third argument marks a gesture. A frame load reaches the navigation and response hooks,
  // with the response marked as a frame, but never the page-load hook.
  EXPECT_TRUE(app.load_frame("main", "https://frame.example/", true));
  EXPECT_FALSE(app.load_frame("main", "https://frame.example/refused"));
  // A mailto URL stops at the navigation hook, which accepts only https.
  EXPECT_FALSE(app.load_frame("main", "mailto:someone@example.com"));
  EXPECT_EQ(seen, (std::vector<std::string>{"navigation https://frame.example/ gesture",
                                            "response https://frame.example/ frame",
                                            "navigation https://frame.example/refused",
                                            "response https://frame.example/refused frame",
                                            "navigation mailto:someone@example.com"}));
  // Frame loads, accepted or not, leave the window's own URL unchanged.
  EXPECT_EQ(app.window("main")->url, first);
}

// A hook that starts another load of the window ends the load under way: it reports nothing more.
TEST(HeadlessApp, ALoadAHookReplacesReportsNothingMore) {
  HeadlessApp app;
  std::vector<std::string> seen;
  WindowSpec plan = window("main");
  plan.webview.on_page_load = [&](PageLoad kind, const std::string& url) {
    seen.push_back(fmt::format("{} {}", static_cast<int>(kind), url));
    // Starting a new navigation from inside the Started event replaces the load under way.
    if (kind == PageLoad::Started && url == "https://app.example/away")
      (void)app.windows().navigate("main", "https://app.example/back");
  };
  ASSERT_TRUE(app.windows().create(plan));
  seen.clear();
  // The replaced load returns false. In seen it has only its Started (0); the new load reports
  // Started, Committed and Finished (0, 2, 3) and then owns the window.
  EXPECT_FALSE(app.load_page("main", "https://app.example/away"));
  EXPECT_EQ(seen, (std::vector<std::string>{"0 https://app.example/away", "0 https://app.example/back",
                                            "2 https://app.example/back", "3 https://app.example/back"}));
  EXPECT_EQ(app.window("main")->url, "https://app.example/back");
}

TEST(HeadlessApp, DialogAnswersArriveOnAThreadOfTheirOwnAndDismissalDropsTheHandler) {
  HeadlessApp app;
  // Dialogs must be registered before use; the death test below shows an unregistered facility
  // stopping the program.
  app.register_facility(Facility::Dialogs);
  std::promise<std::pair<DialogAnswer, std::thread::id>> answered;
  MessageDialog question;
  question.title = "Title";
  question.message = "Message";
  question.buttons = {"Allow once", "Always allow", "Don't allow"};
  auto id = app.dialogs().show(question, [&](DialogAnswer a) { answered.set_value({a, std::this_thread::get_id()}); });
  ASSERT_TRUE(id);
  ASSERT_EQ(app.open_dialogs().size(), 1u);
  // Button indexes run from 0, so with three buttons index 3 is refused and leaves the dialog
  // open.
  EXPECT_FALSE(app.answer_dialog(*id, 3));
  ASSERT_TRUE(app.answer_dialog(*id, 1));
  auto [answer, thread] = answered.get_future().get();
  // The answer carries both the index and that button's label.
  EXPECT_EQ(answer, (DialogAnswer{1, "Always allow"}));
  EXPECT_NE(thread, std::this_thread::get_id());

  // A dismissed dialog never answers: its handler is destroyed uncalled.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto second = app.dialogs().show(MessageDialog{}, [token = std::move(token)](DialogAnswer) { FAIL(); });
  ASSERT_TRUE(second);
  app.dialogs().dismiss(*second);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(app.open_dialogs().empty());
}

// A dialog with a parent holds that window: once shown it has the keyboard (unless another
// program has it), what the person does in the window (a click on its page, closing it) reaches
// nothing, a focus request gives the dialog the keyboard instead, other windows stay usable, and
// the window takes the keyboard back when the dialog is answered.
TEST(HeadlessApp, ADialogHoldsItsWindowAndHasTheKeyboardUntilItIsAnswered) {
  HeadlessApp app;
  app.register_facility(Facility::Dialogs);
  LoopThread loop(app);
  ASSERT_TRUE(app.windows().create(window("main")));
  ASSERT_TRUE(app.windows().create(window("quick-ask", "https://app.example/chat")));
  // True when the first open dialog holds the keyboard.
  auto keyboard = [&] {
    auto open = app.open_dialogs();
    return !open.empty() && open.front().keyboard;
  };
  MessageDialog question;
  question.buttons = {"Allow", "Cancel"};
  question.parent = "main";

  // While another program has the keyboard, a dialog leaves it there: the person's next Return
  // would answer a question they haven't read.
  app.focus_window("main", false);
  // These two calls set up the case the comment above describes, so the dialog shown next must
  // leave the keyboard where it is.
  app.focus_window("quick-ask", false);
  auto elsewhere = app.dialogs().show(question, [](DialogAnswer) {});
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(app.pump_until_idle());
  EXPECT_FALSE(keyboard());
  app.dialogs().dismiss(*elsewhere);

  std::mutex mu;
  std::vector<WindowEventKind> main_events;
  // The lock guards main_events, which the test reads again at the end.
  app.windows().on_window_event("main", [&](const WindowEvent& e) {
    std::lock_guard lock(mu);
    main_events.push_back(e.kind);
  });

  // Pumping makes the Focused event reach main_events before the dialog is shown.
  ASSERT_TRUE(app.windows().set_focus("main"));
  ASSERT_TRUE(app.pump_until_idle());

  std::promise<DialogAnswer> answered;
  auto id = app.dialogs().show(question, [&](DialogAnswer a) { answered.set_value(a); });
  ASSERT_TRUE(id);
  ASSERT_TRUE(app.pump_until_idle());
  EXPECT_TRUE(keyboard());
  // Showing the dialog moves the keyboard off main, which adds Unfocused to its events.
  EXPECT_FALSE(app.window("main")->focused);

  // While the dialog holds main, person-made page loads and gesture frame loads are refused, and
  // the URL stays put.
  EXPECT_FALSE(app.load_page("main", "https://app.example/dashboard/settings", PageLoadOptions{}.by_person()));
  EXPECT_FALSE(app.load_frame("main", "https://app.example/frame", true));
  EXPECT_EQ(app.window("main")->url, "https://app.example/dashboard");
  // Closing the held window does nothing: it still exists afterwards.
  app.close_window("main");
  EXPECT_TRUE(app.window("main"));
  app.focus_window("main", true);
  EXPECT_FALSE(app.window("main")->focused);
  EXPECT_TRUE(keyboard());

  // Another window stays usable, and focusing it takes the keyboard from the dialog.
  EXPECT_TRUE(app.load_page("quick-ask", "https://app.example/chat?again", PageLoadOptions{}.by_person()));
  app.focus_window("quick-ask", true);
  EXPECT_FALSE(keyboard());
  // Asking to focus main while it is held gives the keyboard back to the dialog, not the window,
  // and adds no Focused event.
  ASSERT_TRUE(app.windows().set_focus("main"));
  ASSERT_TRUE(app.pump_until_idle());
  EXPECT_TRUE(keyboard());
  EXPECT_FALSE(app.window("main")->focused);

  // Answering with index 1 picks "Cancel". After the pump main has the keyboard again, which is
  // the third event.
  ASSERT_TRUE(app.answer_dialog(*id, 1));
  EXPECT_EQ(answered.get_future().get(), (DialogAnswer{1, "Cancel"}));
  ASSERT_TRUE(app.pump_until_idle());
  EXPECT_TRUE(app.window("main")->focused);
  EXPECT_TRUE(app.load_page("main", "https://app.example/dashboard/settings", PageLoadOptions{}.by_person()));
  std::lock_guard lock(mu);
  EXPECT_EQ(main_events, (std::vector{WindowEventKind::Focused, WindowEventKind::Unfocused, WindowEventKind::Focused}));
}

TEST(HeadlessApp, InjectedFailuresHitTheNamedOperation) {
  HeadlessApp app;
  app.register_facility(Facility::Notifications);
  ASSERT_TRUE(app.windows().create(window("main")));
  ASSERT_TRUE(app.windows().create(window("quick-ask")));
  // A key of the form "area.operation" fails that operation. A ":label" suffix limits it to one
  // window, so main is still answered.
  app.inject_failure("windows.is_visible:quick-ask", "gone");
  app.inject_failure("notifications.show", "not allowed");
  EXPECT_TRUE(app.windows().is_visible("main"));
  EXPECT_EQ(app.windows().is_visible("quick-ask").error(), "gone");
  EXPECT_EQ(app.notifications().show("a", "b").error(), "not allowed");
  // Clearing a failure lets the operation succeed again, and only that successful notification is
  // recorded.
  app.clear_failure("notifications.show");
  EXPECT_TRUE(app.notifications().show("a", "b"));
  EXPECT_EQ(app.shown_notifications(), (std::vector<Notification>{{"a", "b"}}));
}

TEST(HeadlessApp, ShortcutsTakenElsewhereFailAndPressesReachTheHandler) {
  HeadlessApp app;
  app.register_facility(Facility::GlobalShortcuts);
  // Holds Option+Space as if taken elsewhere. Registering Alt+Space then fails, so both names
  // denote the same accelerator.
  app.take_shortcut("Option+Space");
  EXPECT_FALSE(app.shortcuts().register_shortcut("Alt+Space", [](ShortcutState) {}));
  std::vector<ShortcutState> presses;
  ASSERT_TRUE(app.shortcuts().register_shortcut("CommandOrControl+Shift+Space",
                                                [&](ShortcutState s) { presses.push_back(s); }));
  // Presses match registered shortcuts regardless of letter case and of the CmdOrCtrl and
  // CommandOrControl spellings. Each press passes its state through to the handler.
  EXPECT_TRUE(app.press_shortcut("cmdorctrl+shift+space", ShortcutState::Pressed));
  EXPECT_TRUE(app.press_shortcut("CmdOrCtrl+Shift+Space", ShortcutState::Released));
  EXPECT_EQ(presses, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
}

// Both backends read a launch's arguments with this one rule.
TEST(DeepLinkArguments, LinksOfTheSchemesInAnyLetterCase) {
  std::vector<std::string> schemes{"orvanta"};
  std::vector<std::string> args{"orvanta://open?path=/chat", "ORVANTA://open", "orvanta:x", "orvanta:",
                                "orvanta", "orvantax://open", "--flag", "https://app.orvanta.com", ""};
  EXPECT_EQ(links_of_schemes(args, schemes),
            (std::vector<std::string>{"orvanta://open?path=/chat", "ORVANTA://open", "orvanta:x"}));
  EXPECT_TRUE(links_of_schemes(args, {}).empty());
}

TEST(HeadlessApp, MenuAndTrayClicksReachTheOneHandler) {
  HeadlessApp app;
  std::vector<std::string> chosen;
  app.menus().on_menu_event([&](const std::string& id) { chosen.push_back(id); });
  // A menu item's accelerator must parse: "Hyper+Q" makes the whole menu fail.
  ASSERT_TRUE(app.menus().set_app_menu({MenuItem::submenu("Orvanta", {MenuItem::item("quit", "Quit Orvanta", "CmdOrCtrl+Q")})}));
  EXPECT_FALSE(app.menus().set_app_menu({MenuItem::item("x", "X", "Hyper+Q")}));
  TraySpec tray;
  tray.id = "tray";
  // The icon bytes begin with the eight-byte PNG signature; create refuses an icon that lacks it,
  // such as the GIF header below.
  tray.icon_png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  tray.menu = {MenuItem::item("go-home", "Home"), MenuItem::check("wake-word", "Listen", false, false)};
  ASSERT_TRUE(app.tray().create(tray));
  TraySpec not_png = tray;
  not_png.id = "other";
  not_png.icon_png = "GIF89a";
  EXPECT_FALSE(app.tray().create(not_png));
  // App-menu and tray items go to the same handler. Clicking a disabled item or an unknown id
  // returns false and reaches no handler.
  EXPECT_TRUE(app.click_menu_item("quit"));
  EXPECT_TRUE(app.click_menu_item("go-home"));
  EXPECT_FALSE(app.click_menu_item("wake-word"));  // disabled
  EXPECT_FALSE(app.click_menu_item("nothing"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "go-home"}));
}

struct Thing {
  // A managed type carries kStateName. The death test below expects such a name in its message
  // when state is missing.
  static constexpr std::string_view kStateName = "Thing";
  int n;
};

TEST(HeadlessApp, StateStoreKeepsTheFirstValueOfAType) {
  HeadlessApp app;
  EXPECT_EQ(app.try_state<Thing>(), nullptr);
  // The first value stored for a type stays. A second manage returns false and leaves n at 1.
  EXPECT_TRUE(app.manage(std::make_shared<Thing>(Thing{1})));
  EXPECT_FALSE(app.manage(std::make_shared<Thing>(Thing{2})));
  EXPECT_EQ(app.state<Thing>()->n, 1);
}

TEST(HeadlessAppDeath, AFacilityUsedBeforeItIsRegisteredStopsTheProgram) {
  // Using the opener facility without registering it stops the process with the message given
  // here.
  EXPECT_DEATH(
      {
        HeadlessApp app;
        (void)app.opener();
      },
      "state not registered: opener");
}

TEST(Z85, EncodesTheReferenceVectorAndMakesTwentyCharacterKeys) {
  // Z85 turns each four bytes into five characters, so these 8 bytes give 10 characters. A
  // 20-character key therefore encodes 16 bytes, and two apps get different keys.
  EXPECT_EQ(z85_encode(std::string("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8)), "HelloWorld");
  HeadlessApp a, b;
  EXPECT_EQ(a.ipc_key().size(), 20u);
  EXPECT_NE(a.ipc_key(), b.ipc_key());
}

TEST(Accelerators, ParseTheMenuAndShortcutSyntax) {
  struct Row {
    std::string text;
    std::optional<Accelerator> expected;
  };
  // Modifiers combine as bit flags and letter keys come back in capitals ("q" gives "Q"). A
  // repeated modifier, a missing key, a key placed before a modifier, a modifier alone, an empty
  // string, an unknown modifier and F25 are all refused.
  std::vector<Row> rows = {
      {"Alt+Space", Accelerator{kAlt, "Space"}},
      {"CommandOrControl+Shift+Space", Accelerator{kCommandOrControl | kShift, "Space"}},
      {"CmdOrCtrl+,", Accelerator{kCommandOrControl, ","}},
      {"cmdorctrl+q", Accelerator{kCommandOrControl, "Q"}},
      {"CmdOrCtrl+1", Accelerator{kCommandOrControl, "1"}},
      {"F12", Accelerator{0, "F12"}},
      {"Shift+F25", std::nullopt},
      {"Alt+Alt+A", std::nullopt},
      {"Alt+", std::nullopt},
      {"Space+Alt", std::nullopt},
      {"Shift", std::nullopt},
      {"", std::nullopt},
      {"Hyper+A", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_accelerator(row.text);
    if (row.expected) {
      // When a row that should parse fails, the parser's error text is printed with the failure.
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *row.expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

}  // namespace
}  // namespace orv::platform::headless
