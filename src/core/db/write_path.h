// The write path of a database: every data-changing operation goes through
// it in three steps, check, log, apply. The check runs once, against the
// collection as every earlier change left it; the entry is then logged and
// synced before memory changes, and applied without checking again. A change
// whose log append failed is not made.
//
// Locks, always taken in this order (docs/architecture.md has the whole
// picture):
//   1. the checkpointer's lock, shared from a write's log append until its
//      change is applied (durable databases only);
//   2. the registry lock, shared by document writes, exclusive for creating
//      and deleting collections;
//   3. the collection entry's write_mutex, held while a change is checked and
//      takes its place in the log, and for changes other than inserts until
//      they are applied (the entry's WritePipeline mutex is taken under it or
//      alone);
//   4. the log's writer mutex, then (released first) the collection's lock
//      for the change itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/executor.h"
#include "core/base/status.h"
#include "core/collection/collection_ops.h"
#include "core/collection/document.h"
#include "core/collection/filter.h"
#include "core/db/apply.h"
#include "core/db/checkpointer.h"
#include "core/db/database.h"
#include "core/format/wal.h"
#include "core/hnsw/config.h"

namespace tessarine {

// The fields an update replaces; absent fields keep their stored value.
struct DocumentPatch {
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::optional<Metadata> metadata;
};

class WritePath {
 public:
  // `wal` and `checkpointer` are null for a database in memory. Everything
  // given must outlive the write path.
  WritePath(Database& registry, Executor& executor, SyncWriteAheadLog* wal,
            Checkpointer* checkpointer);

  // The operations of the same names on Engine (db/engine.h).
  Status create_collection(std::string name, uint64_t dimension, const HnswConfig& config);
  Result<bool> delete_collection(std::string name);
  Result<Uuid> insert(const std::string& collection, Document document,
                      std::vector<float> embedding);
  Result<std::vector<Uuid>> batch_insert(const std::string& collection,
                                         std::vector<DocumentAndEmbedding> documents);
  Result<bool> delete_document(const std::string& collection, const Uuid& id);
  Result<Uuid> upsert(const std::string& collection, Document document,
                      std::vector<float> embedding);
  Result<std::vector<Uuid>> batch_upsert(const std::string& collection,
                                         std::vector<DocumentAndEmbedding> documents);
  Result<bool> update(const std::string& collection, const Uuid& id, DocumentPatch patch);
  Result<uint64_t> delete_many(const std::string& collection, const std::vector<Uuid>& ids,
                               const std::optional<Filter>& filter);

 private:
  // Appends the entry when the database has a log.
  Status log(const WalEntry& entry);
  // One logged change to a collection: plan(collection) checks the request
  // against the collection as every earlier change left it and returns the
  // entry to log, or nothing when there is nothing to change; the entry is
  // then logged and applied as checked.
  template <typename Plan>
  Result<AppliedChange> write(const std::string& collection, Plan&& plan);
  // The same for a change that only adds the documents `ids`: it waits for
  // the disk without the collection's write_mutex, so that several such
  // changes to one collection share a sync, and is applied in log order.
  template <typename Plan>
  Result<AppliedChange> write_new_documents(const std::string& collection,
                                            std::span<const Uuid> ids, Plan&& plan);
  // Lets the checkpointer know a write has finished.
  void after_write();

  Database& registry_;
  Executor& executor_;
  SyncWriteAheadLog* const wal_;
  Checkpointer* const checkpointer_;
  // What an insert does while it waits for its group to be linked: takes
  // part in the linking. Only in memory: with a log, writers wait for the
  // disk far longer than spinning pays for (measured slower), and with one
  // thread there is nobody to spin beside.
  const WritePipeline::Help help_;
};

}  // namespace tessarine
