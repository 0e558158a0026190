// The thread pool that every parallel site shares: batch writes, rebuilds,
// snapshot saves and loads, search batches. A fixed number of workers wait
// for work; the thread that asks for work always takes part in it, so an
// executor of size 1 has no worker at all and runs everything on the caller.
//
// Work handed to it must not throw (core work reports failures as values).
// Several threads may use one executor at once. A parallel_for called from
// inside work the executor runs (a nested call) runs on the calling thread,
// so work never waits for workers that are all busy with the work around it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarine {

class Executor {
 public:
  // `threads` is the total parallelism, the calling thread included: threads
  // - 1 workers are started (0 and 1 both mean none). A worker that cannot be
  // started is left out; the work it would have done runs on the others.
  explicit Executor(unsigned threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The CPUs this process may run on (its affinity mask), at least 1.
  static unsigned default_threads();

  // The workers plus the calling thread.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls body(begin, end) over consecutive chunks that cover [0, count),
  // on the calling thread and on every worker that is free, and returns once
  // all chunks are done. A chunk holds at least `min_chunk` items (the last
  // may hold fewer); chunks are taken one at a time, so uneven work spreads.
  void parallel_for(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body,
                    std::size_t min_chunk = 1);

  // Runs `beside` on a worker while `here` runs on the calling thread, and
  // returns once both have finished. When no worker is free right now, both
  // run here, `beside` first: so `beside` must not wait for `here`.
  template <typename Beside, typename Here>
  void run_side_by_side(Beside&& beside, Here&& here) {
    Task task([&beside] { beside(); });
    if (!try_start(task)) {
      beside();
      here();
      return;
    }
    here();
    join(task);
  }

  // For a thread about to wait for the result of work it cannot see (a
  // writer whose insert another thread links): until `stop()` holds or
  // `deadline` passes, it spins, running chunks of any parallel_for in
  // progress as a worker would, and returns true. A parallel_for that such
  // threads can cover wakes no worker, and its caller finds them already
  // running: for work of a few items, waking a thread takes as long as the
  // work. Returns false at once, without spinning, when as many threads as
  // the executor has workers spin already (more would take CPUs from the
  // threads they wait for), with no worker at all, or when called from inside
  // work the executor runs: the caller should sleep instead.
  bool help_until(std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& stop);

  // A piece of work started on a worker with try_start; it must outlive the
  // work (join waits for it).
  class Task {
   public:
    explicit Task(std::function<void()> work) : work_(std::move(work)) {}

   private:
    friend class Executor;
    std::function<void()> work_;
    bool done_ = false;
  };

  // Hands `task` to a worker that is free right now and returns true; false
  // (and nothing runs) when none is. A started task must be joined.
  bool try_start(Task& task);
  void join(Task& task);

 private:
  struct Job;

  void work_loop();
  // Runs chunks of `job` until none is left.
  static void run_chunks(Job& job);
  // For a thread in help_until: runs chunks of the first job with chunks
  // left, as a worker would; false when there is none.
  bool run_a_job();
  // Under mutex_: a thread that ran chunks of `job` leaves it.
  void leave(Job& job);
  // Under mutex_: `job` leaves the queue, if it is still there.
  void drop_job(Job* job);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;           // workers: a task, a job or stop
  std::condition_variable done_;           // callers: a task or a job's worker has finished
  std::deque<Task*> tasks_;                // started tasks no worker has taken yet
  std::deque<Job*> jobs_;                  // parallel_for calls with chunks left
  std::atomic<std::size_t> open_jobs_{0};  // jobs_.size(), read without mutex_ by helpers
  std::atomic<unsigned> spinners_{0};      // threads in help_until, at most workers_.size()
  std::atomic<unsigned> helpers_{0};       // those of them free to take chunks
  unsigned idle_ = 0;                      // workers waiting for work
  bool stop_ = false;
};

}  // namespace tessarine
