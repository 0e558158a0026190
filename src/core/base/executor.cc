#include "core/base/executor.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

namespace tessarine {

Executor::Executor(unsigned threads) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the caller still does all the work it must
    }
  }
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

unsigned Executor::default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void Executor::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (count == 0) return;
  std::unique_lock busy(busy_, std::try_to_lock);
  if (workers_.empty() || count == 1 || !busy.owns_lock()) {
    fn(0, count);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &fn;
    count_ = count;
    // A few chunks per thread, so that uneven chunks even out.
    chunk_ = std::max<std::size_t>(1, count / (4 * size()));
    next_ = 0;
    chunks_left_ = (count + chunk_ - 1) / chunk_;
    ++generation_;
  }
  wake_.notify_all();
  take_chunks();
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return chunks_left_ == 0 && joined_ == 0; });
  job_ = nullptr;
}

void Executor::take_chunks() {
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    const std::size_t begin = next_;
    const std::size_t end = std::min(count_, begin + chunk_);
    next_ = end;
    const auto* fn = job_;
    lock.unlock();
    (*fn)(begin, end);
    lock.lock();
    if (--chunks_left_ == 0) finished_.notify_all();
  }
}

void Executor::work() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && job_ != nullptr); });
    if (stopping_) return;
    seen = generation_;
    ++joined_;
    lock.unlock();
    take_chunks();
    lock.lock();
    if (--joined_ == 0) finished_.notify_all();
  }
}

}  // namespace tessarine
