/*
 * Implements the database on top of the registry. open() builds the Engine and calls
 * open_directory(), which takes the lock file, loads snapshots, replays the log and creates the
 * checkpointer; start() then builds the write path over that log and checkpointer, or over null
 * pointers for an in-memory engine. Writes are forwarded to the write path, and reads look the
 * collection up and work on its handle. save into the data directory, load and compact go through
 * the checkpointer when the database is durable.
 */
#include "core/db/engine.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/collection/collection_ops.h"
#include "core/collection/rebuild.h"
#include "core/db/apply.h"
#include "core/db/data_directory.h"
#include "core/format/persistence.h"
#include "core/format/snapshot_names.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

constexpr char kNoPath[] = "no path specified and Tessarine was created without data_dir";

// The same error text with another kind: a failure that Python reports as
// RuntimeError whatever its cause.
Status as_runtime_error(const std::string& prefix, const Status& status) {
  // Only kInvalidData keeps its kind; every other failure, kNotFound or kInvalidArgument included,
  // becomes kIo, with `prefix` put before the message.
  const ErrorCode code =
      status.code() == ErrorCode::kInvalidData ? ErrorCode::kInvalidData : ErrorCode::kIo;
  return Status(code, prefix + status.message());
}

// fs::equivalent, in its non-throwing form, matches existing paths naming the same file. Otherwise
// the weakly canonical forms are compared, which also covers a target that does not exist yet.
bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

Engine::Engine(std::optional<std::string> data_dir, std::shared_ptr<const EncryptionKey> key,
               Env& env, CheckpointPolicy policy, unsigned threads)
    : data_dir_(std::move(data_dir)),
      key_(std::move(key)),
      env_(env),
      policy_(policy),
      executor_(threads == 0 ? Executor::default_threads() : threads) {}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create_in_memory(std::shared_ptr<const EncryptionKey> key,
                                                 unsigned threads) {
  // Uses the POSIX Env and the default policy and skips open_directory, so wal_ and checkpointer_
  // stay null and durable() is false.
  std::shared_ptr<Engine> engine(
      new Engine(std::nullopt, std::move(key), *Env::posix(), CheckpointPolicy{}, threads));
  engine->start();
  return engine;
}

Result<std::unique_ptr<Engine>> Engine::open(std::string data_dir,
                                             std::shared_ptr<const EncryptionKey> key, Env& env,
                                             CheckpointPolicy policy, unsigned threads) {
  std::unique_ptr<Engine> engine(
      new Engine(std::move(data_dir), std::move(key), env, policy, threads));
  // A failed open returns before start(), and the partly opened engine is destroyed without ever
  // getting a write path.
  if (Status s = engine->open_directory(); !s.ok()) return s;
  engine->start();
  return engine;
}

void Engine::start() {
  // Must follow open_directory, since it takes the raw log and checkpointer pointers as they are
  // then.
  writes_ = std::make_unique<WritePath>(registry_, executor_, wal_.get(), checkpointer_.get());
}

Status Engine::open_directory() {
  const std::string& data_dir = *data_dir_;
  const fs::path dir(data_dir);
  const auto snapshots_failed = [&](const Status& s) {
    return Status::Io("failed to load snapshots from '" + data_dir + "': " + s.message());
  };
  // Whether the directory already existed decides both the listing check below and whether any
  // snapshots are loaded; a directory just created has none.
  const bool existed = env_.exists(dir);
  if (existed) {
    // A path that is not a directory fails here, before anything is created.
    if (auto listed = env_.list_dir(dir); !listed.ok()) return snapshots_failed(listed.status());
  } else if (Status s = env_.create_dirs(dir); !s.ok()) {
    return Status::Io("failed to open WAL: " + s.message());
  }
  // Held from before the first read until the database closes, so no other
  // process reads snapshots that this one is replacing, or appends to its log.
  auto lock = env_.lock_file(dir / kLockFileName);
  if (!lock.ok()) return Status::Other(lock.status().message());
  directory_lock_ = std::move(lock).value();

  // The registry is held exclusively through snapshot loading and replay, while no other caller
  // can reach this engine yet. It is released before the checkpointer is built.
  std::unique_lock registry(registry_.lock());
  std::vector<std::string> unreadable;
  if (existed) {
    auto loaded = load_snapshots(env_, dir, key_.get(), executor_, &unreadable);
    if (!loaded.ok()) return snapshots_failed(loaded.status());
    for (CollectionHandle& handle : *loaded) {
      // When two files hold the same name, the later one in listing order wins.
      std::string name = handle->data.name;  // not shared with anyone yet
      registry_.replace_locked(std::move(name), std::move(handle));
    }
  }
  auto wal = SyncWriteAheadLog::open(env_, dir, key_);
  if (!wal.ok()) return Status::Io("failed to open WAL: " + wal.status().message());
  wal_ = std::move(wal).value();
  if (auto recovered = wal_->recover(); !recovered.ok()) {
    return Status::Io("WAL replay failed: " + recovered.status().message());
  }
  auto entries = read_wal(env_, wal_->path(), key_.get());
  if (!entries.ok()) return Status::Io("WAL replay failed: " + entries.status().message());
  // Each entry is handed to apply_entry over the snapshots just loaded, in the order read_wal
  // returns them; nothing here stops the replay partway.
  for (WalEntry& entry : *entries) apply_entry(registry_, std::move(entry), executor_);
  registry.unlock();
  // Built only after replay, over the recovered log, and before start(), which hands it to the
  // write path.
  checkpointer_ =
      std::make_unique<Checkpointer>(env_, dir, key_, registry_, *wal_, policy_, executor_);
  checkpointer_->keep_unreadable(unreadable);
  // Without this, next_checkpoint_at_ keeps its initial UINT64_MAX and no automatic checkpoint
  // would start.
  checkpointer_->plan_next();
  return Status::Ok();
}

Status Engine::create_collection(std::string name, uint64_t dimension, const HnswConfig& config) {
  // Every collection and document write goes through writes_, which start() creates; the engine
  // adds nothing on the way.
  return writes_->create_collection(std::move(name), dimension, config);
}

Result<bool> Engine::delete_collection(std::string name) {
  return writes_->delete_collection(std::move(name));
}

Status Engine::check_collection(std::string_view name) const {
  return has_collection(name) ? Status::Ok() : collection_not_found(name);
}

bool Engine::has_collection(std::string_view name) const {
  return registry_.get_collection(name) != nullptr;
}

std::vector<std::string> Engine::list_collections() const { return registry_.list_collections(); }

std::size_t Engine::collection_count() const { return registry_.size(); }

Result<Uuid> Engine::insert(const std::string& collection, Document document,
                            std::vector<float> embedding) {
  return writes_->insert(collection, std::move(document), std::move(embedding));
}

Result<std::vector<Uuid>> Engine::batch_insert(const std::string& collection,
                                               std::vector<DocumentAndEmbedding> documents) {
  return writes_->batch_insert(collection, std::move(documents));
}

Result<bool> Engine::delete_document(const std::string& collection, const Uuid& id) {
  return writes_->delete_document(collection, id);
}

Result<Uuid> Engine::upsert(const std::string& collection, Document document,
                            std::vector<float> embedding) {
  return writes_->upsert(collection, std::move(document), std::move(embedding));
}

Result<std::vector<Uuid>> Engine::batch_upsert(const std::string& collection,
                                               std::vector<DocumentAndEmbedding> documents) {
  return writes_->batch_upsert(collection, std::move(documents));
}

Result<bool> Engine::update(const std::string& collection, const Uuid& id, DocumentPatch patch) {
  return writes_->update(collection, id, std::move(patch));
}

Result<uint64_t> Engine::delete_many(const std::string& collection, const std::vector<Uuid>& ids,
                                     const std::optional<Filter>& filter) {
  return writes_->delete_many(collection, ids, filter);
}

Result<std::shared_ptr<const Document>> Engine::get_document(const std::string& collection,
                                                             const Uuid& id) const {
  // The handle taken here keeps the collection alive even if it is deleted meanwhile, so the read
  // sees the collection found at lookup.
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  return tessarine::get_document(*handle, id);
}

Result<std::vector<std::shared_ptr<const Document>>> Engine::documents(
    const std::string& collection) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  return live_documents(*handle);
}

Result<CollectionSummary> Engine::collection_info(const std::string& name) const {
  CollectionHandle handle = registry_.get_collection(name);
  if (handle == nullptr) return collection_not_found(name);
  // Name, dimension, count and memory estimate are read under one shared lock, so all four
  // describe the same state.
  std::shared_lock guard(handle->lock);
  const Collection& c = handle->data;
  return CollectionSummary{c.name, c.dimension, c.documents.size(),
                           estimate_memory_bytes_locked(c)};
}

uint64_t Engine::total_memory_bytes() const {
  uint64_t total = 0;
  // Collections are measured one after another under the registry's shared lock, so with writes
  // going on the total need not match any single moment.
  registry_.for_each_collection([&](const std::string&, const CollectionHandle& handle) {
    total += estimate_memory_bytes(*handle);
  });
  return total;
}

Result<std::vector<ScoredDocument>> Engine::search(const std::string& collection,
                                                   const SearchRequest& request) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  return search_collection(*handle, request);
}

Status Engine::save(const std::string& collection, const std::optional<std::string>& path,
                    std::shared_ptr<const EncryptionKey> key) {
  // The collection is looked up before the path rule, so an unknown name reports not found even
  // when no path could be resolved.
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  if (!path && !data_dir_) return Status::InvalidArgument(kNoPath);
  if (key == nullptr) key = key_;
  const fs::path target = path ? fs::path(*path) : fs::path(*data_dir_);
  // The data directory is recognised by filesystem identity, not by string, so "./data" and "data"
  // both checkpoint. The named collection is written first, under the chosen key.
  if (durable() && same_directory(target, *data_dir_)) {
    // A save into the data directory is a checkpoint: every collection is
    // written so the log can be emptied without losing anything.
    return checkpointer_->checkpoint(&collection, key.get());
  }
  // Any other target gets only this collection's snapshot; the log is left alone, and a failure
  // comes back as kIo or kInvalidData.
  if (Status s = save_collection(env_, handle, target, key.get(), executor_); !s.ok()) {
    return as_runtime_error("", s);
  }
  return Status::Ok();
}

Status Engine::load(const std::string& name, const std::optional<std::string>& path,
                    std::shared_ptr<const EncryptionKey> key) {
  if (!path && !data_dir_) return Status::InvalidArgument(kNoPath);
  const fs::path source = path ? fs::path(*path) : fs::path(*data_dir_);
  // The file is found through snapshot_file_name of the requested name and loaded before any lock
  // is taken, so a file that fails to load changes nothing.
  auto loaded = load_collection(env_, source / snapshot_file_name(name), key.get(), executor_);
  if (!loaded.ok()) {
    return as_runtime_error("failed to load '" + name + "': ", loaded.status());
  }
  CollectionHandle handle = *loaded;
  const Collection& c = handle->data;  // not shared with anyone yet

  // In memory a load only swaps the registry's entry; a durable database
  // holds checkpoints (and so every write) off until the data directory is
  // in step with memory, because the load itself is not logged.
  std::optional<Checkpointer::Held> held;
  // hold_off comes before the registry lock, keeping the order: the checkpoint mutex, the
  // checkpointer's lock, then the registry.
  if (durable()) held = checkpointer_->hold_off();
  Status created;
  {
    std::unique_lock registry(registry_.lock());
    registry_.erase_locked(name);
    // Passed the name stored in the file, with the loaded dimension and HNSW configuration; its
    // status decides whether the loaded handle is registered.
    created = registry_.create_locked(c.name, c.dimension, c.hnsw.config);
    if (created.ok()) {
      // The loaded collection is known by the requested name from now on, so
      // its snapshot is written under that name and found again there.
      handle->data.name = name;
      registry_.replace_locked(name, std::move(handle));
    }
  }
  // Bring the data directory in step with memory, also after a failed create
  // (the requested name is gone from the registry either way).
  if (durable()) {
    // The checkpoint runs after the registry lock is released but while hold_off's locks are still
    // kept. Its error is returned in place of a failed create's.
    if (Status s = checkpointer_->checkpoint_held(*held); !s.ok()) return s;
  }
  if (!created.ok()) return Status::Other(created.message());
  return Status::Ok();
}

Status Engine::compact() {
  if (!durable()) return Status::InvalidArgument("compact requires data_dir to be set");
  return checkpointer_->checkpoint();
}

Result<uint64_t> Engine::rebuild(const std::string& collection) {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  // Goes around the write path, so no checkpointer lock or write_mutex is taken here; the rebuild
  // runs on the database's executor.
  return tessarine::rebuild(*handle, executor_);
}

}  // namespace tessarine
