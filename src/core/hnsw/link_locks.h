// The locks that let several threads link nodes into one graph at once: a
// spin lock per node's lists (striped over a fixed table, so a batch costs
// the same whatever the graph's size) and a mutex for the entry point and
// top level. A thread holds at most one list lock at a time, and takes the
// top mutex, if at all, before any list lock, so they cannot deadlock.
// Searches by users never take them: linking runs under the collection's
// exclusive lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tessarine {

class LinkLocks {
 public:
  LinkLocks() : stripes_(std::make_unique<std::atomic<uint8_t>[]>(kStripes)) {}

  void lock(uint32_t node) {
    std::atomic<uint8_t>& stripe = stripes_[node & (kStripes - 1)];
    for (unsigned spins = 0; stripe.exchange(1, std::memory_order_acquire) != 0;) {
      while (stripe.load(std::memory_order_relaxed) != 0) {
        // A list is held for a copy or one cut: short, but the holder may
        // have been descheduled on a busy machine.
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock(uint32_t node) {
    stripes_[node & (kStripes - 1)].store(0, std::memory_order_release);
  }

  std::mutex& top() { return top_; }

 private:
  static constexpr std::size_t kStripes = std::size_t{1} << 16;
  std::unique_ptr<std::atomic<uint8_t>[]> stripes_;
  std::mutex top_;
};

// Holds node `node`'s lists locked while in scope; does nothing without locks
// (a single thread linking).
class ListGuard {
 public:
  ListGuard(LinkLocks* locks, uint32_t node) : locks_(locks), node_(node) {
    if (locks_ != nullptr) locks_->lock(node_);
  }
  ~ListGuard() {
    if (locks_ != nullptr) locks_->unlock(node_);
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  LinkLocks* locks_;
  uint32_t node_;
};

}  // namespace tessarine
