// The HTTP client against the fake service over HTTPS: trust and names as configured, body
// limits, https-only requests, redirects to https, and downloads into a file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "orv/http.h"
#include "temp_dir.h"
#include "test_tls.h"

namespace orv {
namespace {

using test::FakeService;
using test::reply;

// Each test gets a temporary folder, a test authority with a certificate for service.test and
// files.test written into it, a fake HTTPS service using that certificate, and a client that
// trusts the authority but maps no names. Members are built in declaration order, which the
// initializer list depends on: tls needs dir's path and service needs tls.
struct HttpsClient : ::testing::Test {
  HttpsClient()
      : tls(test::make_test_tls(dir.path(), {"service.test", "files.test"})),
        service(tls),
        client(HttpClientOptions{.ca_file = tls.ca_file, .connect_to = {}}) {}

  HttpClientOptions options(std::vector<std::string> names) const {
    HttpClientOptions o;
    o.ca_file = tls.ca_file;
    for (const auto& n : names) o.connect_to.push_back(n + ":443:127.0.0.1:" + std::to_string(service.port()));
    return o;
  }
  // The 20-second timeout keeps a test that stalls from hanging the run.
  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.timeout = std::chrono::seconds(20);
    return r;
  }

  test::TempDir dir;
  test::TestTls tls;
  FakeService service;
  HttpClient client;
};

TEST_F(HttpsClient, TrustsOnlyTheGivenAuthorityForTheNameInTheUrl) {
  service.set_default("/hello", reply(200, "hi"));
  HttpClient trusting(options({"service.test", "elsewhere.test"}));
  // This succeeds because the certificate names service.test and the client trusts the authority
  // that signed it.
  auto ok = trusting.send(get("https://service.test/hello"), {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");

  // The certificate names neither this host nor 127.0.0.1, and the system's store doesn't
  // know the authority: both are refused before any request is sent.
  EXPECT_FALSE(trusting.send(get("https://elsewhere.test/hello"), {}));
  EXPECT_FALSE(client.send(get(service.url() + "/hello"), {}));
  HttpClient system_store(HttpClientOptions{.ca_file = std::nullopt, .connect_to = options({"service.test"}).connect_to});
  EXPECT_FALSE(system_store.send(get("https://service.test/hello"), {}));
  // Only the first request reached the handler; each refused connection failed before sending
  // anything.
  EXPECT_EQ(service.count("/hello"), 1u);
}

TEST_F(HttpsClient, ABodyOverItsLimitEndsTheTransfer) {
  HttpClient c(options({"service.test"}));
  service.set_default("/big", reply(200, std::string(1000, 'x')));
  auto request = get("https://service.test/big");
  // A limit equal to the body's size is accepted; the limit is inclusive.
  request.max_body_bytes = 1000;
  auto exact = c.send(request, {});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 1000u);
  request.max_body_bytes = 999;
  // One byte under the body size fails, and the message names the limit that was exceeded.
  auto over = c.send(request, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer is larger than 999 bytes");
  // A body the caller doesn't use: not kept, and its announced length over the limit leaves the
  // status standing.
  request.body_unused = true;
  // The same 999-byte limit now gives success, with the status kept and an empty body.
  auto unused = c.send(request, {});
  ASSERT_TRUE(unused) << unused.error();
  EXPECT_EQ(unused->status, 200);
  EXPECT_EQ(unused->body, "");
}

TEST_F(HttpsClient, HttpsOnlyRefusesOtherSchemesBeforeSending) {
  // This second service has a plain http URL, so the request's scheme is not https.
  FakeService plain;
  auto request = get(plain.url() + "/x");
  request.https_only = true;
  auto refused = client.send(request, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "only https is allowed");
  // The plain service counted no request, so the refusal happened before any connection was made.
  EXPECT_EQ(plain.count(""), 0u);
}

TEST_F(HttpsClient, RedirectsAreFollowedOnlyWhenAskedOnlyToHttpsAndOnlyAsOftenAsAllowed) {
  HttpClient c(options({"service.test", "files.test"}));
  FakeService plain;
  // /hop/<n> redirects n more times, across both names, and ends at files.test/end.
  for (int n = 1; n <= 6; ++n) {
    auto answer = reply(302, "");
    // Odd hops point at files.test and even hops at service.test. For example, /hop/3 goes to
    // files.test/hop/2, then service.test/hop/1, then files.test/end.
    std::string host = n % 2 ? "files.test" : "service.test";
    answer.headers["Location"] = n == 1 ? "https://files.test/end" : "https://" + host + "/hop/" + std::to_string(n - 1);
    service.set_default("/hop/" + std::to_string(n), answer);
  }
  service.set_default("/end", reply(200, "arrived"));
  auto to_plain = reply(301, "");
  to_plain.headers["Location"] = plain.url() + "/end";
  service.set_default("/to-http", to_plain);

  struct Row {
    std::string path;
    int allowed;
    std::optional<long> status;  // nullopt: the transfer fails
    std::string body;
  };
  // With no redirects allowed, the 3xx answer itself is returned. /hop/5 uses exactly the five
  // allowed and arrives, /hop/6 needs one too many and fails. A redirect to http fails even when
  // redirects are allowed.
  std::vector<Row> rows = {
      {"/hop/1", 0, 302, ""},         {"/hop/1", 5, 200, "arrived"}, {"/hop/5", 5, 200, "arrived"},
      {"/hop/6", 5, std::nullopt, ""}, {"/to-http", 5, std::nullopt, ""}, {"/to-http", 0, 301, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " allowing " + std::to_string(row.allowed));
    auto request = get("https://service.test" + row.path);
    request.https_redirects = row.allowed;
    auto got = c.send(request, {});
    ASSERT_EQ(got.has_value(), row.status.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(got->status, *row.status);
      EXPECT_EQ(got->body, row.body);
    }
  }
  // The http target of /to-http was never contacted, so the redirect was refused before it was
  // followed.
  EXPECT_EQ(plain.count(""), 0u);
}

TEST_F(HttpsClient, ARequestsOwnAcceptHeaderReplacesTheDefault) {
  HttpClient c(options({"service.test"}));
  auto request = get("https://service.test/json");
  request.headers = {{"Accept", "application/json"}};
  ASSERT_TRUE(c.send(request, {}));
  ASSERT_TRUE(c.send(get("https://service.test/any"), {}));
  // Header lookup on the recorded request uses the lower-case name. The request's own Accept
  // replaces the default rather than being added beside it.
  EXPECT_EQ(service.requests("/json").at(0).header("accept"), "application/json");
  EXPECT_EQ(service.requests("/any").at(0).header("accept"), "*/*");
}

TEST_F(HttpsClient, DownloadsWriteTheAcceptedBodyIntoTheFileAndReportWriteFailures) {
  HttpClient c(options({"service.test"}));
  std::string body(300000, 'd');
  // One byte differs from the rest, so a chunk written at the wrong offset would change the file's
  // contents.
  body[12345] = 'e';
  service.set_default("/file", reply(200, body));
  service.set_default("/missing", reply(404, "not here"));
  // The callback judges the status before anything is written. nullopt accepts the body; a string
  // refuses it and becomes the error.
  auto ok_only = [](long status) -> std::optional<std::string> {
    if (status == 200) return std::nullopt;
    return "status " + std::to_string(status);
  };

  auto path = dir.path() / "download";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto done = c.download(get("https://service.test/file"), ok_only, fd, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->bytes, body.size());
  std::string written(body.size(), '\0');
  // pread reads from offset 0 whatever the descriptor's position is after the download.
  EXPECT_EQ(::pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(written, body);

  // The file is emptied and rewound so the next check can see whether anything is written.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto refused = c.download(get("https://service.test/missing"), ok_only, fd, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "status 404");
  // The file is still empty, so a refused answer's body is never written.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
  ::close(fd);

  // Every write to /dev/full fails with ENOSPC, and the error's system text is appended to the
  // download message.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto no_space = c.download(get("https://service.test/file"), ok_only, full, {});
  ::close(full);
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error(), "writing the download failed: No space left on device");
}

TEST_F(HttpsClient, ADownloadCutShortIsAnError) {
  HttpClient c(options({"service.test"}));
  auto cut = reply(200, std::string(100000, 'c'));
  // The service sends 40000 of the 100000 bytes and then closes, short of the announced length.
  cut.cut_after = 40000;
  service.set_default("/cut", cut);
  int fd = ::open((dir.path() / "cut").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A nullptr acceptance callback accepts any status.
  auto done = c.download(get("https://service.test/cut"), nullptr, fd, {});
  ::close(fd);
  ASSERT_FALSE(done);
  // The transport's own message for a short transfer is passed through unchanged.
  EXPECT_EQ(done.error(), "Transferred a partial file");
}

}  // namespace
}  // namespace orv
