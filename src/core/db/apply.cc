/*
 * Turns each logged entry into a change (deletes, then inserts) and applies it to a collection,
 * while create and delete collection entries go to the registry instead. apply_entry, used at
 * open, first drops the inserts that would fail. apply_checked_entry applies one entry.
 * apply_checked_inserts merges several entries' inserts into one insert_documents call when the
 * collection has room for all of them.
 */
#include "core/db/apply.h"

#include <limits>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/hash_map.h"
#include "core/collection/collection_ops.h"

namespace tessarine {
namespace {

using Batch = std::vector<DocumentAndEmbedding>;

// The entry's deletes and inserts, in the order they apply.
struct DocumentChange {
  std::vector<Uuid> deletes;
  Batch inserts;
};

// Consumes the entry by moving documents and embeddings out; a collection entry matches no branch
// and yields an empty change.
DocumentChange as_change(WalEntry&& entry) {
  return std::visit(
      [](auto& e) -> DocumentChange {
        using E = std::decay_t<decltype(e)>;
        DocumentChange change;
        if constexpr (std::is_same_v<E, InsertDocumentEntry>) {
          change.inserts.emplace_back(std::move(e.document), std::move(e.embedding));
        } else if constexpr (std::is_same_v<E, BatchInsertEntry>) {
          change.inserts = std::move(e.documents);
        } else if constexpr (std::is_same_v<E, DeleteDocumentEntry>) {
          change.deletes.push_back(e.id);
        } else if constexpr (std::is_same_v<E, UpdateDocumentEntry>) {
          // A replacement: the old version goes, the new one comes in whole.
          change.deletes.push_back(e.id);
          change.inserts.emplace_back(std::move(e.document), std::move(e.embedding));
        } else if constexpr (std::is_same_v<E, BatchWriteEntry>) {
          change.deletes = std::move(e.deletes);
          change.inserts = std::move(e.inserts);
        }
        return change;
      },
      entry);
}

Result<AppliedChange> apply_change(LockedCollection& collection, DocumentChange&& change,
                                   Executor& executor) {
  AppliedChange applied;
  // Deletes run first, so an update's new version can take the id its old version frees.
  applied.deleted += delete_documents(collection, change.deletes);
  if (change.inserts.empty()) return applied;
  applied.inserted.reserve(change.inserts.size());
  for (Result<Uuid>& outcome : insert_documents(collection, std::move(change.inserts), executor)) {
    // The first failing item ends the loop, and its status replaces the whole result, including
    // the delete count.
    if (!outcome.ok()) return outcome.status();
    applied.inserted.push_back(*outcome);
  }
  return applied;
}

// Whether the collection has internal ids left for `count` more documents.
// Only the write path inserts, and a rebuild only frees ids, so the answer
// holds until the caller inserts.
bool has_room(const LockedCollection& collection, std::size_t count) {
  std::shared_lock guard(collection.lock);
  // Example: with 10 ids used, count may be at most 2^32 - 11.
  return count <= std::numeric_limits<uint32_t>::max() - collection.data.internal_to_uuid.size();
}

// Drops the inserts that cannot be applied to the collection as it stands
// once the change's deletes are made.
void keep_insertable(const LockedCollection& collection, DocumentChange& change) {
  std::shared_lock guard(collection.lock);
  const Collection& c = collection.data;
  HashSet<Uuid> deleted(change.deletes.begin(), change.deletes.end());
  HashSet<Uuid> seen;
  // An id counts as live only when it is present and not deleted by this same change, so an
  // update's new version stays. An insert is also dropped when its embedding fails check_embedding
  // or its id came earlier in the batch; because of short-circuiting, seen only records ids that
  // passed both earlier tests.
  std::erase_if(change.inserts, [&](const auto& item) {
    const Uuid& id = item.first.id;
    const bool live = c.documents.contains(id) && !deleted.contains(id);
    return !check_embedding(c, item.second).ok() || live || !seen.insert(id).second;
  });
}

}  // namespace

Status apply_collection_entry(Database& registry, WalEntry&& entry, bool* existed) {
  if (auto* create = std::get_if<CreateCollectionEntry>(&entry)) {
    return registry.create_locked(std::move(create->name), create->dimension, create->config);
  }
  if (auto* drop = std::get_if<DeleteCollectionEntry>(&entry)) {
    CollectionHandle removed = registry.erase_locked(drop->name);
    // existed is optional; a null pointer skips the report.
    if (existed != nullptr) *existed = removed != nullptr;
    return Status::Ok();
  }
  return Status::InvalidArgument("not a collection entry");
}

Result<AppliedChange> apply_checked_entry(LockedCollection& collection, WalEntry&& entry,
                                          Executor& executor) {
  // Create and delete collection entries are refused here.
  if (entry_collection(entry) == nullptr) return Status::InvalidArgument("not a document entry");
  return apply_change(collection, as_change(std::move(entry)), executor);
}

std::vector<Result<AppliedChange>> apply_checked_inserts(LockedCollection& collection,
                                                         std::vector<WalEntry> entries,
                                                         Executor& executor) {
  std::vector<Result<AppliedChange>> outcomes;
  outcomes.reserve(entries.size());
  std::vector<DocumentChange> changes;
  changes.reserve(entries.size());
  std::size_t total = 0;
  for (WalEntry& entry : entries) {
    changes.push_back(as_change(std::move(entry)));
    total += changes.back().inserts.size();
  }
  // A single entry, or a batch too large to fit, goes through apply_change per entry, so each
  // entry goes in or fails on its own. The merged path below gathers only each change's inserts.
  if (changes.size() == 1 || !has_room(collection, total)) {
    // Each entry in or out whole, as replay applies them.
    for (DocumentChange& change : changes) {
      outcomes.push_back(apply_change(collection, std::move(change), executor));
    }
    return outcomes;
  }
  Batch all;
  all.reserve(total);
  for (DocumentChange& change : changes) {
    AppliedChange applied;
    applied.inserted.reserve(change.inserts.size());
    for (auto& item : change.inserts) {
      // Each outcome is filled with its entry's ids before inserting; its size later marks which
      // items of `all` belong to that entry.
      applied.inserted.push_back(item.first.id);
      all.push_back(std::move(item));
    }
    outcomes.push_back(std::move(applied));
  }
  // Each entry gets the first failure among its own items.
  std::vector<Result<Uuid>> items = insert_documents(collection, std::move(all), executor);
  std::size_t at = 0;
  for (std::size_t e = 0; e < changes.size(); ++e) {
    // Example: entries with 2 and 3 inserts own items [0, 2) and [2, 5).
    const std::size_t count = outcomes[e]->inserted.size();
    for (std::size_t i = at; i < at + count; ++i) {
      if (!items[i].ok()) {
        outcomes[e] = items[i].status();
        break;
      }
    }
    at += count;
  }
  return outcomes;
}

const std::string* entry_collection(const WalEntry& entry) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CreateCollectionEntry> ||
                      std::is_same_v<E, DeleteCollectionEntry>) {
          return nullptr;
        } else {
          return &e.collection;
        }
      },
      entry);
}

void apply_entry(Database& registry, WalEntry&& entry, Executor& executor) {
  const std::string* name = entry_collection(entry);
  if (name == nullptr) {
    (void)apply_collection_entry(registry, std::move(entry));
    return;
  }
  CollectionHandle handle = registry.find_locked(*name);
  // Entries for a collection that no longer exists are skipped.
  if (handle == nullptr) return;
  DocumentChange change = as_change(std::move(entry));
  // Filtering first keeps the inserts keep_insertable can foresee failing from cutting the entry
  // short.
  keep_insertable(*handle, change);
  (void)apply_change(*handle, std::move(change), executor);
}

}  // namespace tessarine
