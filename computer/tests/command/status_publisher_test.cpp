/*
 * Tests that StatusPublisher applies each change to one shared ComputerStatus and hands every
 * result to the host through HostGate, in the order the changes were made. This holds with many
 * threads publishing at once and when the host publishes again from inside its own callback.
 * publish_if delivers only when its edit returns true, and a closed HostGate stops calling the
 * host. CountingHost stamps a running number into last_action's tool name so delivery order can be
 * checked.
 */
#include "command/status_publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"

namespace orv::computer {
namespace {

// A host that records the order number each status carries in its tool name, and may publish
// again from inside status_changed.
class CountingHost final : public ComputerHost {
 public:
  std::optional<std::string> session_cookies(std::stop_token) override { return std::nullopt; }
  std::optional<std::string> request_session_token(std::stop_token) override { return std::nullopt; }
  Permissions permissions() override { return {}; }
  std::optional<ClipboardAnswer> ask_clipboard_read(std::stop_token) override { return std::nullopt; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::optional<std::string> cloud_credential(std::stop_token) override { return std::nullopt; }
  void status_changed(ComputerStatus status) override {
    // Records the number under the lock and yields to invite interleaving. On number 5 it
    // publishes again from inside the callback; that nested change must not deadlock and must be
    // delivered next in order.
    int n = std::stoi(status.last_action->tool);
    {
      std::lock_guard lock(mu);
      seen.push_back(n);
    }
    std::this_thread::yield();
    if (n == 5 && publisher != nullptr) publisher->publish([](ComputerStatus& s) { s.paused = true; bump(s); });
  }
  static void bump(ComputerStatus& s) {
    // Numbers start at 0 when there is no last action, and otherwise go one past the last one.
    s.last_action = LastAction{std::to_string(s.last_action ? std::stoi(s.last_action->tool) + 1 : 0), "", true};
  }
  std::mutex mu;
  std::vector<int> seen;
  StatusPublisher* publisher = nullptr;
};

// 8 threads × 50 changes = 400, plus the nested one, gives 401. The jthreads join when their block
// ends, before the checks. seen[i] == i proves there are no gaps, repeats or swaps, and paused
// stays set because bump only replaces last_action.
TEST(StatusPublisher, DeliversEveryStatusInTheOrderMadeEvenFromManyThreads) {
  auto host = std::make_shared<CountingHost>();
  HostGate gate(host);
  StatusPublisher publisher(gate, ComputerStatus{});
  host->publisher = &publisher;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) publisher.publish(&CountingHost::bump);
      });
    }
  }
  // 400 changes, plus the one the host made from inside status_changed, delivered once each
  // and in order.
  ASSERT_EQ(host->seen.size(), 401u);
  for (std::size_t i = 0; i < host->seen.size(); ++i) ASSERT_EQ(host->seen[i], static_cast<int>(i));
  EXPECT_TRUE(publisher.snapshot().paused);
}

TEST(StatusPublisher, PublishIfDeliversOnlyAChange) {
  auto host = std::make_shared<test::FakeHost>();
  HostGate gate(host);
  StatusPublisher publisher(gate, ComputerStatus{});
  // An edit returning false is not delivered; the assignment in the second edit returns true, so
  // that status reaches the host once.
  EXPECT_FALSE(publisher.publish_if([](ComputerStatus&) { return false; }));
  EXPECT_TRUE(publisher.publish_if([](ComputerStatus& s) { return s.paused = true; }));
  ASSERT_EQ(host->statuses().size(), 1u);
  EXPECT_TRUE(host->statuses()[0].paused);
}

TEST(HostGate, ClosedGateCallsTheHostNoMore) {
  auto host = std::make_shared<test::FakeHost>();
  HostGate gate(host);
  // After close, statuses are dropped, permissions gives no value, and open_url gives an error
  // without reaching the host.
  gate.close(std::chrono::steady_clock::now());
  gate.status_changed(ComputerStatus{});
  EXPECT_TRUE(host->statuses().empty());
  EXPECT_FALSE(gate.permissions().has_value());
  EXPECT_FALSE(gate.open_url("https://example.com").has_value());
  EXPECT_TRUE(host->opened_urls().empty());
}

}  // namespace
}  // namespace orv::computer
