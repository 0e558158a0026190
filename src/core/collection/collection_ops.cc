/*
 * Inserts, deletes and reads documents of a LockedCollection, and estimates its memory. Writers
 * check and quantize embeddings (and, for batches, tokenize text) before taking the exclusive
 * lock. Under that lock they give each new id an internal id in both id tables, index its text and
 * metadata, and link its vector into the HNSW graph. Every change to the documents map is also
 * made under ids_mutex. Readers take the shared lock and return shared pointers, so a returned
 * document outlives a later delete.
 */
#include "core/collection/collection_ops.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/bm25/tokenizer.h"
#include "core/quantization/scalar.h"

namespace tessarine {
namespace {

// A fresh id that names no document and no slot of the collection, used to
// keep a retired internal id's slot in both id tables.
Uuid unused_placeholder_id(const Collection& c) {
  // Drawn again until the id is in neither id table nor the documents map, so a placeholder never
  // aliases a real or earlier document.
  Uuid id;
  do {
    id = generate_uuid_v4();
  } while (c.uuid_to_internal.contains(id) || c.documents.contains(id));
  return id;
}

Status already_exists(const Uuid& id) {
  return Status::InvalidArgument("document '" + format_uuid(id) + "' already exists");
}

// Gives `id` the next internal id in both tables. A deleted document's id
// that comes back leaves its old slot to a fresh placeholder.
uint32_t take_internal_id(Collection& c, const Uuid& id) {
  // Internal ids are dense and handed out in order: with 5 slots taken, the new id is 5.
  const auto internal_id = static_cast<uint32_t>(c.internal_to_uuid.size());
  if (auto previous = c.uuid_to_internal.find(id); previous != c.uuid_to_internal.end()) {
    // The slot is copied out first: the emplace may rehash and free `previous`.
    const uint32_t old_slot = previous->second;
    // The old slot stays mapped, now to a placeholder, so every slot keeps exactly one owner in
    // both tables once `id` is moved to the new slot below.
    const Uuid placeholder = unused_placeholder_id(c);
    c.internal_to_uuid[old_slot] = placeholder;
    c.uuid_to_internal.emplace(placeholder, old_slot);
  }
  c.uuid_to_internal[id] = internal_id;
  c.internal_to_uuid.push_back(id);
  return internal_id;
}

Status check_room(const Collection& c) {
  // Refuses once 2^32 - 1 slots exist, so the new id, equal to the table's size, stays below the
  // largest uint32_t.
  if (c.internal_to_uuid.size() >= std::numeric_limits<uint32_t>::max()) {
    return Status::InvalidArgument("collection '" + c.name + "' is full (2^32 - 1 internal ids)");
  }
  return Status::Ok();
}

}  // namespace

Status check_embedding(const Collection& collection, std::span<const float> embedding) {
  // The length is checked first; the value scan runs only on embeddings of the right size.
  if (embedding.size() != collection.dimension) {
    return Status::InvalidArgument("embedding has " + std::to_string(embedding.size()) +
                                   " dimensions, but collection '" + collection.name +
                                   "' expects " + std::to_string(collection.dimension));
  }
  for (float x : embedding) {
    if (!std::isfinite(x)) {
      return Status::InvalidArgument("embedding contains NaN or infinite values");
    }
  }
  return Status::Ok();
}

Result<Uuid> insert_document(LockedCollection& locked, Document document,
                             std::span<const float> embedding) {
  // Checking and quantizing need no lock, so they run before the exclusive lock is taken.
  if (Status s = check_embedding(locked.data, embedding); !s.ok()) return s;
  QuantizedVector quantized = QuantizedVector::quantize(embedding);

  std::unique_lock guard(locked.lock);
  Collection& c = locked.data;
  const Uuid id = document.id;
  // Checked under the lock, because another writer may have added the id since the caller last
  // looked.
  if (c.documents.contains(id)) return already_exists(id);
  if (Status s = check_room(c); !s.ok()) return s;
  const uint32_t internal_id = take_internal_id(c, id);
  c.inverted_index.add_document(internal_id, document.text);
  c.metadata_index.add(internal_id, document.metadata);
  c.hnsw.insert(internal_id, embedding, std::move(quantized));
  // The document enters the map only after its text, metadata and vector are indexed.
  std::lock_guard ids(locked.ids_mutex);
  c.documents.emplace(id, std::make_shared<const Document>(std::move(document)));
  return id;
}

// Checking, quantizing and tokenizing one item is short next to handing
// work to another thread: the few inserts that writers from several threads
// group together are prepared by the thread that applies them.
constexpr std::size_t kItemsWorthSharing = 16;

std::vector<Result<Uuid>> insert_documents(LockedCollection& locked,
                                           std::vector<DocumentAndEmbedding> batch,
                                           Executor& executor) {
  // Outside the lock: the checks, the codes and the terms, item by item.
  std::vector<Result<Uuid>> outcomes(batch.size(), Uuid{});
  std::vector<QuantizedVector> quantized(batch.size());
  std::vector<TokenizedText> terms(batch.size());
  // Each chunk writes only its own indices of outcomes, quantized and terms, so the chunks need no
  // lock between them.
  executor.parallel_for(
      batch.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const auto& [document, embedding] = batch[i];
          if (Status s = check_embedding(locked.data, embedding); !s.ok()) {
            outcomes[i] = std::move(s);
            continue;
          }
          quantized[i] = QuantizedVector::quantize(embedding);
          terms[i] = tokenize(document.text);
        }
      },
      kItemsWorthSharing);

  std::unique_lock guard(locked.lock);
  Collection& c = locked.data;
  // The items that enter, in batch order; their graph nodes follow the
  // collection's last one in that order.
  std::vector<std::size_t> entering;
  entering.reserve(batch.size());
  // Held across the whole loop, since every entering item changes the documents map.
  std::unique_lock ids(locked.ids_mutex);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!outcomes[i].ok()) continue;
    Document& document = batch[i].first;
    const Uuid id = document.id;
    // Also rejects a repeat within this batch: the earlier item with the same id was already put
    // into the map.
    if (c.documents.contains(id)) {
      outcomes[i] = already_exists(id);
      continue;
    }
    if (Status s = check_room(c); !s.ok()) {
      outcomes[i] = std::move(s);
      continue;
    }
    const uint32_t internal_id = take_internal_id(c, id);
    c.inverted_index.add_tokenized(internal_id, terms[i]);
    c.metadata_index.add(internal_id, document.metadata);
    c.documents.emplace(id, std::make_shared<const Document>(std::move(document)));
    outcomes[i] = id;
    entering.push_back(i);
  }
  ids.unlock();  // the ids are in; linking, the long part, needs only the collection's lock
  std::vector<std::span<const float>> embeddings;
  std::vector<QuantizedVector> codes;
  embeddings.reserve(entering.size());
  codes.reserve(entering.size());
  // embeddings and codes are filled in the same order, so position j of both belongs to the j-th
  // entering item.
  for (std::size_t i : entering) {
    embeddings.emplace_back(batch[i].second);
    codes.push_back(std::move(quantized[i]));
  }
  c.hnsw.insert_batch(embeddings, codes, executor);
  return outcomes;
}

bool delete_document(LockedCollection& locked, const Uuid& id) {
  // True only when the document existed and was removed.
  return delete_documents(locked, std::span(&id, 1)) == 1;
}

uint64_t delete_documents(LockedCollection& locked, std::span<const Uuid> ids_ref) {
  // The caller may pass references into the documents map itself.
  const std::vector<Uuid> ids(ids_ref.begin(), ids_ref.end());
  std::vector<std::shared_ptr<const Document>> removed;  // freed after the lock is released
  // These views point into the texts of the documents held by `removed`, so they stay valid
  // through remove_documents.
  std::vector<std::pair<uint32_t, std::string_view>> unindexed;
  std::unique_lock guard(locked.lock);
  Collection& c = locked.data;
  for (const Uuid& id : ids) {
    auto it = c.documents.find(id);
    if (it == c.documents.end()) continue;
    // The pointer is moved out before erase, which would otherwise drop the last reference while
    // the lock is held.
    removed.push_back(std::move(it->second));
    {
      std::lock_guard ids_guard(locked.ids_mutex);
      c.documents.erase(it);
    }
    auto internal = c.uuid_to_internal.find(id);
    // Such a document is still counted as removed, but nothing in the indexes is touched for it.
    if (internal == c.uuid_to_internal.end()) continue;
    const uint32_t internal_id = internal->second;
    // The node stays in the graph; only its deleted flag is set, and only when the id lies within
    // the flag table.
    if (internal_id < c.hnsw.deleted.size()) c.hnsw.deleted[internal_id] = 1;
    c.metadata_index.remove(internal_id, removed.back()->metadata);
    unindexed.emplace_back(internal_id, removed.back()->text);
  }
  // All removed texts go to the keyword index in one call.
  c.inverted_index.remove_documents(unindexed);
  // A repeated id is counted once, since the second lookup misses: {a, a} returns 1.
  return removed.size();
}

std::shared_ptr<const Document> get_document(const LockedCollection& locked, const Uuid& id) {
  std::shared_lock guard(locked.lock);
  auto it = locked.data.documents.find(id);
  // The shared pointer keeps the document alive after the lock is released, even if it is deleted
  // meanwhile.
  return it == locked.data.documents.end() ? nullptr : it->second;
}

bool contains_document(const LockedCollection& locked, const Uuid& id) {
  std::shared_lock guard(locked.lock);
  return locked.data.documents.contains(id);
}

uint64_t document_count(const LockedCollection& locked) {
  std::shared_lock guard(locked.lock);
  return locked.data.documents.size();
}

std::vector<std::shared_ptr<const Document>> live_documents(const LockedCollection& locked) {
  std::shared_lock guard(locked.lock);
  const Collection& c = locked.data;
  std::vector<std::shared_ptr<const Document>> out;
  out.reserve(c.documents.size());
  for_each_live_document(c, [&](uint32_t, const std::shared_ptr<const Document>& document) {
    out.push_back(document);
  });
  return out;
}

// The metadata pointers refer into documents owned by the map, so they stay valid for the assign
// call.
void rebuild_metadata_index(Collection& c) {
  std::vector<std::pair<uint32_t, const Metadata*>> live;
  live.reserve(c.documents.size());
  for_each_live_document(c, [&](uint32_t internal, const std::shared_ptr<const Document>& doc) {
    live.emplace_back(internal, &doc->metadata);
  });
  c.metadata_index.assign(live);
}

// A rough count built from fixed per-entry sizes; the caller must already hold the collection's
// lock.
uint64_t estimate_memory_bytes_locked(const Collection& c) {
  const HnswIndex& h = c.hnsw;
  uint64_t bytes = h.vector_data.size() + c.metadata_index.memory_bytes();
  bytes += 4 * (h.vector_min.size() + h.vector_scale.size() + h.raw_vectors.size());
  bytes += h.pq_codes.size();
  if (h.pq_codebook) bytes += 4 * h.pq_codebook->centroids.size();
  bytes += h.neighbors.memory_bytes() + 8 * h.code_norms.size() +
           sizeof(CodeStats) * h.code_stats.size();
  bytes += h.layers.size() + h.deleted.size();
  for (const auto& [term, postings] : c.inverted_index.postings) {
    // Per term: a fixed 48, its text, and 8 per posting, so a 5-character term with 10 postings
    // counts 133 bytes.
    bytes += 48 + term.size() + 8 * postings.size();
  }
  bytes += 4 * c.inverted_index.doc_lengths.size();
  for (const auto& [id, document] : c.documents) {
    // Per document: a fixed 80, its text length, and 64 for each metadata entry.
    bytes += 80 + document->text.size() + 64 * document->metadata.size();
  }
  bytes += 16 * c.internal_to_uuid.size() + 24 * c.uuid_to_internal.size();
  return bytes;
}

uint64_t estimate_memory_bytes(const LockedCollection& locked) {
  std::shared_lock guard(locked.lock);
  return estimate_memory_bytes_locked(locked.data);
}

}  // namespace tessarine
