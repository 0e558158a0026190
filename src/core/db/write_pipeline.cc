#include "core/db/write_pipeline.h"

#include <vector>

#include "core/base/fatal.h"

namespace tessarine {

bool WritePipeline::touches_pending(std::span<const Uuid> ids) const {
  std::lock_guard lock(mutex_);
  if (in_flight_.empty()) return false;
  for (const Uuid& id : ids) {
    if (in_flight_.contains(id)) return true;
  }
  return false;
}

void WritePipeline::enter(PipelineSlot& slot) {
  std::lock_guard lock(mutex_);
  for (const Uuid& id : slot.ids) ++in_flight_[id];
  // Another write in flight: writers overlap, and a leader may wait for them.
  if (!slots_.empty()) writers_overlap_ = true;
  slots_.push_back(&slot);
  notify_changed();
}

void WritePipeline::arrive(PipelineSlot& slot, std::optional<WalEntry> entry,
                           const ApplyGroup& apply, bool wait_for_overlap, const Help& help) {
  std::unique_lock lock(mutex_);
  if (entry.has_value() && !apply) fatal("an entry arrived in the pipeline without its apply");
  slot.entry = std::move(entry);
  slot.arrived = true;
  notify_changed();
  const auto spin_until = std::chrono::steady_clock::now() + kSpinWait;
  bool led = false;
  bool may_spin = static_cast<bool>(help);
  while (!slot.done) {
    if (!leading_ && slots_.front() == &slot) {
      lead(lock, slot, apply, wait_for_overlap, help);
      led = true;
    } else if (may_spin && std::chrono::steady_clock::now() < spin_until) {
      // Declined: the pipeline is looked at again before sleeping.
      may_spin = spin_until_changed(lock, spin_until, help);
    } else {
      changed_.wait(lock);
    }
  }
  if (may_spin && !led && writers_overlap_) {
    // The writers of a group, done at once, would all contend for what they
    // take next (a Python thread: the interpreter's lock), and the losers
    // sleep until it is let go. The leader goes on at once; the others once
    // the next write has entered, or after a moment.
    spin_until_changed(lock, std::chrono::steady_clock::now() + kStaggerWait, help);
  }
}

void WritePipeline::notify_changed() {
  changes_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
}

bool WritePipeline::spin_until_changed(std::unique_lock<std::mutex>& lock,
                                       std::chrono::steady_clock::time_point deadline,
                                       const Help& help) {
  const uint64_t seen = changes_.load(std::memory_order_acquire);
  lock.unlock();
  const bool spun =
      help(deadline, [&] { return changes_.load(std::memory_order_acquire) != seen; });
  lock.lock();
  return spun;
}

void WritePipeline::lead(std::unique_lock<std::mutex>& lock, PipelineSlot& leader,
                         const ApplyGroup& apply, bool wait_for_overlap, const Help& help) {
  leading_ = true;
  const bool applies = leader.entry.has_value();
  if (applies && wait_for_overlap && writers_overlap_ && slots_.size() == 1) {
    // Writers took turns lately: while one group links, the other thread's
    // next write enters and waits, so each group would hold one write and
    // the linking would never overlap. Waiting a moment for that write lets
    // both link together. A writer that finds nobody coming stops waiting
    // until writers overlap again, so a lone writer pays this once.
    const auto deadline = std::chrono::steady_clock::now() + kOverlapWait;
    bool may_spin = static_cast<bool>(help);
    while (may_spin && slots_.size() == 1 && std::chrono::steady_clock::now() < deadline) {
      may_spin = spin_until_changed(lock, deadline, help);
    }
    if (!changed_.wait_until(lock, deadline, [&] { return slots_.size() > 1; })) {
      writers_overlap_ = false;
    }
  }
  if (applies) {
    // The slots entered so far are on their way: wait for them, so that
    // they are linked together with this one. Slots entered later are not
    // waited for; they join when they have arrived by the time the group is
    // taken.
    const std::size_t entered = slots_.size();
    changed_.wait(lock, [&] {
      for (std::size_t i = 0; i < entered; ++i) {
        if (!slots_[i]->arrived) return false;
      }
      return true;
    });
  }
  // A leader without an entry (its append failed) takes only the failed
  // slots in front: it has nothing to apply the others with.
  std::vector<PipelineSlot*> group;
  for (PipelineSlot* slot : slots_) {
    if (!slot->arrived || (!applies && slot->entry.has_value())) break;
    group.push_back(slot);
  }
  if (applies) {
    lock.unlock();
    apply(group);
    lock.lock();
  }
  for (PipelineSlot* slot : group) {
    if (slots_.front() != slot) fatal("a write left the pipeline out of turn");
    slots_.pop_front();
    for (const Uuid& id : slot->ids) {
      auto found = in_flight_.find(id);
      if (found != in_flight_.end() && --found->second == 0) in_flight_.erase(found);
    }
    slot->done = true;
  }
  leading_ = false;
  notify_changed();
}

void WritePipeline::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slots_.empty(); });
}

}  // namespace tessarine
