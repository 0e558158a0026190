#include "core/base/executor.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "core/base/spin_pause.h"

namespace tessarine {
namespace {

// How long a parallel_for's caller spins for chunks still running on other
// threads before it sleeps: about one node's linking.
constexpr std::chrono::microseconds kSpinForChunks{100};

// Whether this thread is running work of some executor: a worker always, a
// caller while it runs chunks of its own parallel_for. Nested calls then run
// inline.
thread_local bool running_work = false;

class RunningWork {
 public:
  RunningWork() : was_(running_work) { running_work = true; }
  ~RunningWork() { running_work = was_; }
  RunningWork(const RunningWork&) = delete;
  RunningWork& operator=(const RunningWork&) = delete;

 private:
  bool was_;
};

}  // namespace

struct Executor::Job {
  const std::function<void(std::size_t, std::size_t)>* body;
  std::size_t count;
  std::size_t chunk;
  std::atomic<std::size_t> next{0};
  // Threads inside run_chunks, changed under mutex_; its caller may glance
  // at it without.
  std::atomic<unsigned> workers{0};
};

Executor::Executor(unsigned threads) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      workers_.emplace_back([this] { work_loop(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the caller still takes part in all work
    }
  }
  // Ready before first use: try_start finds every worker free.
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return idle_ == workers_.size(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

unsigned Executor::default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void Executor::work_loop() {
  running_work = true;
  std::unique_lock lock(mutex_);
  ++idle_;
  done_.notify_all();  // the constructor waits for every worker to be ready
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !tasks_.empty() || !jobs_.empty(); });
    --idle_;
    if (!tasks_.empty()) {
      Task* task = tasks_.front();
      tasks_.pop_front();
      lock.unlock();
      task->work_();
      lock.lock();
      task->done_ = true;
      done_.notify_all();
    } else if (!jobs_.empty()) {
      Job* job = jobs_.front();
      ++job->workers;
      lock.unlock();
      run_chunks(*job);
      lock.lock();
      leave(*job);
    } else {
      return;  // stopping, and nothing is left
    }
    // Free again before anyone can see this work finished, so that a caller
    // that returns from join or parallel_for finds the worker free.
    ++idle_;
  }
}

void Executor::run_chunks(Job& job) {
  for (;;) {
    const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (begin >= job.count) return;
    (*job.body)(begin, std::min(job.count, begin + job.chunk));
  }
}

void Executor::parallel_for(std::size_t count,
                            const std::function<void(std::size_t, std::size_t)>& body,
                            std::size_t min_chunk) {
  if (count == 0) return;
  min_chunk = std::max<std::size_t>(min_chunk, 1);
  if (workers_.empty() || running_work || count <= min_chunk) {
    RunningWork inside;
    body(0, count);
    return;
  }
  // A few chunks per thread: small enough to even out uneven work, large
  // enough that taking one costs nothing next to doing it.
  const std::size_t per_thread_chunks = 8;
  Job job{&body, count, std::max(min_chunk, count / (size() * per_thread_chunks)), {}, {}};
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    open_jobs_.store(jobs_.size(), std::memory_order_release);
  }
  // Threads spinning in help_until take the chunks the caller leaves; a
  // worker is woken only when they cannot cover them all.
  const std::size_t chunks = (count + job.chunk - 1) / job.chunk;
  if (helpers_.load(std::memory_order_acquire) + 1 < chunks) wake_.notify_all();
  {
    RunningWork inside;
    run_chunks(job);
  }
  std::unique_lock lock(mutex_);
  drop_job(&job);
  if (job.workers.load(std::memory_order_relaxed) != 0) {
    // The last chunks are running elsewhere and end soon: a moment of
    // spinning spares being woken.
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + kSpinForChunks;
    while (job.workers.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      spin_pause();
    }
    lock.lock();
  }
  done_.wait(lock, [&] { return job.workers.load(std::memory_order_relaxed) == 0; });
}

bool Executor::help_until(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& stop) {
  if (running_work) return false;
  unsigned spinning = spinners_.load(std::memory_order_relaxed);
  do {
    if (spinning >= workers_.size()) return false;
  } while (!spinners_.compare_exchange_weak(spinning, spinning + 1, std::memory_order_acq_rel));
  helpers_.fetch_add(1, std::memory_order_acq_rel);
  while (!stop() && std::chrono::steady_clock::now() < deadline) {
    if (open_jobs_.load(std::memory_order_acquire) == 0 || !run_a_job()) spin_pause();
  }
  helpers_.fetch_sub(1, std::memory_order_acq_rel);
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool Executor::run_a_job() {
  std::unique_lock lock(mutex_);
  if (jobs_.empty()) return false;
  Job* job = jobs_.front();
  ++job->workers;
  lock.unlock();
  // Busy with this job, the helper covers no other one meanwhile.
  helpers_.fetch_sub(1, std::memory_order_acq_rel);
  {
    RunningWork inside;
    run_chunks(*job);
  }
  helpers_.fetch_add(1, std::memory_order_acq_rel);
  lock.lock();
  leave(*job);
  return true;
}

void Executor::leave(Job& job) {
  // No chunk is left: the job leaves the queue (if its caller has not taken
  // it out yet), and its caller may return once this was the last thread in
  // it.
  drop_job(&job);
  if (--job.workers == 0) done_.notify_all();
}

void Executor::drop_job(Job* job) {
  if (auto it = std::find(jobs_.begin(), jobs_.end(), job); it != jobs_.end()) {
    jobs_.erase(it);
    open_jobs_.store(jobs_.size(), std::memory_order_release);
  }
}

bool Executor::try_start(Task& task) {
  {
    std::lock_guard lock(mutex_);
    // Every task already waiting has a free worker of its own.
    if (idle_ <= tasks_.size()) return false;
    task.done_ = false;
    tasks_.push_back(&task);
  }
  wake_.notify_all();
  return true;
}

void Executor::join(Task& task) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return task.done_; });
}

}  // namespace tessarine
