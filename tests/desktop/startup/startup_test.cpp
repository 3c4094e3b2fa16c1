#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "log_capture.h"
#include "orv/log.h"
#include "platform/headless/headless_app.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/context_state.h"
#include "shell/device_name.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "startup/run.h"
#include "startup/setup.h"
#include "temp_dir.h"

namespace orv::app {
namespace {

using platform::Facility;
using platform::headless::Caller;
using platform::headless::HeadlessApp;
using platform::headless::HeadlessOptions;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The application started through run_app on a main thread of its own, against the fake service.
struct Started : ::testing::Test {
  Started() {
    ::setenv("ORVANTA_URL", service.url().c_str(), 1);
    for (const char* v : {"AGENT_DESKTOP_PATH", "CUA_DRIVER_PATH", "AGENT_BROWSER_PATH", "ORVANTA_COMPUTER_ENGINE"})
      ::unsetenv(v);
    HeadlessOptions options;
    options.root = root.path();
    options.clock = clock;
    app = std::make_unique<HeadlessApp>(options);
  }
  // The relay asks the web app in the main window for a session token and waits 8 s (on the fake
  // clock) before it reads the cookies; here nobody answers, and the 8 s pass.
  void let_the_session_request_lapse() {
    ASSERT_TRUE(orv::test::eventually([&] {
      for (const auto& e : app->emitted())
        if (e.event == "computer://session-request") return clock->sleeping();
      return false;
    }));
    clock->advance(std::chrono::milliseconds(8000));
  }
  void start() {
    main = std::jthread([this] { code = run_app(*app); });
    ASSERT_TRUE(orv::test::eventually([&] {
      auto shell = app->try_state<Shell>();
      return shell && shell->relay() != nullptr && shell->last_status().has_value();
    }));
    // The setup hook ends with the main window at its first page.
    ASSERT_TRUE(orv::test::eventually([&] {
      auto main_window = app->window("main");
      return main_window && !main_window->navigations.empty();
    }));
    shell = app->state<Shell>();
  }
  ~Started() override {
    if (main.joinable()) {
      app->request_exit(0);
      main.join();
    }
    shell.reset();
    app.reset();
    ::unsetenv("ORVANTA_URL");
  }

  orv::test::TempDir root;
  orv::test::FakeService service;
  std::shared_ptr<orv::test::FakeClock> clock = std::make_shared<orv::test::FakeClock>();
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<Shell> shell;
  std::jthread main;
  int code = -1;
};

TEST_F(Started, RegistersTheFacilitiesInOrderBuildsTheContextAndStartsTheRelaySignedOut) {
  start();
  EXPECT_EQ(app->registered_facilities(),
            (std::vector<Facility>{Facility::SingleInstance, Facility::DeepLinks, Facility::Opener, Facility::Dialogs,
                                   Facility::Notifications, Facility::GlobalShortcuts, Facility::Updater,
                                   Facility::Autostart, Facility::WindowState, Facility::Logging, Facility::Panels}));
  EXPECT_EQ(app->identity().product_name, "Orvanta");
  EXPECT_EQ(app->identity().identifier, "com.orvanta.desktop");
  EXPECT_EQ(app->identity().version, "0.2.0");
  // Every window's icon: the context's 32 x 32 mark.
  EXPECT_EQ(app->identity().window_icon.width, 32u);
  EXPECT_EQ(app->identity().window_icon.height, 32u);
  EXPECT_TRUE(app->identity().window_icon.valid());
  EXPECT_EQ(app->ipc_key().size(), 20u);
  EXPECT_EQ(app->deep_link_schemes(), (std::vector<std::string>{"orvanta"}));
  auto state_file = app->window_state_settings();
  ASSERT_TRUE(state_file);
  EXPECT_EQ(state_file->first, platform::kStateAll);
  EXPECT_EQ(state_file->second, root.path() / "config" / ".window-state.json");

  // The app URL is the service's; settings.json was written with a new device id, owner-only.
  EXPECT_EQ(shell->app_url.href(), service.url() + "/");
  auto settings_path = root.path() / "config" / "settings.json";
  auto saved = parse_settings(read_file(settings_path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->device_id, shell->settings->snapshot().device_id);
  struct stat st{};
  ASSERT_EQ(::stat(settings_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The main window opened at the app URL, visible and focused.
  auto main_window = app->window("main");
  ASSERT_TRUE(main_window);
  EXPECT_EQ(main_window->url, service.url() + "/");
  EXPECT_TRUE(main_window->visible);

  // Its web view holds no cookies and nobody answers the session request, so there are no
  // credentials: the relay reports itself signed out and off. (Its first cycle may have come
  // before the main window existed and found no one to ask.)
  ASSERT_TRUE(orv::test::eventually([&] {
    auto s = shell->last_status();
    if (s && s->link == computer::LinkState::SignedOut) return true;
    for (const auto& e : app->emitted())
      if (e.event == "computer://session-request" && clock->sleeping()) clock->advance(std::chrono::milliseconds(8000));
    return false;
  }));
  ASSERT_TRUE(orv::test::eventually([&] {
    auto s = shell->last_status();
    return s && s->link == computer::LinkState::SignedOut;
  }));
  EXPECT_FALSE(shell->last_status()->enabled);
  EXPECT_EQ(service.count("/api/computer/token"), 0u);

  // The local pages are served with their policy.
  auto page = app->fetch_local(platform::local_page_url("offline"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Try again"), std::string::npos);
  EXPECT_TRUE(page->headers.contains("Content-Security-Policy"));

  // The log file is the product's, under the log folder, with the application's targets.
  log_info("orvanta_desktop_lib", "start-up test line");
  EXPECT_NE(read_file(root.path() / "logs" / "Orvanta.log").find("[orvanta_desktop_lib][INFO] start-up test line"),
            std::string::npos);

  app->request_exit(0);
  main.join();
  EXPECT_EQ(code, 0);
}

// The hook's steps as the backend saw them: each operation the first time it was asked for, and
// the moments Shell, the capabilities and the relay were first found in force (at the next
// operation after they came). The device name and the engines leave no trace here but their
// folders, nor does the update task (this build has no update feed, so it never checks); the
// tray's refresh is left out, since the relay's reports refresh it too.
TEST_F(Started, TheSetupHookTakesItsStepsInOrder) {
  struct Journal {
    std::mutex mu;
    std::vector<std::string> steps;
    std::set<std::string> seen;
  };
  auto journal = std::make_shared<Journal>();
  const std::set<std::string> watched = {
      "paths.config_dir",       "menus.set_app_menu",     "menus.on_menu_event", "tray.create:tray",
      "paths.resource_dir",     "paths.data_dir",         "deep_links.on_new_urls", "deep_links.launch_urls",
      "windows.create:main",    "shortcuts.register_shortcut:Alt+Space",
      "shortcuts.register_shortcut:CommandOrControl+Shift+Space"};
  const std::string app_page = service.url() + "/dashboard";
  HeadlessApp* backend = app.get();
  app->watch_operations([journal, backend, watched, app_page](const std::string& op) {
    // The hook runs once the application has been built with its context.
    auto context = backend->try_state<ContextState>();
    if (!context) return;
    std::vector<std::string> now;
    auto found = backend->try_state<Shell>();
    if (found) now.push_back("Shell");
    if (context->context.authority.check("computer_status", "main", app_page)) now.push_back("capabilities");
    if (found && found->relay() != nullptr) now.push_back("relay");
    if (watched.contains(op)) now.push_back(op);
    std::lock_guard lock(journal->mu);
    for (auto& step : now)
      if (journal->seen.insert(step).second) journal->steps.push_back(step);
  });
  start();
  ASSERT_TRUE(orv::test::eventually([&] {
    std::lock_guard lock(journal->mu);
    return journal->seen.contains("shortcuts.register_shortcut:CommandOrControl+Shift+Space");
  }));
  app->request_exit(0);
  main.join();
  app->watch_operations({});
  std::lock_guard lock(journal->mu);
  EXPECT_EQ(journal->steps,
            (std::vector<std::string>{"paths.config_dir", "Shell", "capabilities", "menus.set_app_menu",
                                      "menus.on_menu_event", "tray.create:tray", "paths.resource_dir",
                                      "paths.data_dir", "relay", "deep_links.on_new_urls", "deep_links.launch_urls",
                                      "windows.create:main", "shortcuts.register_shortcut:Alt+Space",
                                      "shortcuts.register_shortcut:CommandOrControl+Shift+Space"}));
}

// ORVANTA_URL as the application starts with it: the main window's first page, and the one line
// a refused value logs.
TEST(StartUp, TheAppUrlComesFromTheEnvironmentOrTheDefault) {
  orv::test::FakeService service;
  const std::string fallback = parse_app_url(kDefaultAppUrl)->href();
  const std::string local = "http://localhost:" + std::to_string(service.port()) + "/dashboard";
  struct Row {
    std::optional<std::string> value;
    std::string first_page;
    std::optional<std::string> line;
  };
  std::vector<Row> rows = {
      {std::nullopt, fallback, std::nullopt},
      {"  \t ", fallback, std::nullopt},
      {" " + service.url() + "/dashboard\n", service.url() + "/dashboard", std::nullopt},
      {local, local, std::nullopt},
      {"ftp://files.example/x", fallback, "ORVANTA_URL: ftp://files.example/x must be http or https; using " + fallback},
      {"a few words", fallback, "ORVANTA_URL: a few words is not a URL; using " + fallback},
      {"http://svc.example/dashboard", fallback,
       "ORVANTA_URL: http://svc.example/dashboard must be https unless it is on this computer; using " + fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    if (row.value) ::setenv("ORVANTA_URL", row.value->c_str(), 1);
    else ::unsetenv("ORVANTA_URL");
    orv::test::TempDir root;
    HeadlessOptions options;
    options.root = root.path();
    options.clock = std::make_shared<orv::test::FakeClock>();
    HeadlessApp app(options);
    orv::test::LogCapture logs;
    int code = -1;
    std::jthread main([&] { code = run_app(app); });
    bool opened = orv::test::eventually([&] {
      auto main_window = app.window("main");
      return main_window && !main_window->navigations.empty();
    });
    std::optional<std::string> first_page;
    if (opened) first_page = app.window("main")->navigations.front();
    app.request_exit(0);
    main.join();
    ASSERT_TRUE(first_page);
    EXPECT_EQ(*first_page, row.first_page);
    std::vector<std::string> lines = logs.lines("ORVANTA_URL");
    if (row.line) {
      EXPECT_EQ(lines, std::vector<std::string>{*row.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  ::unsetenv("ORVANTA_URL");
}

TEST_F(Started, TheRuntimeCapabilitiesAdmitTheServicePagesOnly) {
  start();
  std::string app_page = service.url() + "/dashboard";
  struct Row {
    std::string window;
    std::string url;
    std::string command;
    std::string error;
  };
  // Admitted calls reach the command handler (quick ask has no window to hide here).
  std::vector<Row> rows = {
      {"main", app_page, "computer_status", ""},
      {"child-4", app_page, "voice_state", ""},
      {"quick-ask", app_page, "quick_ask_hide", "no window labelled quick-ask"},
      {"main", app_page, "quick_ask_hide", "Command quick_ask_hide not allowed by ACL"},
      {"voice", app_page, "computer_status", "Command computer_status not allowed by ACL"},
      {"voice", app_page, "voice_overlay_attest", "computer_off"},
      {"main", "https://elsewhere.example/dashboard", "computer_status", "Command computer_status not allowed by ACL"},
      {"main", "http://127.0.0.1:1/dashboard", "computer_status", "Command computer_status not allowed by ACL"},
      {"main", platform::local_page_url("offline.html"), "computer_status", "Command computer_status not allowed by ACL"},
      {"voice", platform::local_page_url("voice.html"), "voice_overlay_attest",
       "Command voice_overlay_attest not allowed by ACL"},
      {"voice", platform::local_page_url("voice.html"), "voice_overlay_ready", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.window + " " + row.url + " " + row.command);
    auto answer = app->call(Caller(row.window).at(row.url), row.command).wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error_text(), row.error);
  }
}

TEST_F(Started, TheRelayAsksForItsTokenWithTheSettingsDeviceIdAndTheComputersName) {
  // The main window's web view holds the service's cookies.
  app->set_cookies(service.url(), {{"session", "abc"}, {"theme", "dark"}});
  start();
  // The relay starts before the main window exists; its first cycle may have found no one to ask.
  shell->relay()->restart_relay_session();
  let_the_session_request_lapse();
  ASSERT_TRUE(service.wait_for("/api/computer/token", 1));
  auto request = service.requests("/api/computer/token").front();
  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["deviceId"], shell->settings->snapshot().device_id);
  EXPECT_EQ(body["label"], device_name());
  EXPECT_EQ(request.header("cookie"), "session=abc; theme=dark");
  ASSERT_TRUE(orv::test::eventually([&] {
    auto s = shell->last_status();
    return s && s->link == computer::LinkState::Connected;
  }));
  EXPECT_TRUE(service.wait_for("/api/computer/poll", 1));
}

TEST_F(Started, RunEventsKeepTheApplicationAliveUntilItQuits) {
  start();
  // Closed, the main window comes back at the app URL when the application is re-opened, not at
  // the page it showed last.
  ASSERT_TRUE(app->load_page("main", service.url() + "/dashboard/settings"));
  app->close_window("main");
  ASSERT_TRUE(app->pump_until_idle());
  EXPECT_FALSE(app->window("main"));
  app->fire_reopen();
  ASSERT_TRUE(app->window("main"));
  EXPECT_EQ(app->window("main")->url, service.url() + "/");
  // Closing it leaves the application running: the exit request without a code is prevented.
  app->close_window("main");
  EXPECT_FALSE(app->ended());
  EXPECT_TRUE(app->fire_exit_requested(std::nullopt));
  // A second launch carrying a link leaves the window to the deep-link listener, which builds it
  // again at the link's page (the scheme in any letter case); a later link navigates it.
  app->second_launch({"/usr/bin/orvanta", "ORVANTA://open?path=/dashboard/settings"}, "/");
  ASSERT_TRUE(app->pump_until_idle());
  ASSERT_TRUE(app->window("main"));
  EXPECT_EQ(app->window("main")->navigations, std::vector<std::string>{service.url() + "/dashboard/settings"});
  EXPECT_TRUE(app->window("main")->visible);
  EXPECT_TRUE(app->window("main")->focused);
  ASSERT_TRUE(app->windows().hide("main"));
  ASSERT_TRUE(app->pump_until_idle());
  app->second_launch({"/usr/bin/orvanta", "https://example.com", "orvanta://open"}, "/");
  ASSERT_TRUE(app->pump_until_idle());
  EXPECT_EQ(app->window("main")->url, service.url() + "/dashboard");
  EXPECT_TRUE(app->window("main")->visible);
  // Without a link it shows the main window, building it when it was closed.
  app->close_window("main");
  ASSERT_TRUE(app->pump_until_idle());
  app->second_launch({"/usr/bin/orvanta", "https://example.com"}, "/");
  ASSERT_TRUE(app->window("main"));
  ASSERT_TRUE(app->windows().hide("main"));
  ASSERT_TRUE(app->pump_until_idle());
  app->second_launch({"/usr/bin/orvanta"}, "/");
  EXPECT_TRUE(app->window("main")->visible);
  EXPECT_TRUE(app->window("main")->focused);
  // A restart is never held back.
  EXPECT_FALSE(app->fire_exit_requested(platform::kRestartCode));
  main.join();
  EXPECT_EQ(code, platform::kRestartCode);
}

TEST_F(Started, TheMainWindowStartsAtTheLaunchLinksPageAndLaterLinksNavigateIt) {
  app->set_launch_urls({"orvanta://open?path=/dashboard/settings"});
  start();
  EXPECT_EQ(app->window("main")->navigations.front(), service.url() + "/dashboard/settings");
  app->deliver_deep_links(R"(["orvanta://open?path=/dashboard/task-engine/tasks"])");
  ASSERT_TRUE(app->pump_until_idle());
  EXPECT_EQ(app->window("main")->url, service.url() + "/dashboard/task-engine/tasks");
}

TEST_F(Started, WhileQuittingAnExitWithoutACodeGoesThrough) {
  start();
  shell->quitting = true;
  EXPECT_FALSE(app->fire_exit_requested(std::nullopt));
  main.join();
  EXPECT_EQ(code, 0);
}

TEST(StartUp, TheContextThreadHasAnEightMebibyteStack) {
  std::size_t size = 0;
  ASSERT_TRUE(run_on_thread_with_stack(
      kContextThreadStack,
      [](void* arg) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, static_cast<std::size_t*>(arg));
        pthread_attr_destroy(&attr);
      },
      &size));
  EXPECT_GE(size, 8u * 1024 * 1024);
}

TEST(StartUp, SetupFailsWhenTheMainWindowCantBeBuilt) {
  orv::test::TempDir root;
  orv::test::FakeService service;
  HeadlessOptions options;
  options.root = root.path();
  HeadlessApp app(options);
  app.manage(std::make_shared<ContextState>(ContextState{generate_context(embedded_assets())}));
  // The deep links' step comes before the main window's, and needs its facility as run_app gives it.
  app.register_facility(Facility::DeepLinks);
  app.inject_failure("windows.create:main", "no display");
  app.register_facility(platform::Facility::Autostart);  // the tray asks it, before the window
  ::setenv("ORVANTA_URL", service.url().c_str(), 1);
  auto result = setup(app);
  ::unsetenv("ORVANTA_URL");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no display");
  // The relay had started before; it ends with the application.
  EXPECT_NE(app.state<Shell>()->relay(), nullptr);
  app.state<Shell>()->relay()->shutdown_relay();
}

TEST(StartUp, SetupFailsWithoutAConfigurationFolder) {
  HeadlessApp app;  // no root: its folders come from the identity, which it doesn't have yet
  app.inject_failure("paths.config_dir", "no configuration folder");
  auto result = setup(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no configuration folder");
  EXPECT_EQ(app.try_state<Shell>(), nullptr);
}

TEST(StartUp, SetupFailsWhenACapabilityNamesAnUnknownPermission) {
  orv::test::TempDir root;
  HeadlessOptions options;
  options.root = root.path();
  HeadlessApp app(options);
  // A context whose manifests lack the application's own permissions.
  Manifests manifests = compiled_manifests();
  manifests.erase(std::string(kAppManifestKey));
  app.manage(std::make_shared<ContextState>(ContextState{AppContext{
      {}, {}, {}, embedded_assets(), Authority(std::move(manifests))}}));
  ::setenv("ORVANTA_URL", "http://127.0.0.1:9/", 1);
  auto result = setup(app);
  ::unsetenv("ORVANTA_URL");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("allow-computer-status"), std::string::npos) << result.error();
  // Shell was registered before the failing step; the relay was never started.
  ASSERT_NE(app.try_state<Shell>(), nullptr);
  EXPECT_EQ(app.state<Shell>()->relay(), nullptr);
}

}  // namespace
}  // namespace orv::app
