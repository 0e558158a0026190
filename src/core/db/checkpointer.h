// Checkpoints of a durable database: every collection's snapshot is written
// into the data directory and the log is emptied of the records the
// snapshots hold, so a reopen replays little. compact(), a save into the data
// directory and load() checkpoint on request; the policy checkpoints by
// itself, on a thread of its own, once the log has grown past a share of the
// database's size.
//
// A checkpoint holds writes off only while it takes its cut: with the
// checkpoint lock held exclusively (no write is between its log append and
// its application) it notes where the log ends and takes every collection's
// lock shared. Then it lets writes go on. Each collection's snapshot is
// encoded under the lock taken at the cut, so it holds exactly the changes
// logged before that point; a write to a collection waits only until that
// collection's record is encoded (its change is logged meanwhile, and
// applied once the lock is free). The snapshots are written one after the
// other, so that point comes later for the collections written later. Once every snapshot is on
// disk, the log drops the records before the cut and keeps those after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/executor.h"
#include "core/base/hash_map.h"
#include "core/base/rwlock.h"
#include "core/base/status.h"
#include "core/db/database.h"
#include "core/format/crypto.h"
#include "core/format/wal.h"
#include "core/io/env.h"

namespace tessarine {

// When a durable database checkpoints by itself: once the log holds more
// than `log_ratio` times the database's estimated size in bytes (and at
// least `min_log_bytes`), the write that grew it past that point starts a
// checkpoint. Reopening then replays about that much log at most, and the
// snapshots written along an ingest add up to a bounded multiple of the
// final size. A ratio of 0 turns it off. With `in_background` the write
// returns at once and the checkpointer's thread does the work; without, the
// write runs it after its own change is applied, before it returns.
struct CheckpointPolicy {
  double log_ratio = 0.1;
  uint64_t min_log_bytes = 1 << 20;
  bool in_background = true;
};

class Checkpointer {
 public:
  // `registry`, `wal`, `env` and `executor` must outlive the checkpointer.
  // `key` seals the snapshots (may be null); snapshots are written on
  // `executor`'s free workers.
  Checkpointer(Env& env, std::filesystem::path dir, std::shared_ptr<const EncryptionKey> key,
               const Database& registry, SyncWriteAheadLog& wal, CheckpointPolicy policy,
               Executor& executor);
  // Waits for a checkpoint in progress, then stops the thread.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Shared by every write from its log append until its change is applied;
  // exclusive while a checkpoint takes its cut.
  RwLock& lock() { return lock_; }

  // Snapshot files that did not load at open: checkpoints never remove
  // them, and one whose name a collection's snapshot needs is moved aside
  // first. Called while the database opens.
  void keep_unreadable(const std::vector<std::string>& files);

  // Sets the log size at which the next automatic checkpoint starts.
  void plan_next();

  // Called by a write after it has released every lock: starts a checkpoint
  // when the log has grown past the policy's point. A failed automatic
  // checkpoint leaves the log as it is (every write it follows is durable)
  // and waits for the log to grow by the same amount again.
  void after_write();

  // Writes every collection's snapshot (`first` first, under `first_key`,
  // its failure reported bare as save reports it; the others under the
  // database's key), removes the snapshots of collections that are gone and
  // drops the records they hold from the log. Returns once it is done.
  Status checkpoint(const std::string* first = nullptr, const EncryptionKey* first_key = nullptr);

  // For a change that is not logged (load()): no write may follow it before
  // the snapshots hold it. The caller keeps what hold_off() returns (no
  // other checkpoint runs, no write is in flight) through its change and
  // checkpoint_held().
  using Held = std::pair<std::unique_lock<std::mutex>, std::unique_lock<RwLock>>;
  Held hold_off();
  Status checkpoint_held(const Held& held);

 private:
  struct Cut;
  // Under lock() held exclusively: where the log ends and every collection
  // with its lock taken shared.
  Cut take_cut_locked(const std::string* first);
  // Writes the cut's snapshots and drops the log's records before it.
  Status write_cut(Cut cut, const std::string* first, const EncryptionKey* first_key);
  void run_automatic();
  void background();

  Env& env_;
  Executor& executor_;
  const std::filesystem::path dir_;
  const std::shared_ptr<const EncryptionKey> key_;
  const Database& registry_;
  SyncWriteAheadLog& wal_;
  const CheckpointPolicy policy_;
  RwLock lock_;
  // One checkpoint at a time; taken before lock_. Guards
  // unreadable_snapshots_.
  std::mutex one_at_a_time_;
  HashSet<std::string> unreadable_snapshots_;
  std::atomic<uint64_t> next_checkpoint_at_{UINT64_MAX};  // log bytes

  // The automatic checkpoints' thread, started with the first one.
  std::mutex thread_mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessarine
