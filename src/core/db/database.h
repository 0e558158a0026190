// The registry of collections: name -> entry behind one reader-writer lock.
// An entry holds the collection (a CollectionHandle) and what the write path
// keeps for it: the mutex that orders its changes in the log and the
// pipeline of its inserts in flight. Names are arbitrary UTF-8 strings
// compared byte for byte. A handle is registered under one name at most.
// Lock order: the registry lock before an entry's write_mutex, before the
// collection's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/hash_map.h"
#include "core/base/rwlock.h"
#include "core/base/status.h"
#include "core/collection/collection.h"
#include "core/db/write_pipeline.h"
#include "core/hnsw/config.h"

namespace tessarine {

// The error of every lookup of a collection that is not there (KeyError in
// Python): "collection '{name}' not found".
Status collection_not_found(std::string_view name);

// A registered collection and the order of the writes to it.
struct CollectionEntry {
  explicit CollectionEntry(CollectionHandle collection) : collection(std::move(collection)) {}

  const CollectionHandle collection;
  // Held while a change is checked and takes its place in the log, and for
  // changes that need the collection to themselves until they are applied,
  // so that the log holds the collection's changes in the order memory gets
  // them. Taken before the collection's lock; searches never take it.
  std::mutex write_mutex;
  // Inserts that wait for the disk without write_mutex (see WritePipeline).
  WritePipeline pipeline;
};

using EntryHandle = std::shared_ptr<CollectionEntry>;

class Database {
 public:
  // Fails with "Collection '{}' already exists" when the name is taken; the
  // existing collection is left untouched. The default configuration is used
  // when none is given.
  Status create_collection(std::string name, uint64_t dimension,
                           std::optional<HnswConfig> config = std::nullopt);

  // True when a collection of that name existed.
  bool delete_collection(std::string_view name);

  // A new owner of the named collection, or nullptr.
  CollectionHandle get_collection(std::string_view name) const;

  // The names in the registry's (unspecified) iteration order.
  std::vector<std::string> list_collections() const;

  // Registers a ready collection, releasing any handle stored under the
  // name. Fails (kInvalidArgument, changing nothing) when the handle is
  // already registered under another name: one collection, one name.
  Status insert_or_replace(std::string name, CollectionHandle handle);

  // Calls fn(name, handle) for every collection under the registry's shared
  // lock; used to sum sizes across collections.
  template <typename Fn>
  void for_each_collection(Fn&& fn) const {
    std::shared_lock guard(lock_);
    for (const auto& [name, entry] : collections_) fn(name, entry->collection);
  }

  std::size_t size() const;

  // The same operations for a caller that holds lock() itself (shared for
  // find_locked, exclusive for the others), so that it can make a change
  // and write its log entry as one step.
  RwLock& lock() const { return lock_; }
  CollectionHandle find_locked(std::string_view name) const;
  // The entry of the named collection, or nullptr; shared, for a write.
  EntryHandle find_entry_locked(std::string_view name) const;
  Status create_locked(std::string name, uint64_t dimension, const HnswConfig& config);
  CollectionHandle erase_locked(std::string_view name);
  // Registers `handle` under `name`, releasing what was there; the caller
  // makes sure the handle has no other name.
  void replace_locked(std::string name, CollectionHandle handle);

 private:
  mutable RwLock lock_;
  HashMap<std::string, EntryHandle> collections_;
};

}  // namespace tessarine
