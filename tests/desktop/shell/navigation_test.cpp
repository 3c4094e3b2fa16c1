#include "shell/navigation.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "log_capture.h"
#include "shell/windows_book.h"
#include "windows_fixture.h"

namespace orv::app {
namespace {

using test::WindowsApp;
using Load = platform::headless::PageLoadOptions;

const char* class_name(UrlClass c) {
  static constexpr const char* kNames[] = {"AppOrigin", "InApp", "External", "Contact", "Other"};
  return kNames[static_cast<int>(c)];
}

TEST(NavigationPolicy, ClassifyUrl) {
  AppOrigin app = AppOrigin::of(*Url::parse("https://app.orvanta.com/dashboard"));
  struct Row {
    std::string url;
    std::string opener;
    UrlClass expected;
  };
  const std::vector<Row> rows = {
      {"https://app.orvanta.com/dashboard/settings", "", UrlClass::AppOrigin},
      {"https://APP.orvanta.com:443/x?y#z", "", UrlClass::AppOrigin},
      {"http://app.orvanta.com/dashboard", "", UrlClass::External},
      {"https://app.orvanta.com:8443/", "", UrlClass::InApp},  // another origin with the same base
      {"https://docs.orvanta.com/", "", UrlClass::InApp},
      {"https://orvanta.com/", "", UrlClass::InApp},
      {"https://evilorvanta.com/", "", UrlClass::External},
      {"https://stripe.com/", "", UrlClass::InApp},
      {"https://checkout.stripe.com/c/pay", "", UrlClass::InApp},
      {"https://notstripe.com/", "", UrlClass::External},
      {"https://stripe.com.evil.example/", "", UrlClass::External},
      {"https://bank.example/3ds", "https://checkout.stripe.com/c/pay", UrlClass::InApp},
      {"https://bank.example/3ds", "http://checkout.stripe.com/c/pay", UrlClass::External},
      {"http://bank.example/3ds", "https://checkout.stripe.com/c/pay", UrlClass::External},
      {"https://x.clerk.accounts.dev/sign-in", "", UrlClass::InApp},
      {"https://accounts.dev/", "", UrlClass::External},
      {"https://accounts.clerk.com/sign-in", "", UrlClass::InApp},
      {"https://github.com/login/oauth", "", UrlClass::InApp},
      {"https://gist.github.com/", "", UrlClass::External},
      {"https://appleid.apple.com/auth/authorize", "", UrlClass::InApp},
      {"https://accounts.google.com/o/oauth2/auth", "", UrlClass::InApp},
      {"https://login.microsoftonline.com/common", "", UrlClass::InApp},
      {"http://accounts.google.com/o/oauth2/auth", "", UrlClass::External},
      {"https://example.com/page", "", UrlClass::External},
      {"mailto:someone@example.com", "", UrlClass::Contact},
      {"MAILTO:someone@example.com", "", UrlClass::Contact},
      {"tel:+15551234", "", UrlClass::Contact},
      {"sms:+15551234", "", UrlClass::Contact},
      {"data:text/html,hello", "", UrlClass::Other},
      {"blob:https://app.orvanta.com/5f1c", "", UrlClass::Other},
      {"about:blank", "", UrlClass::Other},
      {"file:///etc/passwd", "", UrlClass::Other},
      {"file://localhost/etc/passwd", "", UrlClass::Other},
      {"javascript:alert(1)", "", UrlClass::Other},
      {"orv-app://local/offline.html", "", UrlClass::Other},
      {"orvanta://open?path=/dashboard", "", UrlClass::Other},
      {"ws://app.orvanta.com/socket", "", UrlClass::Other},
      {"ftp://example.com/file", "", UrlClass::Other},
  };
  for (const auto& row : rows) {
    auto url = Url::parse(row.url);
    ASSERT_TRUE(url) << row.url;
    auto opener = Url::parse(row.opener);
    EXPECT_EQ(class_name(classify_url(*url, app, opener ? &*opener : nullptr)), class_name(row.expected))
        << row.url << " opened by " << row.opener;
  }
  EXPECT_EQ(classify_url("not a url", app), UrlClass::Other);
  EXPECT_EQ(classify_url("", app), UrlClass::Other);

  // An opaque app origin equals nothing, itself included.
  AppOrigin opaque = AppOrigin::of(*Url::parse("data:text/html,app"));
  EXPECT_EQ(opaque.serialized, "null");
  EXPECT_EQ(classify_url("data:text/html,app", opaque), UrlClass::Other);
  EXPECT_EQ(classify_url("https://docs.orvanta.com/", opaque), UrlClass::External);
}

TEST(NavigationPolicy, IsAuthHost) {
  struct Row {
    std::string host;
    std::optional<std::string> app_host;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"docs.orvanta.com", "app.orvanta.com", true},
      {"orvanta.com", "app.orvanta.com", true},
      {"a.b.orvanta.com", "orvanta.com", true},
      {"evilorvanta.com", "app.orvanta.com", false},
      {"orvanta.com.evil.example", "app.orvanta.com", false},
      {"localhost", "localhost", false},  // no base without a dot
      {"example.com", "", false},
      {"x.clerk.accounts.dev", std::nullopt, true},
      {"x.accounts.dev", std::nullopt, true},
      {"accounts.dev", std::nullopt, false},
      {"xaccounts.dev", std::nullopt, false},
      {"accounts.clerk.com", std::nullopt, true},
      {"clerk.com", std::nullopt, false},
      {"github.com", std::nullopt, true},
      {"api.github.com", std::nullopt, false},
      {"appleid.apple.com", std::nullopt, true},
      {"accounts.google.com", std::nullopt, true},
      {"login.microsoftonline.com", std::nullopt, true},
      {"login.live.com", std::nullopt, false},
  };
  for (const auto& row : rows) {
    std::optional<std::string_view> app_host;
    if (row.app_host) app_host = *row.app_host;
    EXPECT_EQ(is_auth_host(row.host, app_host), row.expected) << row.host << " / " << row.app_host.value_or("none");
  }
}

// The app URL is the fake service's, so the offline probes of these tests find it reachable.
struct PolicyTest : ::testing::Test {
  orv::test::FakeService service;
  std::string app_url = service.url() + "/dashboard";
  std::string chat_url = app_url + "/task-engine/chat";
  orv::test::LogCapture logs;

  // Main, child-1 and quick ask at their first pages.
  std::unique_ptr<WindowsApp> open_windows() {
    auto w = std::make_unique<WindowsApp>(app_url);
    EXPECT_TRUE(create_main_window(*w->app, app_url));
    create_child_window(*w->app, app_url, false);
    EXPECT_TRUE(w->create_quick_ask());
    EXPECT_TRUE(w->settle());
    return w;
  }
};

TEST_F(PolicyTest, NavigationsInEachKindOfWindow) {
  enum Outcome {
    Loads,    // shown in the window
    Blocked,  // stays where it was
    System,   // stays where it was; handed to the system
    Browser,  // starts loading, goes to the browser, the window returns to its page
    ToMain,   // quick ask only: shown in the main window, quick ask hidden
  };
  struct Row {
    std::string url;
    Outcome main_and_child;
    Outcome quick_ask;
    bool gesture = true;  // a person's click started it
  };
  const std::vector<Row> rows = {
      {app_url + "/settings", Loads, ToMain},
      {chat_url + "/8f2e", Loads, Loads},
      {"https://checkout.stripe.com/c/pay", Loads, Loads},
      {"https://accounts.google.com/signin", Loads, Loads},
      {"https://example.com/page", Browser, Browser},
      {"http://accounts.google.com/signin", Browser, Browser},
      {"mailto:someone@example.com", System, System},
      {"tel:+15551234", System, System},
      {"sms:+15551234", System, System},
      // The web engine doesn't say which frame asked: without a person's click no page, the
      // window's own included, hands a contact link over.
      {"mailto:someone@example.com", Blocked, Blocked, false},
      {"tel:+15551234", Blocked, Blocked, false},
      {app_url + "/settings", Loads, ToMain, false},
      {"https://example.com/page", Browser, Browser, false},
      {"data:text/html,hello", Loads, Loads},
      {"about:blank", Loads, Loads},
      {"blob:" + service.url() + "/5f1c", Loads, Loads},
      {"orv-app://local/offline.html?retry=x", Loads, Loads},
      {"file:///etc/passwd", Blocked, Blocked},
      {"file://localhost/etc/passwd", Blocked, Blocked},
      {"FILE:///etc/passwd", Blocked, Blocked},
      {"file:/etc/passwd", Blocked, Blocked},
      {"file://local/offline.html", Blocked, Blocked},
      {"file:\\\\local\\offline.html", Blocked, Blocked},
      {"orv-app://other/offline.html", Blocked, Blocked},
      {"orv-app://LOCAL/offline.html", Blocked, Blocked},
      {"javascript:alert(1)", Blocked, Blocked},
      {"orvanta://open?path=/dashboard", Blocked, Blocked},
      {"ftp://example.com/file", Blocked, Blocked},
      {"chrome://settings", Blocked, Blocked},
      {"not a url", Blocked, Blocked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto w = open_windows();
    auto& app = *w->app;
    for (const std::string label : {"main", "child-1", "quick-ask"}) {
      SCOPED_TRACE(label);
      Outcome outcome = label == "quick-ask" ? row.quick_ask : row.main_and_child;
      std::string before = app.window(label)->url;
      std::size_t opened_before = app.opened_urls().size();
      Load load;
      load.user_gesture = row.gesture;
      bool loaded = app.load_page(label, row.url, load);
      ASSERT_TRUE(w->settle());
      auto opened = app.opened_urls();
      std::vector<std::string> newly(opened.begin() + static_cast<std::ptrdiff_t>(opened_before), opened.end());
      EXPECT_EQ(loaded, outcome == Loads);
      switch (outcome) {
        case Loads:
          EXPECT_EQ(app.window(label)->url, row.url);
          EXPECT_TRUE(newly.empty());
          break;
        case Blocked:
          EXPECT_EQ(app.window(label)->url, before);
          EXPECT_TRUE(newly.empty());
          break;
        case System:
          EXPECT_EQ(app.window(label)->url, before);
          EXPECT_EQ(newly, std::vector<std::string>{row.url});
          break;
        case Browser: {
          // Never shown in the window, which goes back to its page.
          auto navigations = app.window(label)->navigations;
          EXPECT_EQ(std::ranges::count(navigations, row.url), 0);
          EXPECT_EQ(navigations.back(), before);
          EXPECT_EQ(newly, std::vector<std::string>{row.url});
          break;
        }
        case ToMain:
          EXPECT_EQ(app.window(label)->url, before);
          EXPECT_FALSE(app.window(label)->visible);
          EXPECT_EQ(app.window("main")->url, row.url);
          EXPECT_TRUE(newly.empty());
          break;
      }
    }
  }
  // The policy logs nothing of its own for these.
  EXPECT_TRUE(logs.lines("open external").empty());
}

TEST_F(PolicyTest, NewWindowRequests) {
  enum Outcome { Popup, NarrowChild, WideChild, MainWindow, System, Nothing };
  struct Row {
    std::string url;
    std::string from;
    Outcome outcome;
  };
  const std::vector<Row> rows = {
      {app_url + "/tasks/7", "main", WideChild},
      {app_url + "/tasks/7", "child-1", MainWindow},
      {app_url + "/tasks/7", "quick-ask", MainWindow},
      {service.url() + "/api/export/7", "main", NarrowChild},
      {service.url() + "/api/export/7", "child-1", NarrowChild},
      {service.url() + "/api/export/7", "quick-ask", NarrowChild},
      {"https://checkout.stripe.com/c/pay", "child-1", MainWindow},
      {"https://accounts.google.com/o/oauth2/auth", "quick-ask", Popup},
      {"https://login.live.com/oauth20_authorize.srf", "main", Popup},
      {"http://accounts.google.com/o/oauth2/auth", "main", System},
      {"https://example.com/docs", "quick-ask", System},
      {"mailto:someone@example.com", "main", System},
      {"javascript:alert(1)", "main", Nothing},
      {"file:///etc/passwd", "child-1", Nothing},
      {"not a url", "main", Nothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " from " + row.from);
    auto w = open_windows();
    auto& app = *w->app;
    std::string main_before = app.window("main")->url;
    platform::NewWindowFeatures features;
    features.position = platform::LogicalPosition{40, 50};
    features.size = platform::LogicalSize{900, 900};
    auto answer = app.request_new_window(row.from, row.url, features);
    ASSERT_TRUE(w->settle());
    EXPECT_EQ(answer.has_value(), row.outcome == Popup);
    auto labels = app.windows().labels();
    auto opened = app.opened_urls();
    switch (row.outcome) {
      case Popup: {
        EXPECT_EQ(answer, "popup-2");
        auto popup = app.window("popup-2");
        ASSERT_TRUE(popup);
        EXPECT_EQ(popup->url, row.url);
        EXPECT_EQ(popup->navigations.front(), "about:blank");
        EXPECT_EQ(popup->plan.title, "Orvanta");
        EXPECT_EQ(popup->plan.inner_size, (platform::LogicalSize{520, 720}));
        EXPECT_EQ(popup->plan.position, (platform::LogicalPosition{40, 50}));
        EXPECT_EQ(popup->plan.background, (platform::Rgba{17, 17, 17, 255}));
        EXPECT_EQ(popup->plan.webview.background, (platform::Rgba{17, 17, 17, 255}));
        EXPECT_EQ(popup->plan.parent, row.from);
        EXPECT_EQ(popup->plan.webview.shared_with, row.from);
        EXPECT_FALSE(popup->plan.persist_state);
        // No bridge and no handlers of its own.
        EXPECT_TRUE(popup->plan.webview.init_scripts.empty());
        EXPECT_FALSE(popup->plan.webview.on_navigation || popup->plan.webview.on_new_window ||
                     popup->plan.webview.on_download || popup->plan.webview.on_page_load);
        break;
      }
      case NarrowChild:
      case WideChild: {
        auto child = app.window("child-2");
        ASSERT_TRUE(child);
        EXPECT_EQ(child->url, row.url);
        EXPECT_EQ(child->plan.inner_size->width, row.outcome == NarrowChild ? 1000 : 1100);
        EXPECT_EQ(app.window("main")->url, main_before);
        break;
      }
      case MainWindow:
        EXPECT_EQ(app.window("main")->url, row.url);
        EXPECT_FALSE(app.window("child-2"));
        break;
      case System:
        EXPECT_EQ(opened, std::vector<std::string>{row.url});
        break;
      case Nothing:
        EXPECT_EQ(labels, (std::vector<std::string>{"child-1", "main", "quick-ask"}));
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(app.window("main")->url, main_before);
        break;
    }
    if (row.outcome != System) {
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST_F(PolicyTest, APageOfAPopupSignInHostGetsAPopupForAnyHttpsPage) {
  auto w = open_windows();
  auto& app = *w->app;
  ASSERT_TRUE(app.load_page("main", "https://accounts.google.com/signin"));
  EXPECT_EQ(app.request_new_window("main", "https://sso.example/callback"), "popup-2");
  EXPECT_EQ(app.window("popup-2")->plan.inner_size, (platform::LogicalSize{520, 720}));
  // Not for plain http.
  EXPECT_EQ(app.request_new_window("main", "http://sso.example/callback"), std::nullopt);
  ASSERT_TRUE(w->settle());
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"http://sso.example/callback"});

  // A popup that can't be built is refused and logged.
  app.inject_failure("windows.create", "no display");
  EXPECT_EQ(app.request_new_window("main", "https://accounts.google.com/o/oauth2/auth"), std::nullopt);
  EXPECT_EQ(logs.lines("oauth popup"), std::vector<std::string>{"oauth popup: no display"});
}

TEST_F(PolicyTest, FinishingSignInElsewhereHidesAndBlanksQuickAsk) {
  struct Row {
    std::string path;
    bool ends_quick_ask;
  };
  for (const auto& row : {Row{"/sign-in", true}, Row{"/sign-up/verify", true}, Row{"/sign-in-help", false},
                          Row{"/dashboard/sign-in", false}}) {
    SCOPED_TRACE(row.path);
    auto w = open_windows();
    auto& app = *w->app;
    ASSERT_TRUE(app.load_page("child-1", service.url() + row.path));
    ASSERT_TRUE(w->settle());
    EXPECT_EQ(app.window("quick-ask")->visible, !row.ends_quick_ask);
    EXPECT_EQ(app.window("quick-ask")->url, row.ends_quick_ask ? "about:blank" : chat_url);
  }

  auto w = open_windows();
  auto& app = *w->app;
  // Finished inside quick ask itself: nothing happens to it.
  auto hook = app.window("quick-ask")->plan.webview.on_page_load;
  w->on_main([&] { hook(platform::PageLoad::Finished, service.url() + "/sign-in"); });
  EXPECT_TRUE(app.window("quick-ask")->visible);
  EXPECT_EQ(app.window("quick-ask")->url, chat_url);
  // When its visibility can't be read, quick ask is blanked without being hidden.
  app.inject_failure("windows.is_visible:quick-ask", "unknown");
  ASSERT_TRUE(app.load_page("main", service.url() + "/sign-in"));
  EXPECT_TRUE(app.window("quick-ask")->visible);
  EXPECT_EQ(app.window("quick-ask")->url, "about:blank");
  ASSERT_TRUE(w->settle());
}

// A frame inside a window's page navigates in its frame: the window keeps its page, the page it is
// meant to show and its offline watch, quick ask stays, the main window doesn't move. What the
// window refuses is refused in a frame too, silently; a contact link goes to the system only when a
// person's click started it.
TEST_F(PolicyTest, AFrameNavigatesInItsFrameOnly) {
  enum Outcome { Shows, Refused, System };
  struct Row {
    std::string url;
    bool gesture;
    Outcome outcome;
  };
  const std::vector<Row> rows = {
      {app_url + "/settings", false, Shows},
      {service.url() + "/slow-frame", false, Shows},
      {chat_url + "/8f2e", false, Shows},
      {"https://example.com/widget", false, Shows},
      {"https://checkout.stripe.com/c/pay", false, Shows},
      {"about:blank", false, Shows},
      {"data:text/html,hello", false, Shows},
      {"blob:" + service.url() + "/5f1c", false, Shows},
      {"mailto:someone@example.com", false, Refused},
      {"tel:+15551234", false, Refused},
      {"mailto:someone@example.com", true, System},
      {"sms:+15551234", true, System},
      {"file:///etc/passwd", true, Refused},
      {"orvanta://open?path=/dashboard", true, Refused},
      {"javascript:alert(1)", false, Refused},
  };
  for (const std::string label : {"main", "child-1", "quick-ask"}) {
    SCOPED_TRACE(label);
    auto w = open_windows();
    auto& app = *w->app;
    auto book = windows_book(app);
    WatchPtr watch = book->watches.find(label);
    ASSERT_TRUE(watch);
    std::string page = app.window(label)->url;
    std::string wanted = watch->wanted();
    std::uint64_t generation = watch->generation.load();
    std::string main_page = app.window("main")->url;
    std::size_t main_loads = app.window("main")->navigations.size();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.url);
      std::size_t opened_before = app.opened_urls().size();
      EXPECT_EQ(app.load_frame(label, row.url, row.gesture), row.outcome == Shows);
      ASSERT_TRUE(w->settle());
      auto opened = app.opened_urls();
      std::vector<std::string> newly(opened.begin() + static_cast<std::ptrdiff_t>(opened_before), opened.end());
      EXPECT_EQ(newly, row.outcome == System ? std::vector<std::string>{row.url} : std::vector<std::string>{});
      EXPECT_EQ(app.window(label)->url, page);
      EXPECT_EQ(watch->wanted(), wanted);
      EXPECT_EQ(watch->generation.load(), generation);
      EXPECT_EQ(app.window("main")->url, main_page);
      EXPECT_EQ(app.window("main")->navigations.size(), main_loads);
      EXPECT_TRUE(app.window("quick-ask")->visible);
    }
  }
}

// An app page that answers with a redirect to another site: the site goes to the browser once and
// the window shows the page it showed before, also when that page itself now leads away (its
// return hands nothing over again), and stays where it is when it had shown nothing yet.
TEST_F(PolicyTest, ARedirectToAnotherSiteIsHandedOverOnce) {
  const std::string away = service.url() + "/away";
  const std::string elsewhere = "https://example.com/landing";
  {
    SCOPED_TRACE("from a page the window showed");
    auto w = open_windows();
    auto& app = *w->app;
    app.set_answer(away, Load().redirected_to({elsewhere, "https://example.org/second-hop"}));
    std::size_t loads = app.window("main")->navigations.size();
    EXPECT_FALSE(app.load_page("main", away));
    ASSERT_TRUE(w->settle());
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{elsewhere});
    EXPECT_EQ(app.window("main")->url, app_url);
    EXPECT_EQ(app.window("main")->navigations.size(), loads + 1);  // back to its page, once
    // Its return is a navigation like any other: it is meant to show that page again.
    EXPECT_EQ(windows_book(app)->watches.find("main")->wanted(), app_url);
  }
  {
    SCOPED_TRACE("the page it goes back to leads away too");
    auto w = open_windows();
    auto& app = *w->app;
    app.set_answer(away, Load().redirected_to({elsewhere}));
    std::string page = app_url + "/settings";
    ASSERT_TRUE(app.load_page("main", page));
    app.set_answer(page, Load().redirected_to({"https://example.org/expired"}));
    EXPECT_FALSE(app.load_page("main", away));
    ASSERT_TRUE(w->settle());
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{elsewhere});
    EXPECT_EQ(app.window("main")->url, page);
    // A new navigation of the person's hands its own page over again.
    EXPECT_FALSE(app.load_page("main", away));
    ASSERT_TRUE(w->settle());
    EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{elsewhere, elsewhere}));
  }
  {
    SCOPED_TRACE("the first page of a window leads away");
    WindowsApp w(app_url);
    auto& app = *w.app;
    app.set_answer(app_url, Load().redirected_to({elsewhere}));
    ASSERT_TRUE(create_main_window(app, app_url));
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{elsewhere});
    EXPECT_EQ(app.window("main")->navigations, std::vector<std::string>{});
    EXPECT_EQ(app.window("main")->url, "about:blank");
  }
}

// A navigation that turned into a download is never the page the window goes back to: the next
// link to another site leaves the window on the page it showed, and the file isn't fetched again.
TEST_F(PolicyTest, ADownloadIsNotAPageToGoBackTo) {
  auto w = open_windows();
  auto& app = *w->app;
  const std::string invoice = service.url() + "/api/invoices/7.pdf";
  EXPECT_FALSE(app.load_page("main", invoice, Load().by_person().answered_by(Load::Answer::Download)));
  ASSERT_TRUE(w->settle());
  EXPECT_EQ(app.window("main")->url, app_url);
  EXPECT_FALSE(app.load_page("main", "https://example.com/help", Load().by_person()));
  ASSERT_TRUE(w->settle());
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/help"});
  EXPECT_EQ(app.window("main")->url, app_url);
  auto requests = app.window("main")->requests;
  EXPECT_EQ(std::ranges::count(requests, "navigate " + invoice), 0);
  EXPECT_EQ(requests.back(), "navigate " + app_url);
}

TEST_F(PolicyTest, OpenExternalHandsOnlyWebAndContactLinksToTheSystemAndLogsFailures) {
  auto w = open_windows();
  auto& app = *w->app;
  open_external(app, "file:///etc/passwd");
  open_external(app, "javascript:alert(1)");
  app.inject_failure("opener.open_url", "no application for this link");
  EXPECT_FALSE(app.load_page("main", "mailto:someone@example.com", Load().by_person()));
  ASSERT_TRUE(w->settle());
  EXPECT_TRUE(app.opened_urls().empty());
  EXPECT_EQ(logs.lines("open external"),
            (std::vector<std::string>{"open external: only web and contact links are handed to the system",
                                      "open external: only web and contact links are handed to the system",
                                      "open external: no application for this link"}));
  for (const auto& r : logs.records())
    if (r.text.starts_with("open external")) {
      EXPECT_EQ(r.level, LogLevel::Warn);
      EXPECT_EQ(r.target, "orvanta_desktop_lib::windows");
    }
}

}  // namespace
}  // namespace orv::app
