#include "core/collection/collection_search.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <string>

#include "core/base/top_k.h"
#include "core/bm25/scorer.h"
#include "core/collection/filter_plan.h"
#include "core/collection/hybrid.h"
#include "core/hnsw/search.h"

namespace tessarine {
namespace {

// No search can find more results than the collection has internal ids, so
// k is cut to that before it reaches an engine: a k of 2^64 - 1 then costs no
// more than a k equal to the collection's size.
uint64_t bounded_k(const Collection& c, uint64_t k) {
  return std::min<uint64_t>(k, c.internal_to_uuid.size());
}

// Appends the live document with internal id `id`; stale ids are skipped.
void append_resolved(const Collection& c, uint32_t id, float score,
                     std::vector<ScoredDocument>& out) {
  if (id >= c.internal_to_uuid.size()) return;
  const auto found = c.documents.find(c.internal_to_uuid[id]);
  if (found == c.documents.end()) return;
  out.push_back({found->second, score});
}

bool below_threshold(float score, const std::optional<float>& min_similarity) {
  return min_similarity.has_value() && score < *min_similarity;
}

bool is_tombstoned(const HnswIndex& index, uint32_t id) {
  return id < index.deleted.size() && index.deleted[id] != 0;
}

// The beam width a request asks for; 0 means the collection's ef_search.
// An explicit 0 asks for the narrowest beam (k), not for the default.
uint64_t request_ef(const SearchRequest& request) {
  return request.ef_search ? std::max<uint64_t>(*request.ef_search, 1) : 0;
}

// A vector hit's score: larger is better.
float similarity(float distance) { return 1.0f - distance; }

std::vector<ScoredDocument> resolve_vector_hits(const Collection& c,
                                                const std::vector<DistanceId>& hits,
                                                const std::optional<float>& min_similarity) {
  std::vector<ScoredDocument> out;
  out.reserve(hits.size());
  for (const auto& [distance, id] : hits) {
    const float score = similarity(distance);
    if (below_threshold(score, min_similarity)) continue;
    append_resolved(c, id, score, out);
  }
  return out;
}

// The rescore factor a request asks for; 0 for none.
uint64_t request_rescore(const SearchRequest& request) { return request.rescore.value_or(0); }

// The k nearest by the graph (or, with a filter, the cheaper of the walk and
// the scan), with the request's beam and rescoring.
std::vector<DistanceId> nearest(const Collection& c, std::span<const float> query,
                                const SearchRequest& request, const AdmittedSet* admitted) {
  const uint64_t k = bounded_k(c, request.k);
  return admitted != nullptr
             ? filtered_knn(c, query, k, *admitted, request_ef(request), request_rescore(request))
             : knn_search(c.hnsw, query, k, request_ef(request), request_rescore(request));
}

// BM25's best k among the admitted documents (all without a filter), with
// the request's corpus figures. min_similarity does not apply here.
std::vector<ScoredDocument> keyword_search(const Collection& c, const SearchRequest& request,
                                           const AdmittedSet* admitted) {
  if (admitted != nullptr && admitted->size() == 0) return {};
  Bm25Options options;
  options.corpus = request.bm25_stats.get();
  if (admitted != nullptr) options.admitted = std::span<const uint64_t>(admitted->bits);
  const RankedList hits =
      bm25_search(c.inverted_index, *request.query_text, bounded_k(c, request.k), options);
  std::vector<ScoredDocument> out;
  out.reserve(hits.size());
  for (const auto& [id, score] : hits) append_resolved(c, id, score, out);
  return out;
}

// The vector side of a hybrid search: the graph walk's (or the filtered
// search's) k nearest, tombstones dropped, with no threshold.
std::vector<ScoredDocument> vector_candidates(const Collection& c, std::span<const float> query,
                                              const SearchRequest& request,
                                              const AdmittedSet* admitted) {
  const std::vector<DistanceId> hits = nearest(c, query, request, admitted);
  std::vector<ScoredDocument> out;
  out.reserve(hits.size());
  for (const auto& [distance, id] : hits) {
    if (is_tombstoned(c.hnsw, id)) continue;
    append_resolved(c, id, similarity(distance), out);
  }
  return out;
}

// Everything a request is checked for before any index access.
Status check_request(const Collection& c, const SearchRequest& request) {
  if (!request.query_embedding.has_value() && !request.query_text.has_value()) {
    return Status::InvalidArgument("at least one of query_embedding or query_text is required");
  }
  if (request.query_embedding.has_value()) {
    if (Status s = check_query_embedding(c, *request.query_embedding); !s.ok()) return s;
  }
  if (Status s = check_rescore(c, request); !s.ok()) return s;
  if (request.bm25_stats != nullptr) {
    return check_corpus_stats(*request.bm25_stats, request.query_text.value_or(""));
  }
  return Status::Ok();
}

// Each side is asked for k candidates, among the filter's documents when
// there is a filter; fusion keeps at most k.
SearchComponents components(const Collection& c, const SearchRequest& request) {
  SearchComponents out;
  if (request.k == 0) return out;
  std::optional<AdmittedSet> admitted;
  if (request.filter.has_value()) admitted = admit(c, *request.filter);
  const AdmittedSet* only = admitted ? &*admitted : nullptr;
  if (request.query_embedding.has_value()) {
    out.vector = vector_candidates(c, *request.query_embedding, request, only);
  }
  if (request.query_text.has_value()) out.keyword = keyword_search(c, request, only);
  return out;
}

FusionOptions fusion_options(const SearchRequest& request) {
  return {request.k, request.fusion_method, request.alpha, request.min_similarity};
}

}  // namespace

Status check_query_embedding(const Collection& collection, std::span<const float> query) {
  if (query.size() != collection.dimension) {
    return Status::InvalidArgument("query embedding has " + std::to_string(query.size()) +
                                   " dimensions, but collection '" + collection.name +
                                   "' expects " + std::to_string(collection.dimension));
  }
  if (!std::all_of(query.begin(), query.end(), [](float x) { return std::isfinite(x); })) {
    return Status::InvalidArgument("query embedding contains NaN or infinite values");
  }
  return Status::Ok();
}

Status check_rescore(const Collection& collection, const SearchRequest& request) {
  if (!request.rescore.has_value()) return Status::Ok();
  if (*request.rescore == 0) return Status::InvalidArgument("rescore must be at least 1, got 0");
  if (!collection.hnsw.config.store_raw_vectors) {
    return Status::InvalidArgument("rescore needs raw vectors, but collection '" + collection.name +
                                   "' was created without store_raw_vectors");
  }
  return Status::Ok();
}

Result<std::vector<ScoredDocument>> search_collection(const LockedCollection& locked,
                                                      const SearchRequest& request) {
  std::shared_lock guard(locked.lock);
  const Collection& c = locked.data;
  if (Status s = check_request(c, request); !s.ok()) return s;
  if (request.k == 0) return std::vector<ScoredDocument>{};

  if (!request.query_embedding.has_value()) {
    if (!request.filter.has_value()) return keyword_search(c, request, nullptr);
    const AdmittedSet admitted = admit(c, *request.filter);
    return keyword_search(c, request, &admitted);
  }
  const std::span<const float> query = *request.query_embedding;

  if (!request.query_text.has_value()) {
    if (!request.filter.has_value()) {
      return resolve_vector_hits(c, nearest(c, query, request, nullptr), request.min_similarity);
    }
    const AdmittedSet admitted = admit(c, *request.filter);
    return resolve_vector_hits(c, nearest(c, query, request, &admitted), request.min_similarity);
  }
  const SearchComponents lists = components(c, request);
  return fuse(lists.vector, lists.keyword, fusion_options(request));
}

Result<SearchComponents> search_components(const LockedCollection& locked,
                                           const SearchRequest& request) {
  std::shared_lock guard(locked.lock);
  const Collection& c = locked.data;
  if (Status s = check_request(c, request); !s.ok()) return s;
  return components(c, request);
}

}  // namespace tessarine
