// Order among the inserts into one collection that overlap on their way
// through the database's log, and the grouping that lets them be linked into
// the graph together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "core/base/hash_map.h"
#include "core/base/status.h"
#include "core/collection/document.h"
#include "core/format/wal_entry.h"

namespace tessarine {

// One insert's place in the pipeline. It belongs to the writer that entered
// it, which keeps it alive until it is done.
struct PipelineSlot {
  std::span<const Uuid> ids;      // the caller's, alive as long as the slot
  std::optional<WalEntry> entry;  // set on arrival; empty when its append failed
  Status result;                  // of applying the entry
  bool arrived = false;
  bool done = false;
};

// An insert takes its place (a slot) when its record takes its place in the
// log, both under the collection entry's write_mutex, so slots follow log
// order. It waits for the disk without that mutex and then arrives with its
// entry (or with none when its append failed). The first slot in order
// leads: once it has arrived it waits for the slots entered behind it (their
// records are queued in the log behind its own, so their syncs end soon),
// takes every consecutive slot that has arrived and applies their entries as
// one group, then finishes them in order. Memory therefore gets the
// collection's inserts in the order the log holds them, and inserts from
// several threads are linked into the graph together. Without a log to wait
// for (in memory), when writers have overlapped lately, a leader alone in the
// queue waits a moment for the next write before it applies. A slot whose
// append failed is finished without being applied.
//
// The ids of the slots in flight are known, so that a write touching one of
// them can wait for them to be applied first and be checked against their
// result.
class WritePipeline {
 public:
  // Applies the entries of a group of slots in order and sets each slot's
  // result. Called by the leading writer, without the pipeline's mutex.
  using ApplyGroup = std::function<void(std::span<PipelineSlot* const>)>;
  // Spins until `stop()` holds or the deadline passes, meanwhile taking part
  // in work other threads wait for (the executor's help_until), and returns
  // true; false at once when the waiting thread should sleep instead (no
  // CPU to spare). Empty where waiting threads always sleep.
  using Help = std::function<bool(std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& stop)>;

  // Under write_mutex: whether a write in flight touches any of `ids`.
  bool touches_pending(std::span<const Uuid> ids) const;
  // Under write_mutex: `slot` takes the next place; its ids are in flight
  // until it is done.
  void enter(PipelineSlot& slot);
  // Hands in the slot's entry (none: its append failed) and returns once the
  // slot is done, applied by this writer as a group's leader or by an
  // earlier one. `apply` may be empty only when `entry` is. With
  // `wait_for_overlap` (no log), a leader may wait for an overlapping writer.
  // With `help`, a waiting writer spins for a moment and meanwhile links
  // nodes of the group being applied before it sleeps: the groups of a few
  // inserts from several threads take about as long as waking a sleeping
  // thread.
  void arrive(PipelineSlot& slot, std::optional<WalEntry> entry, const ApplyGroup& apply,
              bool wait_for_overlap = false, const Help& help = {});
  // Returns once every slot entered so far is done.
  void wait_until_idle();

 private:
  // Leads the group at the front of the queue, whose first slot is `leader`.
  void lead(std::unique_lock<std::mutex>& lock, PipelineSlot& leader, const ApplyGroup& apply,
            bool wait_for_overlap, const Help& help);
  // Wakes every waiting writer (the lock held).
  void notify_changed();
  // Spins without the lock, helping, until the pipeline changes or
  // `deadline` passes, and returns with the lock held again: true, or false
  // when `help` declined to spin (the caller then sleeps, after looking at
  // the pipeline again: it changes while the lock is let go).
  bool spin_until_changed(std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline, const Help& help);

  // How long a leader waits for an overlapping writer's next write: about
  // what a Python thread takes to return from one call and make the next.
  static constexpr std::chrono::microseconds kOverlapWait{200};
  // How long a waiting writer spins before it sleeps: about what linking a
  // few nodes takes.
  static constexpr std::chrono::microseconds kSpinWait{500};
  // How long a writer of a group other than its leader lets the leader go
  // ahead once the group is done: about what a Python thread takes to
  // return from one call and make the next.
  static constexpr std::chrono::microseconds kStaggerWait{100};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<uint64_t> changes_{0};   // counts the notifications, for spinning writers
  std::deque<PipelineSlot*> slots_;    // entered and not done, in log order
  bool leading_ = false;               // a leader is applying the front of slots_
  bool writers_overlap_ = false;       // a write entered while another was in flight
  HashMap<Uuid, uint32_t> in_flight_;  // how many slots in flight touch each id
};

// One insert's slot, entered under the collection's write_mutex. However the
// write ends (applied, failed or unwound), the slot is finished in its turn
// when the ticket goes away, so later writes never wait for it forever.
class PipelineTicket {
 public:
  PipelineTicket(WritePipeline& pipeline, std::span<const Uuid> ids) : pipeline_(pipeline) {
    slot_.ids = ids;
    pipeline_.enter(slot_);
  }
  ~PipelineTicket() {
    if (!slot_.arrived) pipeline_.arrive(slot_, std::nullopt, {});
  }
  PipelineTicket(const PipelineTicket&) = delete;
  PipelineTicket& operator=(const PipelineTicket&) = delete;

  // After the record's sync (or its failure: no entry): the result of
  // applying the entry in its turn, possibly as part of a group.
  Status apply(std::optional<WalEntry> entry, const WritePipeline::ApplyGroup& apply,
               bool wait_for_overlap = false, const WritePipeline::Help& help = {}) {
    pipeline_.arrive(slot_, std::move(entry), apply, wait_for_overlap, help);
    return std::move(slot_.result);
  }

 private:
  WritePipeline& pipeline_;
  PipelineSlot slot_;
};

}  // namespace tessarine
