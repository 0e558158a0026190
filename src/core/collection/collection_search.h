// The search paths of one collection: vector, filtered vector, keyword,
// hybrid and filtered hybrid. A search reads the collection under its shared
// lock and hands back shared documents, which stay valid after the lock is
// released (and even after the documents are deleted).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/bm25/corpus_stats.h"
#include "core/collection/collection.h"
#include "core/collection/document.h"
#include "core/collection/filter.h"
#include "core/collection/scored_document.h"

namespace tessarine {

struct SearchRequest {
  std::optional<std::vector<float>> query_embedding;  // vector or hybrid search
  std::optional<std::string> query_text;              // keyword or hybrid search
  uint64_t k = 10;                                    // at most this many results
  // Results scoring below this are dropped (vector and hybrid searches only).
  std::optional<float> min_similarity;
  float alpha = 0.7f;  // linear fusion: weight of the vector side, 1 - alpha for keywords
  std::string fusion_method = "rrf";  // exactly "linear" selects linear fusion; else RRF
  // Present (even when empty) restricts every path to the documents it
  // admits: each path returns its best k among them.
  std::optional<Filter> filter;
  // The graph walk's beam width for this search alone (vector and hybrid
  // paths); nothing means the collection's ef_search.
  std::optional<uint64_t> ef_search;
  // Rescoring (vector and hybrid paths): r >= 1 walks the graph on the 8-bit
  // codes with a beam of at least r * k and measures the best r * k exactly
  // against the raw vectors, which the collection must keep. Nothing keeps
  // the collection's own way of measuring.
  std::optional<uint64_t> rescore;
  // Corpus figures BM25 scores with instead of the collection's own (for a
  // collection spread over shards: the figures summed over all of them).
  // Checked with check_corpus_stats against the query text.
  std::shared_ptr<const CorpusStats> bm25_stats;
};

// The two ranked lists a hybrid search fuses, before fusion: each path's
// best k (among the filter's documents when there is a filter) with its raw
// scores, best first. A list is empty when its query is not given.
struct SearchComponents {
  std::vector<ScoredDocument> vector;   // the graph's order, scores 1 - distance
  std::vector<ScoredDocument> keyword;  // BM25's order and scores
};

// Checks a query embedding against the collection before any index access:
// its length must equal the collection's dimension and every component must
// be finite.
Status check_query_embedding(const Collection& collection, std::span<const float> query);

// Checks a request's rescore factor against the collection: at least 1, and
// only on a collection that stores raw vectors.
Status check_rescore(const Collection& collection, const SearchRequest& request);

// Runs the path the request selects and returns at most k documents, best
// first. Fails with InvalidArgument when neither a query embedding nor a
// query text is given, when the query embedding fails
// check_query_embedding, when the rescore factor fails check_rescore, or
// when bm25_stats fail check_corpus_stats. A k
// beyond the collection's size returns every match; no memory is reserved
// beyond what the collection holds. A hybrid search returns
// fuse(search_components(...)) with the request's fusion options.
Result<std::vector<ScoredDocument>> search_collection(const LockedCollection& collection,
                                                      const SearchRequest& request);

// The lists a hybrid search with this request would fuse (min_similarity,
// alpha and fusion_method are not used). Fails as search_collection does.
Result<SearchComponents> search_components(const LockedCollection& collection,
                                           const SearchRequest& request);

}  // namespace tessarine
