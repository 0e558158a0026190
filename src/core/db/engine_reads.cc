// The Engine's reads by id and by filter (count, get_many, find), and the
// reads a coordinator over shards needs (term_stats, search_components).
// Each reads one collection under its shared lock.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "core/bm25/corpus_stats.h"
#include "core/collection/collection_ops.h"
#include "core/collection/filter_plan.h"
#include "core/db/engine.h"

namespace tessarine {
namespace {

// Pairs a document with its embedding. The vector is read from the graph only when the caller asks
// for it and `internal` is below the graph's node count; otherwise the embedding stays empty.
StoredDocument stored(const Collection& c, uint32_t internal,
                      const std::shared_ptr<const Document>& document, bool include_embedding) {
  StoredDocument out{document, {}};
  if (include_embedding && internal < c.hnsw.node_count)
    out.embedding = c.hnsw.node_vector(internal);
  return out;
}

}  // namespace

// Without a filter this is the size of the documents map. With one it is the number of ids the
// filter plan admits.
Result<uint64_t> Engine::count(const std::string& collection,
                               const std::optional<Filter>& filter) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  std::shared_lock guard(handle->lock);
  const Collection& c = handle->data;
  if (!filter) return static_cast<uint64_t>(c.documents.size());
  return static_cast<uint64_t>(admit(c, *filter).size());
}

// Returns one slot per requested id, in request order, so a repeated id yields a repeated entry.
// An id missing from either map gives an empty slot rather than an error.
Result<std::vector<std::optional<StoredDocument>>> Engine::get_many(const std::string& collection,
                                                                    const std::vector<Uuid>& ids,
                                                                    bool include_embedding) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  std::shared_lock guard(handle->lock);
  const Collection& c = handle->data;
  std::vector<std::optional<StoredDocument>> out;
  out.reserve(ids.size());
  for (const Uuid& id : ids) {
    auto document = c.documents.find(id);
    auto internal = c.uuid_to_internal.find(id);
    // Both lookups are needed: `documents` holds the content and `uuid_to_internal` gives the
    // graph node for the embedding.
    if (document == c.documents.end() || internal == c.uuid_to_internal.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(stored(c, internal->second, document->second, include_embedding));
    }
  }
  return out;
}

// Returns a page of documents in insertion order. `after` is a cursor: the page starts strictly
// after that document's internal id. `offset` then skips that many matches, and `limit` caps the
// page. Example: admitted {2,5,7,9}, `after` maps to 5, offset 1, limit 1: first=6, lower_bound
// lands on 7, skipping one reaches 9, and the page is [9].
Result<std::vector<StoredDocument>> Engine::find(const std::string& collection,
                                                 const std::optional<Filter>& filter,
                                                 uint64_t offset, std::optional<uint64_t> limit,
                                                 bool include_embedding,
                                                 const std::optional<Uuid>& after) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  std::shared_lock guard(handle->lock);
  const Collection& c = handle->data;
  // Internal ids follow insertion order; a deleted document keeps its entry
  // in uuid_to_internal (and so its place) until a rebuild.
  uint32_t first = 0;
  if (after) {
    const auto place = c.uuid_to_internal.find(*after);
    // An unknown cursor is an error rather than a restart from the beginning.
    if (place == c.uuid_to_internal.end()) {
      return Status::NotFound("document '" + format_uuid(*after) + "' not found");
    }
    // The +1 keeps the cursor document itself out of the page.
    first = place->second + 1;
  }
  std::vector<StoredDocument> out;
  // Needed because the unfiltered callback pushes before it tests full(), so a zero limit would
  // otherwise return one document.
  if (limit && *limit == 0) return out;
  // Never true when there is no limit.
  const auto full = [&] { return limit && out.size() >= *limit; };
  if (!filter) {
    uint64_t skipped = 0;
    for_each_live_document_from(c, first,
                                [&](uint32_t internal, const std::shared_ptr<const Document>& doc) {
                                  if (skipped < offset) {
                                    ++skipped;
                                    return true;
                                  }
                                  out.push_back(stored(c, internal, doc, include_embedding));
                                  return !full();
                                });
    return out;
  }
  // Admitted ids ascend, which is insertion order.
  const std::vector<uint32_t> admitted = admit(c, *filter).ids;
  // lower_bound relies on the admitted ids ascending and finds the first one at or after the
  // cursor.
  auto next = std::lower_bound(admitted.begin(), admitted.end(), first);
  // The offset is clamped to what remains, so `next` never passes end: with 3 ids left and offset
  // 10 it advances 3 and the page is empty.
  next += static_cast<std::ptrdiff_t>(
      std::min<uint64_t>(offset, static_cast<uint64_t>(admitted.end() - next)));
  for (; next != admitted.end() && !full(); ++next) {
    // Maps the internal id back to its Uuid and then to the document; `at` throws if the document
    // is absent.
    out.push_back(stored(c, *next, c.documents.at(c.internal_to_uuid[*next]), include_embedding));
  }
  return out;
}

Result<QueryTermStats> Engine::term_stats(const std::string& collection,
                                          std::string_view query_text) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  std::shared_lock guard(handle->lock);
  return query_term_stats(handle->data.inverted_index, query_text);
}

Result<QueryTermStats> Engine::vocabulary_stats(const std::string& collection) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  std::shared_lock guard(handle->lock);
  return vocabulary_term_stats(handle->data.inverted_index);
}

Result<SearchComponents> Engine::search_components(const std::string& collection,
                                                   const SearchRequest& request) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  // Takes no lock here; the whole handle is passed on.
  return tessarine::search_components(*handle, request);
}

// Validates every query under the shared lock before any search runs, then searches all queries in
// parallel. A bad rescore setting or embedding fails the whole call before anything is searched.
Result<std::vector<std::vector<ScoredDocument>>> Engine::search_batch(
    const std::string& collection, std::vector<std::vector<float>> queries,
    const SearchRequest& request) const {
  CollectionHandle handle = registry_.get_collection(collection);
  if (handle == nullptr) return collection_not_found(collection);
  // Each query gets its own copy of the shared request, and its embedding is moved into that copy.
  std::vector<SearchRequest> requests(queries.size(), request);
  {
    std::shared_lock guard(handle->lock);
    // Checked once, since it depends on the request and not on the query vectors.
    if (Status s = check_rescore(handle->data, request); !s.ok()) return s;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (Status s = check_query_embedding(handle->data, queries[i]); !s.ok()) return s;
      requests[i].query_embedding = std::move(queries[i]);
    }
  }
  // Both vectors are sized up front so each worker writes only its own indices and needs no lock.
  std::vector<std::vector<ScoredDocument>> results(requests.size());
  std::vector<Status> failures(requests.size());
  executor_.parallel_for(requests.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto found = search_collection(*handle, requests[i]);
      if (found.ok()) {
        results[i] = std::move(found).value();
      } else {
        failures[i] = found.status();
      }
    }
  });
  // Every search runs to completion first; the lowest-index failure is then the result, even if
  // other queries succeeded.
  for (const Status& failure : failures) {
    if (!failure.ok()) return failure;
  }
  return results;
}

}  // namespace tessarine
