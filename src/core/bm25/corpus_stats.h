// The corpus figures BM25 scores with: the number of documents it counts,
// the sum of their lengths and each query term's document frequency. A
// collection spread over several shards scores as one index holding all the
// documents when every shard is searched with the figures summed over the
// shards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/hash_map.h"
#include "core/base/status.h"
#include "core/bm25/inverted_index.h"

namespace tessarine {

// Figures that replace an index's own in bm25_search.
struct CorpusStats {
  uint64_t documents = 0;     // N
  uint64_t total_length = 0;  // the sum of the counted documents' lengths; avgdl = L / N
  HashMap<std::string, uint64_t> document_frequency;  // term -> documents holding it
};

// What an index itself scores `query` with: its document count, its total
// length, and the document frequency of each distinct term of the query
// (after tokenization; 0 for a term no document holds), in the order the
// terms first appear.
struct QueryTermStats {
  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::vector<std::pair<std::string, uint64_t>> terms;
};

// The caller holds the index's collection lock (shared is enough).
QueryTermStats query_term_stats(const InvertedIndex& index, std::string_view query);

// The same figures for every term some document holds, in no particular
// order: what a coordinator keeps to score any query over shards that do
// not change. The caller holds the collection lock.
QueryTermStats vocabulary_term_stats(const InvertedIndex& index);

// Checks figures given for a search of `query`: they must describe a corpus
// that can exist, and name every term of the query. InvalidArgument when
//   - a term of the query has no document frequency;
//   - a document frequency exceeds the document count or the total length
//     (each document holding a term has at least that term);
//   - the total length is not 0 while the document count is.
// The total length may be below the document count: a document whose text
// gives no terms counts with length 0.
Status check_corpus_stats(const CorpusStats& stats, std::string_view query);

}  // namespace tessarine
