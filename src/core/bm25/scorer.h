// BM25 (k1 = 1.2, b = 0.75) over an InvertedIndex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/top_k.h"
#include "core/bm25/corpus_stats.h"
#include "core/bm25/inverted_index.h"

namespace tessarine {

struct Bm25Options {
  // Figures that replace the index's own: N, avgdl = total_length / N and
  // each query term's document frequency. They must have passed
  // check_corpus_stats for the query. With N = 0 nothing is ranked.
  const CorpusStats* corpus = nullptr;
  // When set, only these documents are ranked: doc id i when bit i % 64 of
  // word i / 64 is set (ids beyond the words are left out). The others are
  // skipped as if they held none of the terms, so the result is the best k
  // among the admitted documents, each scored exactly as without the set.
  std::optional<std::span<const uint64_t>> admitted;
};

// At most k (doc id, score) pairs: the best k by score, and among equal
// scores the higher ids (select_top_k's rule), ordered by descending score
// and, among equal scores, by descending id.
//
// Walks the query terms' posting lists in document order and skips the
// documents (and whole blocks of postings) whose score bounds cannot reach
// the k-th best score found so far. The result, scores included bit for bit,
// is that of bm25_search_exhaustive. Safe to call from several threads at
// once on an index nobody modifies.
RankedList bm25_search(const InvertedIndex& index, std::string_view query, uint64_t k,
                       const Bm25Options& options = {});

// What one bm25_search did, for tests and benchmarks.
struct Bm25SearchStats {
  uint64_t postings = 0;    // in the query terms' lists, repetitions counted once
  uint64_t scored = 0;      // documents whose full score was computed
  bool exhaustive = false;  // true when the lists had to be scored exhaustively
};

// bm25_search that also reports its work into *stats.
RankedList bm25_search(const InvertedIndex& index, std::string_view query, uint64_t k,
                       Bm25SearchStats& stats);
RankedList bm25_search(const InvertedIndex& index, std::string_view query, uint64_t k,
                       const Bm25Options& options, Bm25SearchStats& stats);

// The same result, computed by scoring every posting of every query term.
// The reference for bm25_search; also taken by bm25_search when a posting
// list is not in ascending id order.
RankedList bm25_search_exhaustive(const InvertedIndex& index, std::string_view query, uint64_t k,
                                  const Bm25Options& options = {});

}  // namespace tessarine
