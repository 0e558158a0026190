// The database: the registry of collections and its API. A durable
// database also owns its data directory, write-ahead log and checkpointer.
// Every data-changing operation goes through the write path
// (db/write_path.h): check, log, apply. The log is synced before memory
// changes, so a change a call acknowledged survives a crash; a change whose
// log append failed is not made.
//
// Thread safety: every method may be called from any number of threads at
// once. Locks, always taken in this order:
//   1. the checkpointer's lock   shared by every write (from its log append
//                                until its change is applied), exclusive for
//                                a checkpoint, so a checkpoint never falls
//                                between the two;
//   2. the registry lock         shared by document writes and searches,
//                                exclusive for creating, deleting and
//                                loading collections;
//   3. a collection entry's write_mutex (and its WritePipeline's mutex,
//      taken under it or alone), see db/write_path.h;
//   4. the log's writer mutex, then (released first) the collection's
//      reader-writer lock for the change itself.
// Searches take only the registry lock briefly and the collection's lock
// shared. docs/architecture.md tells the whole story.
//
// Durable databases are opened through open_database() (db/open_directories.h),
// which keeps one Engine per data directory in the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/executor.h"
#include "core/base/status.h"
#include "core/collection/collection_search.h"
#include "core/collection/document.h"
#include "core/collection/filter.h"
#include "core/db/checkpointer.h"
#include "core/db/database.h"
#include "core/db/write_path.h"
#include "core/format/crypto.h"
#include "core/format/wal.h"
#include "core/format/wal_entry.h"
#include "core/hnsw/config.h"
#include "core/io/env.h"

namespace tessarine {

// Name of the lock file a durable database holds in its data directory.
inline constexpr char kLockFileName[] = "LOCK";

struct CollectionSummary {
  std::string name;
  uint64_t dimension = 0;
  uint64_t document_count = 0;
  uint64_t memory_bytes = 0;
};

// A stored document, with its stored embedding when it was asked for: the
// raw vector when the collection keeps raw vectors, else the scalar-quantized
// codes decoded to floats.
struct StoredDocument {
  std::shared_ptr<const Document> document;
  std::vector<float> embedding;
};

class Engine {
 public:
  // A database in memory only: no log; save and load need an explicit path.
  // `key` (may be null) is the default key of save. `threads` sizes the
  // database's executor, the calling thread included (1: no worker threads,
  // 0: Executor::default_threads()).
  static std::shared_ptr<Engine> create_in_memory(std::shared_ptr<const EncryptionKey> key,
                                                  unsigned threads = 0);

  // Opens `data_dir` on its own: takes the directory's lock file, loads its
  // snapshots, creates the directory when missing, opens the log, moves
  // unreadable log bytes aside and replays the rest. Prefer open_database(),
  // which shares one Engine per directory in the process. Errors (all
  // RuntimeError in Python): "failed to load snapshots from '{}': {}",
  // "failed to open WAL: {}", "WAL replay failed: {}", and the lock file's
  // "data directory {} is in use by another process ...".
  static Result<std::unique_ptr<Engine>> open(std::string data_dir,
                                              std::shared_ptr<const EncryptionKey> key, Env& env,
                                              CheckpointPolicy policy = {}, unsigned threads = 0);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Collections. create_collection logs before it asks the registry, so a
  // failing duplicate is logged too (replay ignores it).
  Status create_collection(std::string name, uint64_t dimension, const HnswConfig& config);
  Result<bool> delete_collection(std::string name);
  bool has_collection(std::string_view name) const;
  // Ok, or collection_not_found(name): the check every call on a collection
  // makes first.
  Status check_collection(std::string_view name) const;
  std::vector<std::string> list_collections() const;
  std::size_t collection_count() const;

  // Documents. insert and batch_insert check every item first (embedding
  // length and finiteness, ids not live, no id twice in a batch) and change
  // nothing when one fails. delete_document logs even an unknown id.
  Result<Uuid> insert(const std::string& collection, Document document,
                      std::vector<float> embedding);
  Result<std::vector<Uuid>> batch_insert(const std::string& collection,
                                         std::vector<DocumentAndEmbedding> documents);
  Result<bool> delete_document(const std::string& collection, const Uuid& id);

  // Insert, or replace a live document with the same id (text, embedding
  // and metadata together). A replacement is logged as an update entry, a
  // batch that replaces documents as one batch-write entry, so a reopen
  // applies all of it or none.
  Result<Uuid> upsert(const std::string& collection, Document document,
                      std::vector<float> embedding);
  Result<std::vector<Uuid>> batch_upsert(const std::string& collection,
                                         std::vector<DocumentAndEmbedding> documents);
  // Replaces the given fields of a live document; false (nothing logged)
  // for an id that is not live. Logged as an update entry.
  Result<bool> update(const std::string& collection, const Uuid& id, DocumentPatch patch);
  // Deletes the given ids and every document passing `filter` (when given);
  // returns how many live documents were deleted. Logged as one entry.
  Result<uint64_t> delete_many(const std::string& collection, const std::vector<Uuid>& ids,
                               const std::optional<Filter>& filter);

  // Reads. count and find evaluate `filter` like search does (nothing: every
  // live document); find returns documents in insertion order, skipping
  // `offset` matches and returning at most `limit`. With `after`, find
  // starts behind that document's place in insertion order (offset then
  // counts from there), so reading page after page costs each page, not the
  // offsets before it. The place of a deleted document stays known until
  // the collection is rebuilt; a document that was replaced (upsert, update)
  // has its new place. kNotFound when `after` has no place.
  Result<uint64_t> count(const std::string& collection, const std::optional<Filter>& filter) const;
  Result<std::vector<std::optional<StoredDocument>>> get_many(const std::string& collection,
                                                              const std::vector<Uuid>& ids,
                                                              bool include_embedding) const;
  Result<std::vector<StoredDocument>> find(const std::string& collection,
                                           const std::optional<Filter>& filter, uint64_t offset,
                                           std::optional<uint64_t> limit, bool include_embedding,
                                           const std::optional<Uuid>& after = std::nullopt) const;
  // nullptr when the document is not live; kNotFound for an unknown collection.
  Result<std::shared_ptr<const Document>> get_document(const std::string& collection,
                                                       const Uuid& id) const;

  // The live documents of a collection in insertion order.
  Result<std::vector<std::shared_ptr<const Document>>> documents(
      const std::string& collection) const;

  Result<CollectionSummary> collection_info(const std::string& name) const;
  uint64_t total_memory_bytes() const;

  Result<std::vector<ScoredDocument>> search(const std::string& collection,
                                             const SearchRequest& request) const;
  // One search per query embedding, with the other fields of `request`,
  // answered on the database's executor. Every query is checked before any
  // search runs; results come back in query order and equal what search()
  // returns for each.
  Result<std::vector<std::vector<ScoredDocument>>> search_batch(
      const std::string& collection, std::vector<std::vector<float>> queries,
      const SearchRequest& request) const;

  // What a coordinator over several shards of a collection needs: the corpus
  // figures BM25 scores a query text with here (to be summed over the shards
  // and passed back as SearchRequest::bm25_stats), and the two ranked lists
  // a hybrid search fuses (to be merged over the shards and fused with
  // fuse(), collection/hybrid.h).
  Result<QueryTermStats> term_stats(const std::string& collection,
                                    std::string_view query_text) const;
  Result<QueryTermStats> vocabulary_stats(const std::string& collection) const;
  Result<SearchComponents> search_components(const std::string& collection,
                                             const SearchRequest& request) const;

  // Snapshots. `path` defaults to the data directory; `key` (may be null)
  // to the database's key for save, to none for load. A save into the data
  // directory, a load and compact are checkpoints: every collection's
  // snapshot is written, snapshots of collections that no longer exist are
  // removed, then the log is emptied, so a reopen shows exactly what memory
  // shows. A save elsewhere leaves the log alone.
  Status save(const std::string& collection, const std::optional<std::string>& path,
              std::shared_ptr<const EncryptionKey> key);
  Status load(const std::string& name, const std::optional<std::string>& path,
              std::shared_ptr<const EncryptionKey> key);
  Status compact();

  // Rebuilds a collection's indexes (not logged: the documents stay the same).
  Result<uint64_t> rebuild(const std::string& collection);

  bool durable() const { return wal_ != nullptr; }
  // The parallelism of the database's executor, the calling thread included.
  unsigned threads() const { return executor_.size(); }
  // The data directory as it was passed when the database was opened.
  const std::optional<std::string>& data_dir() const { return data_dir_; }
  const std::shared_ptr<const EncryptionKey>& key() const { return key_; }

 private:
  Engine(std::optional<std::string> data_dir, std::shared_ptr<const EncryptionKey> key, Env& env,
         CheckpointPolicy policy, unsigned threads);

  Status open_directory();
  // Creates the write path once the log and the checkpointer, if any, are
  // there.
  void start();

  const std::optional<std::string> data_dir_;
  const std::shared_ptr<const EncryptionKey> key_;
  Env& env_;
  const CheckpointPolicy policy_;
  std::unique_ptr<FileLock> directory_lock_;
  std::unique_ptr<SyncWriteAheadLog> wal_;
  Database registry_;
  // The threads of batch writes, rebuilds, snapshots and search batches
  // (shared by searches, which are const).
  mutable Executor executor_;
  std::unique_ptr<Checkpointer> checkpointer_;  // durable databases only
  std::unique_ptr<WritePath> writes_;
};

}  // namespace tessarine
