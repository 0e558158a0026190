// Document operations on one collection. They keep its five structures in
// step: the documents map, the two id tables, the HNSW index and the
// inverted index. Each takes the collection's lock itself (exclusive for
// changes, shared for reads).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/base/executor.h"
#include "core/base/status.h"
#include "core/collection/collection.h"
#include "core/collection/document.h"

namespace tessarine {

// Checks that an embedding can enter the collection: its length equals the
// collection's dimension and every component is finite (a NaN would break
// the graph's ordering for every later query).
Status check_embedding(const Collection& collection, std::span<const float> embedding);

// Inserts a document with its embedding. Fails (changing nothing) when the
// embedding fails check_embedding or the id belongs to a live document
// ("document '{}' already exists"). An id that was deleted since the last
// rebuild gets a new internal id; its old graph node and id-table slot stay
// as a tombstone under a fresh placeholder id, so both id tables keep one
// entry per internal id.
Result<Uuid> insert_document(LockedCollection& collection, Document document,
                             std::span<const float> embedding);

// A document with its embedding, as batches carry them.
using DocumentAndEmbedding = std::pair<Document, std::vector<float>>;

// Inserts a batch as insert_document would insert its documents one after
// another, in batch order: an item whose embedding fails check_embedding, or
// whose id is live (or came earlier in the batch), is skipped, and the items
// may come from different callers. Returns each item's outcome: its id, or
// why it was skipped. The work runs on `executor`'s threads: embeddings are
// checked and quantized and texts tokenized before the collection's lock is
// taken; then, under the exclusive lock, the items enter the tables and the
// keyword and metadata indexes in order and the graph links all of them at
// once (HnswIndex::insert_batch), so a search sees none of the batch or all.
std::vector<Result<Uuid>> insert_documents(LockedCollection& collection,
                                           std::vector<DocumentAndEmbedding> batch,
                                           Executor& executor);

// True when the id was a live document. The node stays as a tombstone.
bool delete_document(LockedCollection& collection, const Uuid& id);
// delete_document for each of `ids` under one exclusive lock; returns how
// many were live. Keyword lists that several of them share are searched
// once.
uint64_t delete_documents(LockedCollection& collection, std::span<const Uuid> ids);

// Another owner of the stored document, or nullptr when it is not live.
std::shared_ptr<const Document> get_document(const LockedCollection& collection, const Uuid& id);

// True when the id is a live document.
bool contains_document(const LockedCollection& collection, const Uuid& id);

// Approximate bytes held by the collection's documents and indexes.
uint64_t estimate_memory_bytes(const LockedCollection& collection);
// The same, for a caller that already holds the collection's lock.
uint64_t estimate_memory_bytes_locked(const Collection& collection);

// Calls fn(internal id, document) for every live document in internal-id
// order, which is insertion order (a rebuild keeps it). The caller holds the
// collection's lock.
template <typename Fn>
void for_each_live_document(const Collection& c, Fn&& fn) {
  for (uint32_t internal = 0; internal < c.internal_to_uuid.size(); ++internal) {
    // A deleted or replaced slot's id is no longer live, or is live elsewhere.
    auto slot = c.uuid_to_internal.find(c.internal_to_uuid[internal]);
    if (slot == c.uuid_to_internal.end() || slot->second != internal) continue;
    auto it = c.documents.find(slot->first);
    if (it != c.documents.end()) fn(internal, it->second);
  }
}

// Calls fn(internal id, document) for the live documents from internal id
// `first` on, in insertion order, while fn returns true: a page read from
// there costs the page (and the tombstones in it), not what lies before.
template <typename Fn>
void for_each_live_document_from(const Collection& c, uint32_t first, Fn&& fn) {
  for (std::size_t internal = first; internal < c.internal_to_uuid.size(); ++internal) {
    auto slot = c.uuid_to_internal.find(c.internal_to_uuid[internal]);
    if (slot == c.uuid_to_internal.end() || slot->second != internal) continue;
    auto it = c.documents.find(slot->first);
    if (it != c.documents.end() && !fn(static_cast<uint32_t>(internal), it->second)) return;
  }
}

// Builds the metadata index from the live documents (after a snapshot is
// loaded). The caller holds the collection exclusively or owns it alone.
void rebuild_metadata_index(Collection& collection);

// The live documents in insertion order (the order of their internal ids).
std::vector<std::shared_ptr<const Document>> live_documents(const LockedCollection& collection);

// Number of live documents.
uint64_t document_count(const LockedCollection& collection);

}  // namespace tessarine
