/*
 * Tests HttpTransport against a local FakeService: each test queues scripted answers for a path,
 * sends RelayRequests through send_json or download, then checks what the service recorded
 * (method, path, query, headers, body, remote port) and what the transport returned. Together they
 * cover which headers each credential kind gets, how answer bodies are read as JSON, refusal of
 * control bytes in header values, cancellation, the time-out, the answer size limit, connection
 * reuse, and downloads bounded by size and status.
 */
#include "orv/computer/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fake_service.h"
#include "orv/temp.h"

namespace orv::computer {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::reply;
using test::ScriptedAnswer;

// Builds a request with a 5 s time-out, no cancel token and the body {"b":1,"a":"x"}, whose keys
// are out of order so that the body check can show they are sent sorted.
RelayRequest request(Endpoint endpoint, AuthKind kind, std::string value = "v") {
  return RelayRequest{{kind, std::move(value)}, 5s, Json{{"b", 1}, {"a", "x"}}, std::nullopt, endpoint};
}

TEST(HttpTransport, SendsEachCredentialKindWithItsHeaders) {
  FakeService svc;
  // The base URL carries its own path and query, yet each case expects only the endpoint's path
  // and an empty query: the transport keeps just the service's origin.
  HttpTransport t(svc.url() + "/some/base?q=1");
  struct Case {
    AuthKind kind;
    Endpoint endpoint;
    std::string path;
    // A nullopt header must be absent. The cookie kind sends its value only as the cookie header,
    // the other kinds as "Bearer <value>", and only the token-exchange cases carry the desktop
    // header.
    std::optional<std::string> authorization, cookie, desktop;
  } cases[] = {
      {AuthKind::Cookie, Endpoint::Token, "/api/computer/token", std::nullopt, "a=1; b=2", "1"},
      {AuthKind::Session, Endpoint::Token, "/api/computer/token", "Bearer a=1; b=2", std::nullopt, "1"},
      {AuthKind::Device, Endpoint::Poll, "/api/computer/poll", "Bearer a=1; b=2", std::nullopt, std::nullopt},
      {AuthKind::Cloud, Endpoint::CloudToken, "/api/computer/cloud-token", "Bearer a=1; b=2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    svc.clear_requests();
    auto r = t.send_json(request(c.endpoint, c.kind, "a=1; b=2"));
    ASSERT_TRUE(r.has_value()) << r.error();
    auto got = svc.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].query, "");
    EXPECT_EQ(got[0].header("authorization"), c.authorization);
    EXPECT_EQ(got[0].header("cookie"), c.cookie);
    EXPECT_EQ(got[0].header("x-orvanta-desktop"), c.desktop);
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    EXPECT_EQ(got[0].header("accept"), "*/*");
    EXPECT_EQ(got[0].header("expect"), std::nullopt);
    EXPECT_EQ(got[0].body, R"({"a":"x","b":1})");
  }
}

// A body that is not exactly one JSON text reads as null: HTML, empty, trailing text, a duplicate
// key, or an empty 204. White space around a single text still parses.
TEST(HttpTransport, ReadsBodiesThatAreNotOneJsonTextAsNull) {
  FakeService svc;
  HttpTransport t(svc.url());
  struct Case {
    int status;
    std::string body;
    bool is_null;
  } cases[] = {
      {500, "<html>oops</html>", true}, {200, "", true},          {200, R"({"a":1} trailing)", true},
      {200, R"({"a":1,"a":2})", true},  {200, " {\"a\":1}\n", false}, {204, "", true},
  };
  for (const auto& c : cases) {
    svc.queue("/api/computer/poll", reply(c.status, c.body));
    auto r = t.send_json(request(Endpoint::Poll, AuthKind::Device));
    // An unreadable body does not fail the exchange; the status comes back either way.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.is_null(), c.is_null) << c.body;
  }
}

TEST(HttpTransport, RefusesControlBytesInHeaderValuesBeforeSending) {
  FakeService svc;
  HttpTransport t(svc.url());
  // CR LF, NUL and DEL in a credential are each refused with a builder error before any byte is
  // sent. The count below is 1 because only the tab request reached the service.
  for (const std::string& bad : {std::string("tok\r\nx-evil: 1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto r = t.send_json(request(Endpoint::Poll, AuthKind::Device, bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("builder error"), std::string::npos);
  }
  EXPECT_TRUE(t.send_json(request(Endpoint::Poll, AuthKind::Device, "tab\tok")).has_value());
  EXPECT_EQ(svc.count("/api/computer/poll"), 1u);
}

TEST(HttpTransport, CancellationEndsAHeldRequestAtOnce) {
  FakeService svc;
  HttpTransport t(svc.url());
  // A token stopped before sending ends the call with "aborted", and no request arrives.
  std::stop_source already;
  already.request_stop();
  auto req = request(Endpoint::Poll, AuthKind::Device);
  req.cancel = already.get_token();
  auto r = t.send_json(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "aborted");
  EXPECT_EQ(svc.count("/api/computer/poll"), 0u);

  svc.queue("/api/computer/poll", reply(200, "{}", 20s));
  std::stop_source src;
  req.cancel = src.get_token();
  // Stopping only once the service has the poll tests a request already in flight, not one refused
  // up front.
  std::jthread canceller([&] {
    svc.wait_for("/api/computer/poll", 1);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  r = t.send_json(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "aborted");
  EXPECT_LT(took, 10s);  // well before the held answer's 20 s, busy machine or not
}

TEST(HttpTransport, TimeOutBoundsTheWholeExchange) {
  FakeService svc;
  HttpTransport t(svc.url());
  // The answer is held 5 s against a 200 ms time-out. The error text must not name the local
  // address.
  svc.queue("/api/computer/check", reply(200, "{}", 5s));
  auto req = request(Endpoint::Check, AuthKind::Device);
  req.timeout = 200ms;
  auto r = t.send_json(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("127.0.0.1"), std::string::npos) << "the URL stays out of error texts";
}

TEST(HttpTransport, AnswersAreReadUpToTheirLimit) {
  FakeService svc;
  HttpTransport t(svc.url());
  auto huge = [](std::uint64_t bytes) {
    auto answer = reply(200, std::string(64 * 1024, ' '));
    answer.repeat_to = bytes;
    return answer;
  };
  // Used answers: white space around a JSON text up to the limit reads; one byte more, or an
  // endless answer, fails the exchange long before its time-out.
  auto at_limit = huge(kMaxServiceAnswerBytes - 2);
  at_limit.body = "{}";
  at_limit.repeat_to.reset();
  at_limit.body.insert(0, kMaxServiceAnswerBytes - 2, ' ');
  svc.queue("/api/computer/poll", std::move(at_limit));
  // 16 MiB take seconds under a sanitizer on a loaded machine: the time-out is not what is
  // checked here, so each exchange gets a minute (the failures must still come long before it).
  auto fitting = request(Endpoint::Poll, AuthKind::Device);
  fitting.timeout = 60s;
  auto fits = t.send_json(fitting);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->body, Json::object());
  // One byte over the limit and an endless stream both fail with the same message naming the
  // limit.
  for (std::uint64_t size : {kMaxServiceAnswerBytes + 1, ScriptedAnswer::kEndless}) {
    svc.queue("/api/computer/poll", huge(size));
    auto req = request(Endpoint::Poll, AuthKind::Device);
    req.timeout = 60s;
    auto over = t.send_json(req);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "the answer is larger than 16777216 bytes");
  }
  // An answer whose body is unused stops being read at the limit and keeps its status.
  auto endless = huge(ScriptedAnswer::kEndless);
  endless.status = 201;
  svc.queue("/api/computer/result", std::move(endless));
  auto req = request(Endpoint::Result, AuthKind::Device);
  req.timeout = 60s;
  // With the body marked unused, reading stops at the limit and the exchange succeeds with its
  // status and a null body instead of failing.
  req.answer_unused = true;
  auto posted = t.send_json(req);
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(posted->status, 201);
  EXPECT_TRUE(posted->body.is_null());
}

TEST(HttpTransport, KeepsItsConnectionToTheServiceWhileRequestsRunSideBySide) {
  FakeService svc;
  HttpTransport t(svc.url());
  // A held poll doesn't delay a check sent meanwhile.
  svc.queue("/api/computer/poll", reply(200, "{}", 3s));
  // The poll is held for 3 s on another thread; the check must finish within 2.5 s, so it is not
  // queued behind the poll.
  std::jthread poll([&] { (void)t.send_json(request(Endpoint::Poll, AuthKind::Device)); });
  ASSERT_TRUE(svc.wait_for("/api/computer/poll", 1));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.send_json(request(Endpoint::Check, AuthKind::Device)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  poll.join();
  // Two exchanges one after the other go over one connection.
  svc.clear_requests();
  ASSERT_TRUE(t.send_json(request(Endpoint::Check, AuthKind::Device)).has_value());
  ASSERT_TRUE(t.send_json(request(Endpoint::Check, AuthKind::Device)).has_value());
  auto got = svc.requests("/api/computer/check");
  ASSERT_EQ(got.size(), 2u);
  // The same client port on both requests means the second exchange reused the first one's
  // connection.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
}

TEST(HttpTransport, DownloadHonoursItsLimitAndStatus) {
  FakeService svc;
  HttpTransport t(svc.url());
  auto dir = unique_temp_path("orv-dl-test-");
  ASSERT_TRUE(dir.has_value());
  // download writes to a raw descriptor opened here for writing, created or truncated with
  // owner-only permissions.
  auto open_file = [&](const char* name) { return ::open((*dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); };
  auto read_file = [&](const char* name) {
    std::ifstream in(*dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  svc.queue("/api/computer/file", reply(200, std::string(1000, 'x')));
  // A body of exactly the 1000-byte limit succeeds and returns the byte count. The GET carries
  // neither the relay's authorization nor its desktop header.
  auto ok = t.download(svc.url() + "/api/computer/file?t=1", open_file("exact"), 1000, {});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, 1000u);
  EXPECT_EQ(read_file("exact").size(), 1000u);
  auto got = svc.requests("/api/computer/file");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("authorization"), std::nullopt);
  EXPECT_EQ(got[0].header("x-orvanta-desktop"), std::nullopt);

  // 1001 bytes against a 1000-byte limit fails as "file too large".
  svc.queue("/api/computer/file", reply(200, std::string(1001, 'x')));
  auto big = t.download(svc.url() + "/api/computer/file", open_file("big"), 1000, {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "file too large");

  // A 403 fails as "file 403", and the file stays empty: none of the error body is written.
  svc.queue("/api/computer/file", reply(403, "denied"));
  auto denied = t.download(svc.url() + "/api/computer/file", open_file("denied"), 1000, {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "file 403");
  EXPECT_EQ(read_file("denied"), "");
  remove_tree_quietly(*dir);
}

}  // namespace
}  // namespace orv::computer
