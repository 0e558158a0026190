/*
 * Tests for a thread pool whose parallel_for splits a range into chunks run by its workers and the
 * calling thread, whose run_side_by_side runs two functions, whose try_start and join hand a task
 * to a free worker and wait for it, and whose help_until lets an outside thread run queued chunks
 * while it waits. The tests fix how threads are counted, that each index is covered once, that
 * nested calls run inline, that many callers can share one executor, and when help_until refuses
 * to spin.
 */
#include "core/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tessarine {
namespace {

// Every index of [0, count) is visited exactly once.
void expect_covers_once(Executor& executor, std::size_t count, std::size_t min_chunk = 1) {
  // Chunks may run on several threads at once, so each index gets its own atomic counter.
  std::vector<std::atomic<int>> hits(count);
  executor.parallel_for(
      count,
      [&](std::size_t begin, std::size_t end) {
        // An empty chunk is never handed out.
        EXPECT_LT(begin, end);
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      },
      min_chunk);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
}

TEST(ExecutorTest, SizesCountTheCallingThread) {
  // The size counts the caller, so Executor(0) still gives one thread and Executor(4) the caller
  // plus three workers.
  EXPECT_EQ(Executor(0).size(), 1u);
  EXPECT_EQ(Executor(1).size(), 1u);
  EXPECT_EQ(Executor(4).size(), 4u);
  EXPECT_GE(Executor::default_threads(), 1u);
  EXPECT_LE(Executor::default_threads(), std::thread::hardware_concurrency());
}

TEST(ExecutorTest, ParallelForCoversEveryIndexOnce) {
  for (unsigned threads : {1u, 2u, 3u}) {
    Executor executor(threads);
    // A count of 0 gives no chunk, and the prime 10007 splits unevenly for any of the thread
    // counts.
    for (std::size_t count : {0, 1, 2, 7, 100, 10007}) {
      expect_covers_once(executor, count);
      expect_covers_once(executor, count, 64);
    }
  }
}

// With size 1 there is no worker, so every chunk and the first side-by-side function must run on
// the caller; a plain set is enough because only that thread writes it.
TEST(ExecutorTest, OneThreadRunsEverythingOnTheCaller) {
  Executor executor(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::set<std::thread::id> seen;
  executor.parallel_for(1000,
                        [&](std::size_t, std::size_t) { seen.insert(std::this_thread::get_id()); });
  bool beside_here = false;
  executor.run_side_by_side([&] { beside_here = std::this_thread::get_id() == caller; }, [] {});
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});
  EXPECT_TRUE(beside_here);
}

TEST(ExecutorTest, WorkersTakePart) {
  Executor executor(2);
  std::atomic<bool> worker_ran{false};
  const std::thread::id caller = std::this_thread::get_id();
  // Two chunks: whichever thread the caller is on waits until the other
  // thread has run one, so the test only ends when a worker took part.
  executor.parallel_for(2, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) {
      // The worker returns at once while the caller's chunk spins, so the loop below ends only
      // once the worker has run.
      worker_ran = true;
      return;
    }
    while (!worker_ran) std::this_thread::yield();
  });
  EXPECT_TRUE(worker_ran);
}

// An inner parallel_for started from a chunk runs all its chunks on that chunk's own thread, which
// the EXPECT checks, instead of waiting on a pool whose threads are busy with the outer call.
TEST(ExecutorTest, NestedCallsRunInlineWithoutDeadlock) {
  Executor executor(2);
  std::atomic<std::size_t> total{0};
  executor.parallel_for(64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::thread::id outer = std::this_thread::get_id();
      executor.parallel_for(10, [&](std::size_t b, std::size_t e) {
        EXPECT_EQ(std::this_thread::get_id(), outer);
        total += e - b;
      });
      executor.run_side_by_side([&] { ++total; }, [&] { ++total; });
    }
  });
  // Each of the 64 outer indices adds 10 from the inner range and 2 from the side-by-side pair: 64
  // × 12 = 768.
  EXPECT_EQ(total.load(), 64u * 12u);
}

// Six threads share an executor of three, fifty rounds each; failures are summed into one counter
// and checked once all are joined.
TEST(ExecutorTest, ManyCallersShareOneExecutor) {
  Executor executor(3);
  std::vector<std::thread> callers;
  std::atomic<std::size_t> failures{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(500);
        executor.parallel_for(500, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) ++hits[i];
        });
        for (auto& h : hits) failures += h.load() != 1;
        int a = 0, b = 0;
        executor.run_side_by_side([&] { a = 1; }, [&] { b = 2; });
        failures += a != 1 || b != 2;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0u);
}

TEST(ExecutorTest, StartedTaskRunsBesideTheCaller) {
  Executor executor(2);
  std::atomic<bool> here_done{false};
  bool saw_here = false;
  // The started task waits for the caller: only safe because it has a
  // worker of its own once try_start succeeded.
  Executor::Task task([&] {
    while (!here_done) std::this_thread::yield();
    saw_here = true;
  });
  // The worker counts as free once it waits for work.
  while (!executor.try_start(task)) std::this_thread::yield();
  here_done = true;
  // join returns only after the task has finished, so saw_here is set by then.
  executor.join(task);
  EXPECT_TRUE(saw_here);
  // With its only worker busy, nothing more can start.
  std::atomic<bool> release{false};
  Executor::Task busy([&] {
    while (!release) std::this_thread::yield();
  });
  while (!executor.try_start(busy)) std::this_thread::yield();
  Executor::Task second([] {});
  // Executor(2) has one worker, and busy holds it, so a second task is refused instead of queued.
  EXPECT_FALSE(executor.try_start(second));
  release = true;
  executor.join(busy);
}

TEST(ExecutorTest, AThreadWaitingInHelpUntilRunsChunksWhenTheWorkerIsBusy) {
  Executor executor(2);
  std::atomic<bool> release{false};
  Executor::Task busy([&] {
    while (!release) std::this_thread::yield();
  });
  while (!executor.try_start(busy)) std::this_thread::yield();
  std::atomic<bool> stop{false};
  std::thread::id helper_id;
  std::thread helper([&] {
    helper_id = std::this_thread::get_id();
    // The 60-second deadline is only a backstop; the stop flag ends the help once the parallel_for
    // below has returned.
    executor.help_until(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                        [&] { return stop.load(); });
  });
  // The caller's chunk waits for the other one, which only the helper can
  // run: the test ends only once it has.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> other_ran{false};
  std::thread::id ran_by;
  executor.parallel_for(2, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) {
      ran_by = std::this_thread::get_id();
      other_ran = true;
      return;
    }
    while (!other_ran) std::this_thread::yield();
  });
  stop = true;
  helper.join();
  // busy is released only after the helper is joined, so the worker stays occupied for the whole
  // parallel_for.
  release = true;
  executor.join(busy);
  EXPECT_EQ(ran_by, helper_id);
}

TEST(ExecutorTest, HelpUntilEndsAtItsDeadlineOrWhenTold) {
  Executor executor(2);
  const auto start = std::chrono::steady_clock::now();
  // With a predicate that never holds, help_until runs until the deadline, at least 20 ms, and
  // still returns true.
  EXPECT_TRUE(executor.help_until(start + std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  int asked = 0;
  // The predicate is polled until its third call returns true, and asked staying at 3 shows it is
  // not called again after that.
  EXPECT_TRUE(executor.help_until(start + std::chrono::seconds(60), [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
}

// Spinning threads must never outnumber the CPUs the executor was given, or
// they take them from the threads they wait for.
TEST(ExecutorTest, HelpUntilDeclinesWithoutASpareCpuOrInsideWork) {
  const auto far = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  const auto never = [] { return false; };
  // Executor(1) has no worker and so no spare CPU, and help_until declines at once with false.
  EXPECT_FALSE(Executor(1).help_until(far(), never));

  Executor executor(2);  // one worker: one thread may spin
  std::atomic<bool> stop{false};
  std::atomic<bool> spinning{false};
  std::thread first([&] {
    EXPECT_TRUE(executor.help_until(far(), [&] {
      spinning = true;
      return stop.load();
    }));
  });
  while (!spinning) std::this_thread::yield();
  EXPECT_FALSE(executor.help_until(far(), never));
  stop = true;
  first.join();

  std::atomic<int> declined{0};
  executor.parallel_for(
      8, [&](std::size_t, std::size_t) { declined += executor.help_until(far(), never) ? 0 : 1; });
  EXPECT_EQ(declined.load(), 8);
}

}  // namespace
}  // namespace tessarine
