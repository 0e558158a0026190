#include "core/db/checkpointer.h"

#include <algorithm>
#include <shared_mutex>

#include "core/base/fatal.h"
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

// The state a checkpoint writes: the collections as they were when the log
// ended at `log_end`, each held still by its shared lock until its record
// is encoded.
struct Checkpointer::Cut {
  struct Held {
    std::string name;
    CollectionHandle handle;
    std::shared_lock<RwLock> lock;
  };
  uint64_t log_end = 0;
  std::vector<Held> collections;  // `first`, when given and there, first
};

Checkpointer::Checkpointer(Env& env, std::filesystem::path dir,
                           std::shared_ptr<const EncryptionKey> key, const Database& registry,
                           SyncWriteAheadLog& wal, CheckpointPolicy policy, Executor& executor)
    : env_(env),
      executor_(executor),
      dir_(std::move(dir)),
      key_(std::move(key)),
      registry_(registry),
      wal_(wal),
      policy_(policy) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard guard(thread_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::keep_unreadable(const std::vector<std::string>& files) {
  std::lock_guard one(one_at_a_time_);
  unreadable_snapshots_.insert(files.begin(), files.end());
}

void Checkpointer::plan_next() {
  if (policy_.log_ratio <= 0) return;
  const double scaled = policy_.log_ratio * static_cast<double>(total_memory_bytes(registry_));
  const uint64_t allowance =
      std::max<uint64_t>(policy_.min_log_bytes, static_cast<uint64_t>(scaled));
  next_checkpoint_at_ = wal_.size() + allowance;
}

void Checkpointer::after_write() {
  if (wal_.size() < next_checkpoint_at_) return;
  if (!policy_.in_background) {
    run_automatic();
    return;
  }
  std::lock_guard guard(thread_mutex_);
  if (stopping_ || requested_) return;
  requested_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { background(); });
    } catch (const std::system_error&) {
      requested_ = false;  // no thread to be had: the next write tries again
      return;
    }
  }
  wake_.notify_all();
}

void Checkpointer::background() {
  std::unique_lock guard(thread_mutex_);
  while (true) {
    wake_.wait(guard, [&] { return stopping_ || requested_; });
    if (stopping_) return;
    guard.unlock();
    run_automatic();
    guard.lock();
    requested_ = false;
  }
}

void Checkpointer::run_automatic() {
  // Writers that crossed the line while one ran find it done.
  std::unique_lock one(one_at_a_time_, std::try_to_lock);
  if (!one.owns_lock() || wal_.size() < next_checkpoint_at_) return;
  Cut cut;
  {
    std::unique_lock exclusive(lock_);
    cut = take_cut_locked(nullptr);
  }
  (void)write_cut(std::move(cut), nullptr, nullptr);
  plan_next();
}

Status Checkpointer::checkpoint(const std::string* first, const EncryptionKey* first_key) {
  std::lock_guard one(one_at_a_time_);
  Cut cut;
  {
    std::unique_lock exclusive(lock_);
    cut = take_cut_locked(first);
  }
  Status done = write_cut(std::move(cut), first, first_key);
  plan_next();
  return done;
}

Checkpointer::Held Checkpointer::hold_off() {
  std::unique_lock one(one_at_a_time_);
  return Held(std::move(one), std::unique_lock(lock_));
}

Status Checkpointer::checkpoint_held(const Held& held) {
  if (!held.first.owns_lock() || !held.second.owns_lock()) {
    fatal("a checkpoint was asked for without holding writes off");
  }
  Status done = write_cut(take_cut_locked(nullptr), nullptr, nullptr);
  plan_next();
  return done;
}

Checkpointer::Cut Checkpointer::take_cut_locked(const std::string* first) {
  Cut cut;
  // No write is between its append and its application: the log ends at a
  // record, and memory holds every change logged before it.
  cut.log_end = wal_.size();
  registry_.for_each_collection([&](const std::string& name, const CollectionHandle& handle) {
    cut.collections.push_back({name, handle, std::shared_lock(handle->lock)});
  });
  if (first != nullptr) {
    auto it = std::find_if(cut.collections.begin(), cut.collections.end(),
                           [&](const Cut::Held& held) { return held.name == *first; });
    if (it != cut.collections.end()) std::rotate(cut.collections.begin(), it, it + 1);
  }
  return cut;
}

Status Checkpointer::write_cut(Cut cut, const std::string* first, const EncryptionKey* first_key) {
  HashSet<std::string> written;
  // The locks of the cut still held when a snapshot fails are let go on
  // return.
  for (Cut::Held& held : cut.collections) {
    const bool is_first = first != nullptr && held.name == *first;
    const auto failed = [&](const Status& s) {
      return is_first ? as_runtime_error("", s)
                      : as_runtime_error("save '" + held.name + "' failed: ", s);
    };
    const std::string file_name = snapshot_file_name(held.handle->data.name);
    if (unreadable_snapshots_.contains(file_name)) {
      // Never write over bytes that could not be read: they may be the
      // only copy of a collection (a key given wrongly, a repairable file).
      if (Status s = move_unreadable_snapshot(env_, dir_, file_name); !s.ok()) return failed(s);
      unreadable_snapshots_.erase(file_name);
    }
    const EncryptionKey* key = is_first ? first_key : key_.get();
    if (Status s = save_collection(env_, held.handle, dir_, key, executor_, std::move(held.lock));
        !s.ok()) {
      return failed(s);
    }
    written.insert(file_name);
  }
  // Snapshots of deleted collections go; files that could not be read stay.
  written.insert(unreadable_snapshots_.begin(), unreadable_snapshots_.end());
  if (Status s = remove_stale_snapshots(env_, dir_, written); !s.ok()) {
    return Status::Io("compact failed: " + s.message());
  }
  if (Status s = wal_.drop_front(cut.log_end); !s.ok()) {
    return Status::Io("WAL truncate failed: " + s.message());
  }
  return Status::Ok();
}

}  // namespace tessarine
