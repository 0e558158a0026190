// The database's pool of threads: every parallel piece of work (batch
// writes, rebuilds, snapshots, batched searches) runs on it, so a database
// never uses more threads than it was given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarine {

class Executor {
 public:
  // `threads` is the total parallelism, the calling thread included: 1 (or
  // 0) starts no worker and runs everything on the caller.
  explicit Executor(unsigned threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The CPUs this process may run on (its affinity mask), at least 1.
  static unsigned default_threads();

  // The total parallelism, the calling thread included.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls fn(begin, end) over consecutive chunks covering [0, count) and
  // returns once every chunk has run. The caller runs chunks too. A call
  // made while the workers serve another one (from another thread, or from
  // inside `fn`) runs on its caller alone, so calls never wait for each
  // other. `fn` must not throw.
  template <typename Fn>
  void parallel_for(std::size_t count, Fn&& fn) {
    run(count, std::function<void(std::size_t, std::size_t)>(std::forward<Fn>(fn)));
  }

 private:
  void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn);
  void work();
  // Takes chunks of the current job until none is left.
  void take_chunks();

  std::vector<std::thread> workers_;
  std::mutex busy_;  // held by the caller whose job the workers serve
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  // The current job, guarded by mutex_ (the chunk counter by itself).
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::size_t chunk_ = 1;
  std::size_t next_ = 0;
  std::size_t chunks_left_ = 0;
  uint64_t generation_ = 0;
  unsigned joined_ = 0;  // workers inside the current job
  bool stopping_ = false;
};

}  // namespace tessarine
