/*
 * Exercises a pool that takes jobs in order through submit and gives one combined result from
 * wait. The parameterised tests run once with a single worker, where jobs run inside submit, and
 * once with four threads, so both modes must keep the same rules. Jobs report back through atomics
 * in the test body, and wait comes before those are read.
 */
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::Status;
using base::Workers;

class WorkersTest : public ::testing::TestWithParam<size_t> {};

TEST_P(WorkersTest, RunsEveryJobOnceAndMoveOnlyJobsWork) {
  Workers pool(GetParam());
  std::vector<std::atomic<int>> runs(2000);
  for (size_t i = 0; i < runs.size(); ++i) {
    // A unique_ptr capture makes the lambda impossible to copy, so the pool has to move jobs along
    // its whole path.
    auto owned = std::make_unique<size_t>(i);
    pool.submit([&runs, p = std::move(owned)]() -> Status {
      runs[*p].fetch_add(1);
      return {};
    });
  }
  ASSERT_TRUE(pool.wait().ok());
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  // A pool of one starts no thread of its own and therefore reports 0.
  EXPECT_EQ(pool.threads(), GetParam() <= 1 ? 0u : GetParam());
}

TEST_P(WorkersTest, ReportsEarliestFailureAndDropsLaterJobs) {
  Workers pool(GetParam());
  std::atomic<bool> laterFailed{false};
  std::atomic<int> ranAfter{0};
  const bool threaded = GetParam() > 1;
  // Job 1 ends last in time when threads run (it waits for job 3 to fail),
  // yet it is the earliest failure and the one reported.
  pool.submit([]() -> Status { return {}; });
  pool.submit([&]() -> Status {
    // Inline, the later job can't start before this one returns, so waiting is skipped there. With
    // threads the wait is bounded at 5000 sleeps of a millisecond, so a pool that never starts the
    // later job can't hang the test here.
    for (int i = 0; threaded && !laterFailed.load() && i < 5000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Error("first");
  });
  pool.submit([]() -> Status { return {}; });
  pool.submit([&]() -> Status {
    laterFailed.store(true);
    return base::Error("second");
  });
  auto st = pool.wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "first");
  EXPECT_TRUE(pool.failed());
  // Nothing submitted after a failure runs, and the failure stays.
  for (int i = 0; i < 50; ++i)
    pool.submit([&]() -> Status {
      ranAfter.fetch_add(1);
      return {};
    });
  st = pool.wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "first");
  EXPECT_EQ(ranAfter.load(), 0);
}

TEST_P(WorkersTest, ByteBudgetBoundsWhatIsHeldAndAnOversizedJobStillRuns) {
  Workers::Limits lim;
  lim.maxBytes = 100;
  lim.maxJobs = 3;
  Workers pool(GetParam(), lim);
  std::atomic<size_t> held{0}, peakBytes{0}, running{0}, peakJobs{0};
  auto job = [&](size_t bytes) {
    return [&, bytes]() -> Status {
      size_t now = held.fetch_add(bytes) + bytes;
      size_t r = running.fetch_add(1) + 1;
      // Raises the peak without a lock: a failed exchange reloads p, and the loop ends once p is
      // no longer below now.
      for (size_t p = peakBytes.load(); now > p && !peakBytes.compare_exchange_weak(p, now);) {
      }
      for (size_t p = peakJobs.load(); r > p && !peakJobs.compare_exchange_weak(p, r);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      running.fetch_sub(1);
      held.fetch_sub(bytes);
      return {};
    };
  };
  // Three jobs of 30 bytes make 90 and fit the budget of 100; a fourth would make 120.
  for (int i = 0; i < 200; ++i) pool.submit(job(30), 30);
  pool.submit(job(500), 500);
  for (int i = 0; i < 20; ++i) pool.submit(job(10), 10);
  ASSERT_TRUE(pool.wait().ok());
  EXPECT_LE(peakJobs.load(), 3u);
  // The oversized job runs alone: nothing else is held beside it.
  EXPECT_LE(peakBytes.load(), 500u);
  if (GetParam() > 1) {
    EXPECT_GT(peakJobs.load(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkersTest, ::testing::Values(size_t{1}, size_t{4}));

TEST(WorkersTest, InlinePoolRunsJobsOnTheCallersThreadInOrder) {
  Workers pool(1);
  std::vector<int> order;
  const auto self = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i)
    pool.submit([&, i]() -> Status {
      EXPECT_EQ(std::this_thread::get_id(), self);
      // No lock is needed, because the jobs run on this very thread.
      order.push_back(i);
      return {};
    });
  // Already done before wait(): nothing runs behind the caller's back.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(pool.wait().ok());
}

TEST(WorkersTest, CountFollowsTheCap) {
  EXPECT_EQ(base::workerCount(1), 1u);
  EXPECT_EQ(base::workerCount(0), 1u);
  size_t n = base::workerCount(1024);
  EXPECT_GE(n, 1u);
  EXPECT_LE(base::workerCount(2), 2u);
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  EXPECT_LE(n, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
