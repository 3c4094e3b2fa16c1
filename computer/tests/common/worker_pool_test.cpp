#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "orv/oneshot.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A job that runs until the test lets it go.
struct Hold {
  std::shared_ptr<Oneshot<bool>> release = std::make_shared<Oneshot<bool>>();
  std::shared_ptr<std::atomic<bool>> began = std::make_shared<std::atomic<bool>>(false);
  std::function<void(std::stop_token)> job() {
    return [release = release, began = began](std::stop_token) {
      began->store(true);
      (void)release->wait({});
    };
  }
};

TEST(WorkerPool, OneThreadRunsJobAfterJobAndMoreStartOnlyWhileAllAreBusy) {
  WorkerPool pool(4);
  for (int i = 0; i < 20; ++i) {
    auto job = pool.submit([](std::stop_token) {});
    ASSERT_TRUE(job);
    job->wait_ended();
  }
  EXPECT_EQ(pool.threads_started(), 1u) << "a waiting thread takes the next job";

  Hold a, b;
  ASSERT_TRUE(pool.submit(a.job()));
  ASSERT_TRUE(pool.submit(b.job()));
  ASSERT_TRUE(test::eventually([&] { return a.began->load() && b.began->load(); }));
  EXPECT_EQ(pool.threads_alive(), 2u);
  a.release->set(true);
  b.release->set(true);
  // Back to one waiting thread: the other ends (and is joined by the next submit).
  ASSERT_TRUE(test::eventually([&] { return pool.threads_alive() == 1; }));
  auto job = pool.submit([](std::stop_token) {});
  job->wait_ended();
  EXPECT_EQ(pool.threads_alive(), 1u);
}

TEST(WorkerPool, AtItsBoundAJobWaitsInLineAndAWithdrawnOneNeverRuns) {
  WorkerPool pool(2);
  Hold a, b;
  ASSERT_TRUE(pool.submit(a.job()));
  ASSERT_TRUE(pool.submit(b.job()));
  std::atomic<int> ran{0};
  auto waiting = pool.submit([&](std::stop_token) { ++ran; });
  auto withdrawn = pool.submit([&](std::stop_token) { ran += 100; });
  ASSERT_TRUE(waiting && withdrawn);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads_alive(), 2u);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(pool.withdraw(withdrawn));
  withdrawn->wait_ended();  // at once: it will never run
  EXPECT_FALSE(pool.withdraw(withdrawn));

  a.release->set(true);
  waiting->wait_ended();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(pool.withdraw(waiting)) << "a job that ran can't be withdrawn";
  b.release->set(true);
}

TEST(WorkerPool, AThrowingJobEndsItselfOnly) {
  WorkerPool pool(1);
  auto bad = pool.submit([](std::stop_token) { throw std::runtime_error("bad"); });
  bad->wait_ended();
  std::atomic<bool> ran{false};
  pool.submit([&](std::stop_token) { ran = true; })->wait_ended();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(WorkerPool, StopAndJoinStopsJobsDropsTheLineAndLeavesOnlyAJobThatIgnoresItsStop) {
  auto pool = std::make_unique<WorkerPool>(2);
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(pool->submit([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  }));
  Hold ignoring;
  ASSERT_TRUE(pool->submit(ignoring.job()));
  std::atomic<bool> dropped_ran{false};
  auto dropped = pool->submit([&](std::stop_token) { dropped_ran = true; });
  ASSERT_TRUE(test::eventually([&] { return ignoring.began->load(); }));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pool->stop_and_join(std::chrono::steady_clock::now() + 200ms), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(stopped.load());
  dropped->wait_ended();
  EXPECT_FALSE(dropped_ran.load());
  EXPECT_FALSE(pool->submit([](std::stop_token) {})) << "a stopped pool runs nothing more";
  // The thread left behind holds what it needs: it ends cleanly after the pool has gone.
  pool.reset();
  ignoring.release->set(true);
  std::this_thread::sleep_for(50ms);
}

TEST(WorkerPool, TheLastOwnerMayBeOneOfItsOwnJobs) {
  // Says when the pool has gone: members go in reverse order, so this one goes after it.
  struct Gone {
    std::shared_ptr<Oneshot<bool>> signal;
    ~Gone() { signal->set(true); }
  };
  struct Owner {
    explicit Owner(std::shared_ptr<Oneshot<bool>> signal) : gone{std::move(signal)} {}
    Gone gone;
    WorkerPool pool{2};
  };
  auto gone = std::make_shared<Oneshot<bool>>();
  auto owner = std::make_shared<Owner>(gone);
  Hold other;
  ASSERT_TRUE(owner->pool.submit(other.job()));
  // The job holds the pool's owner: dropping it there destroys the pool on the pool's own
  // thread, which must not wait for itself. It ends only once the test has let go of the owner,
  // so that its own drop is the last one.
  auto let_go = std::make_shared<Oneshot<bool>>();
  auto ran = std::make_shared<Oneshot<bool>>();
  ASSERT_TRUE(owner->pool.submit([keep = owner, let_go, ran](std::stop_token) {
    (void)let_go->wait({});
    ran->set(true);
  }));
  owner.reset();
  let_go->set(true);
  ASSERT_TRUE(ran->wait_for(test::kPatientWait));
  other.release->set(true);  // the pool, going, waits for its other thread
  EXPECT_TRUE(gone->wait_for(test::kPatientWait));
}

}  // namespace
}  // namespace orv
