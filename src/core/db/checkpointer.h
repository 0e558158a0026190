// Checkpoints of a durable database: every collection's snapshot is written
// into the data directory and the log is emptied of what the snapshots hold,
// so a reopen replays little. compact(), a save into the data directory and
// load() checkpoint on request; the policy checkpoints by itself once the log
// has grown past a share of the database's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
// checkpoint. Reopening then replays at most that much log, and the
// snapshots written along an ingest add up to a bounded multiple of the
// final size. A ratio of 0 turns it off.
struct CheckpointPolicy {
  double log_ratio = 0.1;
  uint64_t min_log_bytes = 1 << 20;
};

class Checkpointer {
 public:
  // `registry`, `wal` and `env` must outlive the checkpointer. `key` seals
  // the snapshots (may be null).
  Checkpointer(Env& env, std::filesystem::path dir, std::shared_ptr<const EncryptionKey> key,
               const Database& registry, SyncWriteAheadLog& wal, CheckpointPolicy policy);

  // Shared by every write from its log append until its change is applied,
  // exclusive for a checkpoint, so that no logged change falls between a
  // snapshot and the emptying of the log.
  RwLock& lock() { return lock_; }

  // Snapshot files that did not load at open: checkpoints never remove
  // them, and one whose name a collection's snapshot needs is moved aside
  // first. Called while the database opens.
  void keep_unreadable(const std::vector<std::string>& files);

  // Sets the log size at which the next automatic checkpoint runs. The
  // caller holds lock() exclusively, or is opening the database.
  void plan_next_locked();

  // Called by a write after it has released every lock: checkpoints when
  // the log has grown past the policy's point. A failure leaves the log as
  // it is (the write is durable) and waits for the log to grow by the same
  // amount again before the next attempt.
  void after_write();

  // Writes every collection's snapshot (`first` first, under `first_key`,
  // its failure reported bare as save reports it; the others under the
  // database's key), removes the snapshots of collections that are gone and
  // empties the log. The _locked form is for a caller that holds lock()
  // exclusively.
  Status checkpoint(const std::string* first = nullptr, const EncryptionKey* first_key = nullptr);
  Status checkpoint_locked(const std::string* first, const EncryptionKey* first_key);

 private:
  Env& env_;
  const std::filesystem::path dir_;
  const std::shared_ptr<const EncryptionKey> key_;
  const Database& registry_;
  SyncWriteAheadLog& wal_;
  const CheckpointPolicy policy_;
  RwLock lock_;
  // Guarded by lock_ held exclusively.
  HashSet<std::string> unreadable_snapshots_;
  std::atomic<uint64_t> next_checkpoint_at_{UINT64_MAX};  // log bytes
  std::atomic<bool> running_{false};
};

}  // namespace tessarine
