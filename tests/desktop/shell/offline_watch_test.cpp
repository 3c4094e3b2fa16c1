#include "shell/offline_watch.h"

#include <gtest/gtest.h>

#include "flaky_service.h"
#include "orv/app/context.h"
#include "log_capture.h"
#include "shell/windows_book.h"
#include "windows_fixture.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;
using orv::test::eventually;
using orv::test::FlakyService;
using test::WindowsApp;

bool is_offline_page(const std::string& url) { return url.starts_with("orv-app://local/offline.html?retry="); }

TEST(OfflinePage, TheRetryValueCarriesTheWantedUrlIntact) {
  for (std::string wanted : {"https://app.orvanta.com/dashboard", "https://app.orvanta.com/a b?x=1&y=2=3#part",
                             "http://127.0.0.1:8080/dashboard/t%C3%A4sk?q=a+b"}) {
    std::string page = offline_page_url(wanted);
    auto parsed = Url::parse(page);
    ASSERT_TRUE(parsed) << page;
    EXPECT_TRUE(is_local_page_url(page)) << page;
    EXPECT_EQ(parsed->path(), "/offline.html");
    auto pairs = parsed->query_pairs();
    ASSERT_EQ(pairs.size(), 1u) << page;
    EXPECT_EQ(pairs[0], std::make_pair(std::string("retry"), wanted));
  }
  EXPECT_EQ(offline_page_url("https://a.example/x y&z"),
            "orv-app://local/offline.html?retry=https%3A%2F%2Fa.example%2Fx+y%26z");
  std::string query = "from=menu";
  append_retry_query(query, "https://a.example/");
  EXPECT_EQ(query, "from=menu&retry=https%3A%2F%2Fa.example%2F");
  EXPECT_EQ(form_urlencode("aZ09*-._ ~!\xC3\xA4"), "aZ09*-._+%7E%21%C3%A4");
}

TEST(OfflinePage, RetryPausesDoubleFromTwoSecondsToAMinute) {
  const std::vector<std::pair<unsigned, long>> rows = {{0, 2000},  {1, 4000},  {2, 8000},   {3, 16000},
                                                       {4, 32000}, {5, 60000}, {10, 60000}, {11, 60000},
                                                       {64, 60000}, {4294967295u, 60000}};
  for (auto [n, ms] : rows) EXPECT_EQ(retry_pause(n).count(), ms) << n;
}

TEST(Probe, AnyHttpAnswerIsReachableAndEverythingElseIsNot) {
  FlakyService service;
  HttpClient client;
  std::string url = service.url() + "/dashboard?tab=1";
  struct Row {
    std::string answer;
    bool reachable;
  };
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", true},
      // A redirect answers; it isn't followed.
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n", true},
      // A HEAD answer announces a body it never sends.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", true},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
      {"", false},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    service.answer(row.answer);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_url(client, url, {}), row.reachable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_TRUE(service.wait_for(++seen));
    EXPECT_EQ(service.requests().back(), "HEAD /dashboard?tab=1 HTTP/1.1");
  }
  EXPECT_EQ(service.requests().size(), rows.size());

  // Nothing listening.
  service.down();
  EXPECT_FALSE(probe_url(client, url, {}));
  // An answer that never comes: the time-out, or a stop, ends the probe.
  service.hang();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_url(client, url, {}, 300ms));
  // The HTTP library counts its time-out in whole milliseconds of its own clock, so it may end a
  // fraction of a millisecond before ours shows 300.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 295ms);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_url(client, url, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The application's loop on a thread of its own, the app URL on the flaky service.
struct OfflineWatchTest : ::testing::Test {
  FlakyService service;
  std::string app_url = service.url() + "/dashboard";
  WindowsApp w{app_url, true};
  platform::headless::HeadlessApp& app = *w.app;
  orv::test::FakeClock& clock = *w.clock;
  orv::test::LogCapture logs;

  std::string url_of(const std::string& label) { return app.window(label)->url; }
  // Waits for the n-th sleep of the watches and checks its length.
  void expect_pause(std::size_t n, std::chrono::milliseconds pause) {
    auto slept = clock.wait_for_sleep(n);
    ASSERT_TRUE(slept) << "no pause " << n;
    EXPECT_EQ(*slept, pause) << "pause " << n;
  }
};

TEST_F(OfflineWatchTest, AnUnreachableMainWindowShowsTheOfflinePageAndReturnsWhenTheServiceAnswers) {
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(service.wait_for(1));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(url_of("main"), app_url);

  // The service goes away; the main window, hidden, moves to another page of it.
  service.down();
  ASSERT_TRUE(app.windows().hide("main"));
  std::string page = app_url + "/tasks?id=7&view=a b";
  ASSERT_TRUE(app.load_page("main", page));
  // The page as the URL parser writes it ("a%20b") is what the window is meant to show.
  std::string wanted = Url::parse(page)->href();
  ASSERT_TRUE(eventually([&] { return is_offline_page(url_of("main")); }));
  EXPECT_EQ(url_of("main"), offline_page_url(wanted));
  // Showing the window is its own request, served after the page changes.
  EXPECT_TRUE(eventually([&] { return app.window("main")->visible; }));
  EXPECT_EQ(logs.lines("main:"),
            std::vector<std::string>{"main: " + service.url() + " is unreachable, showing the offline page"});

  // Retries after 2, 4, 8, 16, 32 s, then every 60 s, each time probing again.
  const std::vector<long> pauses = {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (std::size_t n = 0; n < pauses.size(); ++n) {
    expect_pause(n + 1, std::chrono::milliseconds(pauses[n]));
    clock.advance(std::chrono::milliseconds(pauses[n]));
  }
  expect_pause(pauses.size() + 1, 60s);
  EXPECT_TRUE(is_offline_page(url_of("main")));
  // Still one line for the whole watch.
  EXPECT_EQ(logs.lines("main:").size(), 1u);

  // Back: the next probe finds it, and the window returns to the page it was meant to show.
  service.answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  std::size_t before = service.requests().size();
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return url_of("main") == wanted; }));
  ASSERT_TRUE(w.settle());
  // That navigation was probed once more and found reachable: nothing more happens.
  EXPECT_EQ(service.requests().size(), before + 2);
  EXPECT_EQ(clock.sleeps().size(), pauses.size() + 1);
  EXPECT_EQ(url_of("main"), wanted);
}

TEST_F(OfflineWatchTest, QuickAskShowsTheOfflinePageHiddenAndRetriesToo) {
  service.down();
  std::string chat = app_url + "/task-engine/chat";
  ASSERT_TRUE(w.create_quick_ask(false));
  ASSERT_TRUE(eventually([&] { return is_offline_page(url_of("quick-ask")); }));
  EXPECT_FALSE(app.window("quick-ask")->visible);
  expect_pause(1, 2s);
  service.answer("HTTP/1.1 204 No Content\r\n\r\n");
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return url_of("quick-ask") == chat; }));
  EXPECT_FALSE(app.window("quick-ask")->visible);
  ASSERT_TRUE(w.settle());
}

TEST_F(OfflineWatchTest, AWindowThatMovedOnEndsTheEarlierWatch) {
  service.down();
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(eventually([&] { return is_offline_page(url_of("main")); }));
  expect_pause(1, 2s);

  // The person follows the offline page's retry link while the service is back: a new watch
  // starts with that navigation and finds it reachable.
  service.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto pairs = Url::parse(url_of("main"))->query_pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, app_url);
  ASSERT_TRUE(app.load_page("main", pairs[0].second));
  ASSERT_TRUE(service.wait_for(1));
  // The earlier watch wakes, sees that the window moved on and ends without probing.
  clock.advance(2s);
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(url_of("main"), app_url);
}

TEST_F(OfflineWatchTest, ALateFailureOfAnEarlierPageIsDropped) {
  // Long enough for the window to move on before the hanging probe gives up.
  windows_book(app)->probe_timeout = 2s;
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(service.wait_for(1));
  ASSERT_TRUE(w.settle());
  // The service stops answering while the window moves on; the next page answers.
  service.hang();
  ASSERT_TRUE(app.load_page("main", app_url + "/slow"));
  ASSERT_TRUE(service.wait_for(2));
  service.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(app.load_page("main", app_url + "/next"));
  ASSERT_TRUE(w.settle());
  // The first probe timed out after the window had moved on: no offline page, no retry.
  auto navigations = app.window("main")->navigations;
  for (const auto& url : navigations) EXPECT_FALSE(is_offline_page(url)) << url;
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(logs.lines("main:").empty());
}

TEST_F(OfflineWatchTest, AClosedWindowGetsNoOfflinePage) {
  service.hang();
  windows_book(app)->probe_timeout = 2s;
  ASSERT_TRUE(create_main_window(app, app_url));
  ASSERT_TRUE(service.wait_for(1));
  app.close_window("main");
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(app.window("main"));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(logs.lines("main:").empty());
}

}  // namespace
}  // namespace orv::app
