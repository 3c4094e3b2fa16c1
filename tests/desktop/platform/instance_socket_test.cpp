// One instance per configuration folder: the hand-over message, and the listener against real
// sockets (later launches, slow ones, floods, oversized and unreadable ones).
#include "platform/instance_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "orv/json.h"
#include "temp_dir.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kSchemes = {"orvanta"};

TEST(HandOverMessage, KeepsWhatFitsAndAboveAllTheFirstLink) {
  const std::string big(70 * 1024, 'x');
  const std::string link = "orvanta://open?path=/a";
  struct Case {
    const char* name;
    HandOver launch;
    std::vector<std::string> args;  // handed over
    std::string cwd;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"everything fits", {{"--x", link}, "/home/p"}, {"--x", link}, "/home/p", 0},
      {"the working folder goes first", {{"--x", link}, big}, {"--x", link}, "", 0},
      {"then all but the first link", {{"--x", big, link, "orvanta://open?path=/b"}, "/home/p"}, {link}, "/home/p", 3},
      {"the scheme in any case", {{big, "ORVANTA://open?path=/B"}, "/"}, {"ORVANTA://open?path=/B"}, "/", 1},
      {"no link: nothing", {{big}, "/"}, {}, "/", 1},
      {"a link too long itself", {{"orvanta://open?path=/" + big}, "/"}, {}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOverMessage m = hand_over_message(c.launch, kSchemes, 64 * 1024);
    EXPECT_LE(m.text.size(), 64u * 1024);
    EXPECT_EQ(m.dropped, c.dropped);
    auto read = read_hand_over(m.text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->args, c.args);
    EXPECT_EQ(read->cwd, c.cwd);
  }
  for (const char* text : {"", "[]", "{\"args\":", "not json"}) EXPECT_FALSE(read_hand_over(text)) << text;
  // Arguments that aren't text are left out; a message without any is an empty launch.
  EXPECT_EQ(read_hand_over(R"({"args":["a",1,null,"b"]})")->args, (std::vector<std::string>{"a", "b"}));
}

int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A connection to the instance, as a launch (or anything of the same user) opens it.
int connect_to(const std::filesystem::path& config_dir) {
  std::string name = instance_socket_name(config_dir);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the instance closed the connection (within the time).
bool closed_by_instance(int fd, std::chrono::milliseconds within) {
  timeval wait{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c = 0;
  ssize_t n = ::recv(fd, &c, 1, 0);
  // A connection closed with unread data in it is reset rather than ended.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Instance : ::testing::Test {
  // The launches the instance was handed.
  std::vector<HandOver> delivered() {
    std::lock_guard lock(mu);
    return launches;
  }
  bool wait_delivered(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return launches.size() >= n; });
  }
  InstanceClaim claim(HandOver launch = {}, HandOverLimits limits = {}) {
    return claim_instance(dir.path(), launch, kSchemes, [this](HandOver h) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(h));
      cv.notify_all();
    }, limits);
  }

  orv::test::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandOver> launches;
};

TEST_F(Instance, ALaterLaunchIsHandedOverAndEnds) {
  auto first = claim();
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::Claimed) << first.error;
  auto second = claim({{"orvanta://open?path=/x", "--y"}, "/somewhere"});
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::HandedOver);
  EXPECT_EQ(second.listener, nullptr);
  ASSERT_TRUE(wait_delivered(1));
  EXPECT_EQ(delivered()[0].args, (std::vector<std::string>{"orvanta://open?path=/x", "--y"}));
  EXPECT_EQ(delivered()[0].cwd, "/somewhere");

  // Another folder is another instance; once the first one has gone, its folder is free again.
  orv::test::TempDir other;
  EXPECT_EQ(claim_instance(other.path(), {}, kSchemes, nullptr).outcome, InstanceClaim::Outcome::Claimed);
  first.listener.reset();
  EXPECT_EQ(claim().outcome, InstanceClaim::Outcome::Claimed);
}

// Connections that trickle, flood, send too much or send nonsense cost no thread, are cut at the
// hand-over's time or size, and leave the instance answering the next real launch.
TEST_F(Instance, SlowFloodingOversizedAndUnreadableLaunchesAreBounded) {
  orv::test::LogCapture logs;
  HandOverLimits limits{.max_bytes = 1024, .deadline = 700ms, .max_connections = 4};
  auto instance = claim({}, limits);
  ASSERT_EQ(instance.outcome, InstanceClaim::Outcome::Claimed);
  const int idle = threads_now();

  // A flood of slow launches: the first four are read, the rest closed at once, unread.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(dir.path());
    ASSERT_GE(fd, 0);
    (void)!::send(fd, "{", 1, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_LE(threads_now(), idle);
  int refused = 0;
  for (std::size_t i = 4; i < slow.size(); ++i) refused += closed_by_instance(slow[i], 2s) ? 1 : 0;
  EXPECT_EQ(refused, 36);
  // The ones being read are cut at the hand-over's time, however they trickle.
  auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 4; ++i) (void)!::send(slow[static_cast<std::size_t>(i)], " ", 1, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(closed_by_instance(slow[static_cast<std::size_t>(i)], 3s)) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(logs.lines("second launch: its hand-over took too long").size(), 4u);

  // Too much is cut at the limit; nonsense is not understood. Neither is delivered.
  int big = connect_to(dir.path());
  std::string too_much = to_compact(Json{{"args", {std::string(2000, 'a')}}});
  (void)!::send(big, too_much.data(), too_much.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closed_by_instance(big, 3s));
  ::close(big);
  int nonsense = connect_to(dir.path());
  (void)!::send(nonsense, "[1,2", 4, MSG_NOSIGNAL);
  ::shutdown(nonsense, SHUT_WR);
  EXPECT_TRUE(closed_by_instance(nonsense, 3s));
  ::close(nonsense);
  EXPECT_TRUE(orv::test::eventually([&] {
    return logs.lines("second launch: its arguments are too long").size() == 1 &&
           logs.lines("second launch: its message is not understood").size() == 1;
  }));
  EXPECT_TRUE(delivered().empty());

  // A real launch still gets through, its first link kept when its arguments are too long.
  auto later = claim({{"orvanta://open?path=/later", std::string(2000, 'b')}, "/"}, limits);
  EXPECT_EQ(later.outcome, InstanceClaim::Outcome::HandedOver);
  ASSERT_TRUE(wait_delivered(1));
  EXPECT_EQ(delivered()[0].args, (std::vector<std::string>{"orvanta://open?path=/later"}));
  EXPECT_EQ(logs.lines("second launch: 1 of its 2 arguments were too long to hand over and were dropped").size(), 1u);
}

}  // namespace
}  // namespace orv::platform
