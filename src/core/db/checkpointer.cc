#include "core/db/checkpointer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/collection/collection_ops.h"
#include "core/db/data_directory.h"
#include "core/format/persistence.h"
#include "core/format/snapshot_names.h"

namespace tessarine {
namespace {

// The same error text with another kind: a failure that Python reports as
// RuntimeError whatever its cause.
Status as_runtime_error(const std::string& prefix, const Status& status) {
  const ErrorCode code =
      status.code() == ErrorCode::kInvalidData ? ErrorCode::kInvalidData : ErrorCode::kIo;
  return Status(code, prefix + status.message());
}

uint64_t total_memory_bytes(const Database& registry) {
  uint64_t total = 0;
  registry.for_each_collection([&](const std::string&, const CollectionHandle& handle) {
    total += estimate_memory_bytes(*handle);
  });
  return total;
}

}  // namespace

Checkpointer::Checkpointer(Env& env, std::filesystem::path dir,
                           std::shared_ptr<const EncryptionKey> key, const Database& registry,
                           SyncWriteAheadLog& wal, CheckpointPolicy policy)
    : env_(env),
      dir_(std::move(dir)),
      key_(std::move(key)),
      registry_(registry),
      wal_(wal),
      policy_(policy) {}

void Checkpointer::keep_unreadable(const std::vector<std::string>& files) {
  unreadable_snapshots_.insert(files.begin(), files.end());
}

void Checkpointer::plan_next_locked() {
  if (policy_.log_ratio <= 0) return;
  const double scaled = policy_.log_ratio * static_cast<double>(total_memory_bytes(registry_));
  const uint64_t allowance =
      std::max<uint64_t>(policy_.min_log_bytes, static_cast<uint64_t>(scaled));
  next_checkpoint_at_ = wal_.size() + allowance;
}

void Checkpointer::after_write() {
  if (wal_.size() < next_checkpoint_at_) return;
  // One writer runs it; others that crossed the line meanwhile go on.
  if (running_.exchange(true)) return;
  {
    std::unique_lock checkpoint(lock_);
    if (wal_.size() >= next_checkpoint_at_) {
      (void)checkpoint_locked(nullptr, nullptr);
      plan_next_locked();
    }
  }
  running_ = false;
}

Status Checkpointer::checkpoint(const std::string* first, const EncryptionKey* first_key) {
  std::unique_lock checkpoint(lock_);
  Status done = checkpoint_locked(first, first_key);
  plan_next_locked();
  return done;
}

Status Checkpointer::checkpoint_locked(const std::string* first, const EncryptionKey* first_key) {
  HashSet<std::string> written;
  const auto save_one = [&](const std::string& name, bool bare_error,
                            const EncryptionKey* key) -> Status {
    CollectionHandle handle = registry_.get_collection(name);
    if (handle == nullptr) return Status::Ok();  // deleted meanwhile
    std::string file_name;
    {
      std::shared_lock guard(handle->lock);
      file_name = snapshot_file_name(handle->data.name);
    }
    const auto failed = [&](const Status& s) {
      return bare_error ? as_runtime_error("", s)
                        : as_runtime_error("save '" + name + "' failed: ", s);
    };
    if (unreadable_snapshots_.contains(file_name)) {
      // Never write over bytes that could not be read: they may be the
      // only copy of a collection (a key given wrongly, a repairable file).
      if (Status s = move_unreadable_snapshot(env_, dir_, file_name); !s.ok()) return failed(s);
      unreadable_snapshots_.erase(file_name);
    }
    if (Status s = save_collection(env_, handle, dir_, key); !s.ok()) return failed(s);
    written.insert(std::move(file_name));
    return Status::Ok();
  };
  if (first != nullptr) {
    if (Status s = save_one(*first, true, first_key); !s.ok()) return s;
  }
  for (const std::string& name : registry_.list_collections()) {
    if (first != nullptr && name == *first) continue;
    if (Status s = save_one(name, false, key_.get()); !s.ok()) return s;
  }
  // Snapshots of deleted collections go; files that could not be read stay.
  written.insert(unreadable_snapshots_.begin(), unreadable_snapshots_.end());
  if (Status s = remove_stale_snapshots(env_, dir_, written); !s.ok()) {
    return Status::Io("compact failed: " + s.message());
  }
  if (Status s = wal_.truncate(); !s.ok()) {
    return Status::Io("WAL truncate failed: " + s.message());
  }
  return Status::Ok();
}

}  // namespace tessarine
