// The tray and the application menu against the whole application (fake service, headless
// backend): what the tray shows for each state, what each menu item does, quitting and
// restarting with a step running, and a tray or menu the system won't take.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../bridge/running_app.h"
#include "bridge/computer_switch.h"
#include "fake_scenario.h"
#include "log_capture.h"
#include "orv/app/context.h"
#include "orv/app/local_pages.h"
#include "process_probe.h"
#include "shell/context_state.h"
#include "startup/app_menu.h"
#include "startup/setup.h"
#include "startup/tray.h"
#include "test_paths.h"
#include "voice/controller.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;
using orv::test::reply;
using platform::MenuItem;
using test::RunningApp;

// A menu as "id:text" lines (separators "-", predefined items "*text", disabled items "!", check
// items "[x]"/"[ ]"), to compare a whole menu at a glance.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    switch (i.kind) {
      case MenuItem::Kind::Separator: out.push_back("-"); break;
      case MenuItem::Kind::Predefined: out.push_back("*" + i.text); break;
      case MenuItem::Kind::Submenu: out.push_back(">" + i.text); break;
      case MenuItem::Kind::Check:
        out.push_back(std::string(i.checked ? "[x]" : "[ ]") + (i.enabled ? "" : "!") + i.id + ":" + i.text);
        break;
      case MenuItem::Kind::Item:
        out.push_back(std::string(i.enabled ? "" : "!") + i.id + ":" + i.text + (i.accelerator ? " " + *i.accelerator : ""));
        break;
    }
  }
  return out;
}

struct TrayTest : ::testing::Test {
  TrayTest() { r.service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":100})")); }
  void start() {
    r.start();
    // RunningApp counts refreshes in place of the tray's own: put the tray's back.
    // The application itself, not r.app: a task that ends while the application is being
    // destroyed may still refresh the tray, when r.app already reads null.
    std::weak_ptr<Shell> weak = r.shell;
    r.shell->set_tray_refresh([this, app = r.app.get(), weak] {
      ++r.tray_refreshes;
      if (auto s = weak.lock()) refresh_tray(*app, *s);
    });
  }
  platform::headless::TraySnapshot tray() {
    auto t = r.app->tray_icon("tray");
    EXPECT_TRUE(t.has_value());
    return t.value_or(platform::headless::TraySnapshot{});
  }
  void turn_on() {
    ASSERT_TRUE(set_computer_enabled(*r.app, r.shell, true, false, {}).value_or(computer::ComputerStatus{}).enabled);
  }
  // Chooses quit (`clicks` times, the later ones while quitting), waits for the application to
  // end with code 0 well within the stop's 3 s (with room for a loaded machine), and prints how
  // long that took.
  void quit(const std::string& with, int clicks = 1) {
    auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.app->click_menu_item("quit"));
    for (int i = 1; i < clicks; ++i) (void)r.app->click_menu_item("quit");
    r.main.join();
    auto took = std::chrono::steady_clock::now() - clicked;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.app->exit_requests(), std::vector<int>{0});
    EXPECT_LT(took, 10s);
    std::cout << "quit with " << with << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
  }

  RunningApp r;
};

TEST_F(TrayTest, MenuTooltipAndTitleFollowTheState) {
  start();
  r.sign_in();
  auto t = tray();
  EXPECT_FALSE(t.plan.icon_as_template);
  std::vector<std::string> off = {"go-home:Home", "quick-ask:Quick ask Alt+Space", "-",
                                  "talk:Talk to your orvant CommandOrControl+Shift+Space",
                                  "[ ]!wake-word:Listen for \u201cHey Orvant\u201d", "[ ]open-at-login:Open at login", "-",
                                  "this-computer:This computer\u2026", "-", "quit:Quit Orvanta"};
  EXPECT_EQ(lines(t.plan.menu), off);
  EXPECT_EQ(t.plan.tooltip, "Orvanta");
  EXPECT_EQ(t.title, std::nullopt);

  // An action recorded while control is off changes nothing.
  r.shell->set_last_action(r.clock->steady_now());
  r.shell->refresh_tray();
  EXPECT_EQ(tray().plan.tooltip, "Orvanta");

  turn_on();
  struct Case {
    std::chrono::milliseconds age;
    std::string tooltip;
    std::optional<std::string> title;
  };
  for (const auto& c : std::vector<Case>{{0ms, "Orvanta: your orvant is using this computer", " Agent acting"},
                                         {14900ms, "Orvanta: your orvant is using this computer", " Agent acting"},
                                         {15000ms, "Orvanta: computer control is on", std::nullopt}}) {
    r.shell->set_last_action(r.clock->steady_now() - c.age);
    r.shell->refresh_tray();
    EXPECT_EQ(tray().plan.tooltip, c.tooltip) << c.age.count();
    EXPECT_EQ(tray().title, c.title) << c.age.count();
  }
  auto on = lines(tray().plan.menu);
  EXPECT_EQ(on[7], "stop-computer:Stop computer control");

  // The wake-word switch is on (and can be switched off) while the setting is.
  r.shell->settings->change([](Settings& s) { s.wake_word_enabled = true; });
  r.shell->refresh_tray();
  EXPECT_EQ(lines(tray().plan.menu)[4], "[x]wake-word:Listen for \u201cHey Orvant\u201d");

  // A call from the phone: the greyed item above the stop, the phone named whatever the agent did.
  r.shell->set_last_action(r.clock->steady_now());
  r.service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":100,"phoneCall":true})"));
  ASSERT_TRUE(orv::test::eventually([&] { return tray().title == " Phone call"; }, 20s));
  auto phone = lines(tray().plan.menu);
  EXPECT_EQ(phone[7], "!phone-call:Your phone is using this computer");
  EXPECT_EQ(phone[8], "stop-computer:Stop computer control");
  EXPECT_EQ(tray().plan.tooltip, "Orvanta: your phone is using this computer");
  EXPECT_FALSE(r.app->click_menu_item("phone-call"));
}

TEST_F(TrayTest, TheApplicationMenuAndWhatItsItemsDo) {
  start();
  auto menu = r.app->app_menu();
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(lines(menu), (std::vector<std::string>{">Orvanta", ">Edit", ">Go", ">View", ">Window"}));
  EXPECT_EQ(lines(menu[0].items),
            (std::vector<std::string>{"*About Orvanta", "check-for-updates:Check for Updates\u2026", "-",
                                      "settings:Settings\u2026 CmdOrCtrl+,", "-", "*", "*", "*", "-",
                                      "quit:Quit Orvanta CmdOrCtrl+Q"}));
  EXPECT_EQ(menu[0].items[0].about_name, "Orvanta");
  EXPECT_EQ(lines(menu[2].items),
            (std::vector<std::string>{"go-home:Home CmdOrCtrl+1", "go-chat:Chat CmdOrCtrl+2", "go-tasks:Tasks CmdOrCtrl+3",
                                      "new-chat:New chat CmdOrCtrl+N", "quick-ask:Quick ask Alt+Space"}));
  EXPECT_EQ(lines(menu[3].items), (std::vector<std::string>{"reload:Reload CmdOrCtrl+R", "-", "*"}));
  EXPECT_EQ(lines(menu[4].items), (std::vector<std::string>{"*", "*Zoom", "-", "*"}));
  EXPECT_EQ(menu[1].items.size(), 7u);

  // Reload reloads the main window.
  int reloads = r.app->window("main")->reloads;
  ASSERT_TRUE(r.app->click_menu_item("reload"));
  EXPECT_EQ(r.app->window("main")->reloads, reloads + 1);

  // Open at login switches over and the check mark follows (a refusal: LaterFailuresAreLogged...).
  ASSERT_TRUE(r.app->click_menu_item("open-at-login"));
  EXPECT_TRUE(r.app->autostart_enabled());
  EXPECT_EQ(lines(tray().plan.menu)[5], "[x]open-at-login:Open at login");
  ASSERT_TRUE(r.app->click_menu_item("open-at-login"));
  EXPECT_FALSE(r.app->autostart_enabled());
  EXPECT_EQ(lines(tray().plan.menu)[5], "[ ]open-at-login:Open at login");

  // Stop computer control turns it off and keeps the application running.
  turn_on();
  ASSERT_TRUE(r.app->click_menu_item("stop-computer"));
  ASSERT_TRUE(orv::test::eventually([&] { return !r.shell->relay()->status_snapshot().enabled; }, 20s));
  ASSERT_TRUE(orv::test::eventually([&] { return lines(tray().plan.menu)[7] == "this-computer:This computer\u2026"; }));
  EXPECT_EQ(r.app->ended(), std::nullopt);

  // The manual update check answers the person with a dialog.
  ASSERT_TRUE(r.app->click_menu_item("check-for-updates"));
  EXPECT_TRUE(orv::test::eventually([&] { return !r.app->open_dialogs().empty(); }, 20s));
}

TEST_F(TrayTest, PagesVoiceAndTheWakeWordFromTheMenus) {
  start();
  auto main_at = [&](std::string path) {
    return [this, path] {
      auto w = r.app->window("main");
      return w && w->url == r.page(path) && w->visible && w->focused;
    };
  };
  auto phase = [&] { return voice::voice_snapshot(*r.shell).phase; };
  auto wake_word_on = [&] { return settings_snapshot(*r.shell->settings).wake_word_enabled; };
  struct Row {
    std::string id;
    std::function<bool()> done;  // the item's effect, waited for
    std::string tray_line;       // what the tray then shows at that item's place, if anything
  };
  const std::vector<Row> rows = {
      {"settings", main_at("/dashboard/settings"), ""},
      {"go-home", main_at("/dashboard"), ""},
      {"go-chat", main_at("/dashboard/task-engine/chat"), ""},
      {"go-tasks", main_at("/dashboard/task-engine/tasks"), ""},
      {"new-chat", main_at("/dashboard/task-engine/chat"), ""},
      {"this-computer", main_at("/dashboard/settings/computer"), ""},
      {"talk", [&] { return phase() != voice::VoicePhase::Idle && r.app->window("voice"); }, "end-call:End voice call"},
      {"end-call", [&] { return phase() == voice::VoicePhase::Idle; },
       "talk:Talk to your orvant CommandOrControl+Shift+Space"},
      // Quick ask opens, and closes on the second choice.
      {"quick-ask", [&] { auto w = r.app->window("quick-ask"); return w && w->visible; }, ""},
      {"quick-ask", [&] { auto w = r.app->window("quick-ask"); return w && !w->visible; }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Each page item starts from another page, the window hidden.
    ASSERT_TRUE(r.app->load_page("main", r.page("/elsewhere")));
    ASSERT_TRUE(r.app->windows().hide("main"));
    ASSERT_TRUE(r.app->click_menu_item(row.id));
    EXPECT_TRUE(orv::test::eventually(row.done, 20s));
    if (!row.tray_line.empty()) {
      EXPECT_TRUE(orv::test::eventually([&] { return lines(tray().plan.menu)[3] == row.tray_line; }, 20s))
          << lines(tray().plan.menu)[3];
    }
  }

  // The wake-word item switches from the saved value: on, it turns the setting off; off (though
  // the check mark still shows it on), it asks for the wake word, which explains that it can't
  // listen and stays off.
  ASSERT_TRUE(r.app->subscribe("main", "wakeword://status")->ok);
  const std::string wake_off = "[ ]!wake-word:Listen for \u201cHey Orvant\u201d";
  r.shell->settings->change([](Settings& s) { s.wake_word_enabled = true; });
  r.shell->refresh_tray();
  EXPECT_EQ(lines(tray().plan.menu)[4], "[x]wake-word:Listen for \u201cHey Orvant\u201d");
  ASSERT_TRUE(r.app->click_menu_item("wake-word"));
  EXPECT_FALSE(wake_word_on());
  EXPECT_FALSE(r.received("main", "wakeword://status").back().contains("error"));
  EXPECT_EQ(lines(tray().plan.menu)[4], wake_off);
  r.shell->settings->change([](Settings& s) { s.wake_word_enabled = true; });
  r.shell->refresh_tray();
  r.shell->settings->change([](Settings& s) { s.wake_word_enabled = false; });
  ASSERT_TRUE(r.app->click_menu_item("wake-word"));
  EXPECT_FALSE(wake_word_on());
  EXPECT_TRUE(r.received("main", "wakeword://status").back().contains("error"));
  EXPECT_EQ(lines(tray().plan.menu)[4], wake_off);

  // Ids in other letters reach nothing.
  auto before = r.app->window("main")->navigations.size();
  (void)platform::run_query(r.app->main_thread(), [&]() -> platform::Result<void> {
    for (std::string id : {"Go-Home", "QUIT", "talk ", "phone-call", ""}) on_menu_event(*r.app, id);
    return {};
  });
  EXPECT_EQ(r.app->window("main")->navigations.size(), before);
  EXPECT_FALSE(r.shell->quitting);
  EXPECT_EQ(phase(), voice::VoicePhase::Idle);
}

// Whether the one step's result reached the service before the application asked to end.
bool result_posted_before_the_end(const RunningApp& r) {
  auto results = r.service.requests("/api/computer/result");
  auto end = r.app->first_end_request_at();
  return results.size() == 1 && end && results[0].at < *end;
}

TEST_F(TrayTest, QuitStopsARunningStepAndExitsWithZero) {
  start();
  r.sign_in();
  turn_on();
  pid_t leader = r.start_stubborn_step();
  ASSERT_GT(leader, 0);

  quit("a running step", 2);  // a second quit while quitting does nothing more
  // The step's result was posted before the exit was asked for, and nothing of its command is left.
  EXPECT_TRUE(result_posted_before_the_end(r));
  EXPECT_TRUE(orv::test::eventually([&] { return test::process_group_gone(leader); }));
  // Quitting changed no setting.
  EXPECT_TRUE(settings_snapshot(*r.shell->settings).computer_enabled);
}

TEST_F(TrayTest, QuitWithAHeldPollIsQuick) {
  start();
  r.sign_in();
  // The next poll is held open by the service, as a long poll is.
  r.service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":100})", 60s));
  ASSERT_TRUE(r.service.wait_for("/api/computer/poll", r.service.count("/api/computer/poll") + 1, 20s));
  quit("a held poll");
}

// With the relay waiting between polls and the desktop helper's daemon running, quitting is
// prompt and the daemon is gone by the time the application ends.
TEST_F(TrayTest, QuitWithAnIdleRelayStopsTheEngine) {
  orv::test::FakeScenario scenario;
  orv::test::ScopedEnv driver("CUA_DRIVER_PATH", orv::test::fixture_path("fake_cua_driver").c_str());
  orv::test::ScopedEnv engine("ORVANTA_COMPUTER_ENGINE", "cua-driver");
  const std::string daemon = "FAKE_HELPER_SCENARIO=" + scenario.dir().string();
  r.app->set_permissions(true, true);  // the engine is wanted only with both
  start();
  r.sign_in();
  turn_on();
  ASSERT_TRUE(r.wait_status([](const computer::ComputerStatus& s) { return s.engine.status == computer::EngineState::Ready; }));
  ASSERT_FALSE(orv::test::processes_marked(daemon).empty());
  ASSERT_TRUE(r.idle_between_polls());
  quit("an idle relay and the engine running");
  EXPECT_TRUE(orv::test::processes_marked(daemon).empty());
}

// Every restart stops computer control first, as quitting does: the running step's result is
// posted before the restart is asked for, nothing of its command is left, and the code is the
// restart's.
TEST(Restart, EveryRestartStopsARunningStepFirst) {
  struct Row {
    const char* name;
    std::function<void(RunningApp&)> restart;
  };
  const std::vector<Row> rows = {
      {"computer_relaunch", [](RunningApp& r) { (void)r.app->call(test::Caller("main"), "computer_relaunch"); }},
      {"Screen Recording's restart",
       [](RunningApp& r) {
         r.app->set_permissions(true, false);
         auto asked = r.call("main", "computer_request_permission", Json{{"kind", "screenRecording"}});
         ASSERT_TRUE(asked && asked->ok);
         ASSERT_TRUE(orv::test::eventually([&] { return !r.app->open_dialogs().empty(); }));
         ASSERT_TRUE(r.app->answer_dialog(r.app->open_dialogs().back().id, 0));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunningApp r;
    r.service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":100})"));
    r.start();
    r.sign_in();
    ASSERT_TRUE(set_computer_enabled(*r.app, r.shell, true, false, {}).value_or(computer::ComputerStatus{}).enabled);
    pid_t leader = r.start_stubborn_step();
    ASSERT_GT(leader, 0);
    row.restart(r);
    ASSERT_TRUE(orv::test::eventually([&] { return r.app->ended().has_value(); }, 20s));
    r.main.join();
    EXPECT_EQ(r.code, platform::kRestartCode);
    EXPECT_EQ(r.app->restart_requests(), 1);
    EXPECT_TRUE(result_posted_before_the_end(r));
    EXPECT_TRUE(orv::test::eventually([&] { return test::process_group_gone(leader); }));
  }
}

// A tray or menu that can't be built at start-up fails the setup hook, before the relay starts.
TEST(TrayStartUp, ATrayOrMenuThatCannotBeBuiltFailsTheSetup) {
  for (const char* operation : {"menus.set_app_menu", "tray.create"}) {
    SCOPED_TRACE(operation);
    orv::test::TempDir root;
    platform::headless::HeadlessOptions options;
    options.root = root.path();
    platform::headless::HeadlessApp app(options);
    app.manage(std::make_shared<ContextState>(ContextState{generate_context(embedded_assets())}));
    app.register_facility(platform::Facility::Autostart);  // the tray asks it
    app.inject_failure(operation, "no menu bar");
    ::setenv("ORVANTA_URL", "http://127.0.0.1:9/", 1);
    auto result = setup(app);
    ::unsetenv("ORVANTA_URL");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no menu bar");
    EXPECT_EQ(app.state<Shell>()->relay(), nullptr);
  }
}

// Later, a login item the system refuses or a menu the tray can't take is logged and the
// application keeps running; either way the tray shows no check mark: the system reports the
// item off, or the tray keeps the menu it had.
TEST_F(TrayTest, LaterFailuresAreLoggedAndTheApplicationKeepsRunning) {
  orv::test::LogCapture logs;
  start();
  struct Row {
    const char* operation;
    std::string logged;  // the log line's start, before the error
    bool open_at_login;  // what the system then reports
  };
  for (const auto& row : std::vector<Row>{{"autostart.enable", "open at login", false}, {"tray.set_menu", "tray menu", true}}) {
    SCOPED_TRACE(row.operation);
    ASSERT_FALSE(r.app->autostart_enabled());
    r.app->inject_failure(row.operation, "refused");
    ASSERT_TRUE(r.app->click_menu_item("open-at-login"));
    auto logged = logs.lines(row.logged);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), row.logged + ": refused");
    EXPECT_EQ(r.app->autostart_enabled(), row.open_at_login);
    EXPECT_EQ(lines(tray().plan.menu)[5], "[ ]open-at-login:Open at login");
    r.app->clear_failure(row.operation);
  }
  // Still running, and the tray follows again.
  r.shell->refresh_tray();
  EXPECT_EQ(lines(tray().plan.menu)[5], "[x]open-at-login:Open at login");
  EXPECT_EQ(r.app->ended(), std::nullopt);
}

}  // namespace
}  // namespace orv::app
