// Fusion of a vector ranked list and a keyword ranked list of documents into
// one list: the last step of a hybrid search, and a pure function of the two
// lists, so that a process holding only the lists (for instance the lists
// several shards returned, merged) computes exactly what the search does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/collection/scored_document.h"

namespace tessarine {

struct FusionOptions {
  uint64_t k = 10;                    // at most this many results
  std::string fusion_method = "rrf";  // exactly "linear" selects linear fusion; else RRF
  float alpha = 0.7f;                 // linear fusion: weight of the vector side
  // Fused scores below this are dropped, after the cut to k.
  std::optional<float> min_similarity;
};

// Each list is best first and names a document at most once (documents are
// matched by id; a document in both lists is taken from the vector list).
// The result holds at most k documents ordered by descending fused score
// and, among equal fused scores, by ascending id (byte order, which is the
// order of the ids' text): the top-k cut and the order depend on the lists
// alone, never on where a document is stored.
std::vector<ScoredDocument> fuse(std::span<const ScoredDocument> vector,
                                 std::span<const ScoredDocument> keyword,
                                 const FusionOptions& options);

// Reciprocal rank fusion with k_rrf = 60: the entry at 0-based position i of
// either list adds 1 / (i + 61) to its document; the lists' own scores are
// ignored.
std::vector<ScoredDocument> rrf_fusion(std::span<const ScoredDocument> vector,
                                       std::span<const ScoredDocument> keyword, uint64_t k);

// Weighted sum of min-max-normalised scores: each list's scores are mapped to
// [0, 1] (all to 1 when the list's range is below the float epsilon), vector
// scores weighted by alpha and keyword scores by 1 - alpha. alpha is used as
// given, without clamping. A document missing from a list gets no term from it.
std::vector<ScoredDocument> linear_fusion(std::span<const ScoredDocument> vector,
                                          std::span<const ScoredDocument> keyword, uint64_t k,
                                          float alpha);

}  // namespace tessarine
