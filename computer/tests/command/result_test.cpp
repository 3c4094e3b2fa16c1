/*
 * Tests how a step's result becomes the JSON body sent to the service, and how that body is
 * posted. The ResultBody tests pin the exact text: keys come out in sorted order, absent optional
 * fields are left out, and image bytes are written as Base64. PostingFixture builds a RelayShared
 * whose HTTP transport points at a FakeService. Its fake clock advances itself, so back-off sleeps
 * are recorded rather than waited out. Each posting test queues scripted replies for the result
 * endpoint, calls post_result once, then checks the send count, the recorded sleeps and the log
 * lines.
 */
#include "command/result.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_host.h"
#include "fake_service.h"
#include "log_capture.h"
#include "relay/relay_state.h"

namespace orv::computer {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::reply;

// The result endpoint's path, used both to script replies and to count what was sent there.
constexpr auto kResult = "/api/computer/result";

struct PostingFixture : ::testing::Test {
  void SetUp() override {
    set_log_stdout(false);
    host->set_cookies("s=1");
    // Each sleep moves the fake clock on by itself, so a full retry run finishes at once;
    // ShutdownDuringAWaitMakesOneLastSend turns this off to step the clock by hand.
    clock->set_auto_advance(true);
    use_transport(std::make_shared<HttpTransport>(service.url()));
  }
  // Replaces the relay with a fresh RelayShared over the given transport;
  // UnreachableServiceIsRetriedAsAnError calls it again after SetUp to swap in a dead address.
  void use_transport(std::shared_ptr<RelayTransport> transport) {
    RelayOptions options;
    options.clock = clock;
    options.transport = std::move(transport);
    RelayConfig config;
    config.device_id = "d";
    relay = std::make_unique<RelayShared>(config, host, nullptr, options, Permissions{true, true});
  }
  void post(const ToolResult& r) { post_result(*relay, r); }
  // The result every posting test sends: text "ok" and no claim generation, so its body is the
  // first case of PostedFormsAreExact.
  ToolResult simple() {
    return ToolResult{std::nullopt, "cmd-0001", write_success(ResultSuccess{"ok", std::nullopt, std::nullopt})};
  }

  FakeService service;
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::unique_ptr<RelayShared> relay;
  test::LogCapture logs;
};

// One case per result form: success with text, success with image and structured data plus a claim
// generation, empty success, plain failure, failure with both flags set, and a step needing
// approval.
TEST(ResultBody, PostedFormsAreExact) {
  // Three zero bytes, posted as the Base64 "AAAA".
  ToolImage img{std::string(3, '\0'), "image/jpeg", std::nullopt, std::nullopt, {}};
  struct Case {
    ToolResult result;
    const char* json;
  } cases[] = {
      {{std::nullopt, "cmd-0001", write_success(ResultSuccess{"ok", std::nullopt, std::nullopt})},
       R"({"id":"cmd-0001","ok":true,"result":{"text":"ok"}})"},
      {{7, "cmd-0001", write_success(ResultSuccess{std::nullopt, img, Json{{"b", 1}, {"a", 2}}})},
       R"({"claimGeneration":7,"id":"cmd-0001","ok":true,"result":{"image":{"base64":"AAAA","mimeType":"image/jpeg"},"structured":{"a":2,"b":1}}})"},
      {{std::nullopt, "cmd-0001", write_success(ResultSuccess{})}, R"({"id":"cmd-0001","ok":true,"result":{}})"},
      {{std::nullopt, "cmd-0001", ResultFailure{"nope", false, false}}, R"({"error":"nope","id":"cmd-0001","ok":false})"},
      {{3, "cmd-0001", ResultFailure{"partway", true, true}},
       R"({"claimGeneration":3,"error":"partway","id":"cmd-0001","inputStopped":true,"ok":false,"uncertain":true})"},
      {{std::nullopt, "cmd-0001", ResultApproval{"needs ok", "ab", "why", Json{{"t", 1}}, Json::object()}},
       R"({"error":"needs ok","id":"cmd-0001","needsApproval":{"facts":{},"reason":"why","target":{"t":1},"targetHash":"ab"},"ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_body(c.result), c.json);
  // Width and height appear in the image object only once they are set; the earlier cases leave
  // them out.
  img.width = 3;
  img.height = 4;
  EXPECT_EQ(result_body({std::nullopt, "x", write_success(ResultSuccess{std::nullopt, img, std::nullopt})}),
            R"({"id":"x","ok":true,"result":{"image":{"base64":"AAAA","height":4,"mimeType":"image/jpeg","width":3}}})");
}

// The size is the length of the same body result_body writes:
// {"id":"abcdefgh","ok":true,"result":{"text":"ok"}} is 50 characters, and "a\nb" adds 2 because
// its line break is escaped as two characters.
TEST(ResultBody, SerializedSizeCountsTheMeasuredForm) {
  EXPECT_EQ(serialized_result_size("abcdefgh", write_success(ResultSuccess{"ok", std::nullopt, std::nullopt})), 50u);
  EXPECT_EQ(serialized_result_size("abcdefgh", write_success(ResultSuccess{"a\nb", std::nullopt, std::nullopt})), 52u);
}

// Milliseconds since the epoch. -1 gives the last millisecond of 1969, so negatives round down
// rather than toward zero. 951782400000 lands on a leap day, and 253402300799999 is the last
// millisecond of year 9999.
TEST(UtcTimestamp, Table) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_timestamp(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_utc_timestamp(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(format_utc_timestamp(951782401123), "2000-02-29T00:00:01.123Z");
  EXPECT_EQ(format_utc_timestamp(253402300799999), "9999-12-31T23:59:59.999Z");
}

TEST_F(PostingFixture, RetriesServerErrorsThenGivesUp) {
  // Four 500s bring four sends with waits of 1 s, 3 s and 6 s between them. Each failure logs a
  // retry line, and one lost line follows the last.
  for (int i = 0; i < 4; ++i) service.queue(kResult, reply(500, ""));
  post(simple());
  EXPECT_EQ(service.count(kResult), 4u);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 3000ms, 6000ms}));
  EXPECT_EQ(logs.lines("computer-result-lost").size(), 1u);
  EXPECT_EQ(logs.lines("computer-result-retry status=500").size(), 4u);
}

TEST_F(PostingFixture, AHugeAnswerToAPostedResultIsNotAReasonToSendItAgain) {
  // A 200 whose 64 KiB body repeats without end still counts as delivered: one send and no retry.
  auto endless = reply(200, std::string(64 * 1024, 'x'));
  endless.repeat_to = test::ScriptedAnswer::kEndless;
  service.queue(kResult, std::move(endless));
  post(simple());
  EXPECT_EQ(service.count(kResult), 1u);
  EXPECT_TRUE(logs.lines("computer-result-retry").empty());
}

TEST_F(PostingFixture, A503ThenSuccessSendsTwiceOneSecondApart) {
  // Only one 503 is queued, so the second send is the last one. The test also checks that the
  // first body is exactly simple()'s form and carries the device token.
  service.queue(kResult, reply(503, ""));
  post(simple());
  EXPECT_EQ(service.count(kResult), 2u);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
  auto sent = service.requests(kResult);
  EXPECT_EQ(sent[0].body, R"({"id":"cmd-0001","ok":true,"result":{"text":"ok"}})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + FakeService::device_token());
}

TEST_F(PostingFixture, A401ReTokensOnceWithoutWaiting) {
  // A 401 fetches a token again and resends at once, with no sleep. The second round shows this
  // happens only once per post: two 401s in a row give two sends and one refused line.
  service.queue(kResult, reply(401, ""));
  post(simple());
  EXPECT_EQ(service.count(kResult), 2u);
  EXPECT_EQ(service.count("/api/computer/token"), 2u);
  EXPECT_TRUE(clock->sleeps().empty());

  service.clear_requests();
  service.queue(kResult, reply(401, ""));
  service.queue(kResult, reply(401, ""));
  post(simple());
  EXPECT_EQ(service.count(kResult), 2u);
  EXPECT_EQ(logs.lines("computer-result-refused status=401").size(), 1u);
}

TEST_F(PostingFixture, RedirectsAndClientErrorsAreNotRetried) {
  // A redirect or a client error is final: one send, no wait, and one refused line each.
  for (int status : {302, 404}) {
    service.clear_requests();
    service.queue(kResult, reply(status, ""));
    post(simple());
    EXPECT_EQ(service.count(kResult), 1u) << status;
  }
  EXPECT_EQ(logs.lines("computer-result-refused status=302").size(), 1u);
  EXPECT_EQ(logs.lines("computer-result-refused status=404").size(), 1u);
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(PostingFixture, ShutdownDuringAWaitMakesOneLastSend) {
  // Stepping the clock by hand: the first wait is released after 1000 ms, and the stop comes
  // during the 3000 ms wait. That stop triggers a third and last send instead of waiting, and the
  // result is then logged as lost.
  clock->set_auto_advance(false);
  for (int i = 0; i < 4; ++i) service.queue(kResult, reply(500, ""));
  std::jthread poster([&] { post(simple()); });
  ASSERT_TRUE(clock->wait_for_sleep(1));
  clock->advance(1000ms);
  ASSERT_EQ(clock->wait_for_sleep(2), 3000ms);
  relay->shutdown.request_stop();
  poster.join();
  EXPECT_EQ(service.count(kResult), 3u);
  EXPECT_EQ(logs.lines("computer-result-lost").size(), 1u);
}

TEST_F(PostingFixture, UnreachableServiceIsRetriedAsAnError) {
  // Port 1 on loopback refuses connections; the transport error is retried like a server error,
  // four times, and the result is then lost.
  use_transport(std::make_shared<HttpTransport>("http://127.0.0.1:1"));
  post(simple());
  EXPECT_EQ(logs.lines("computer-result-retry error=").size(), 4u);
  EXPECT_EQ(logs.lines("computer-result-lost").size(), 1u);
}

}  // namespace
}  // namespace orv::computer
