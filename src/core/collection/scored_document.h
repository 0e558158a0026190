// A document found by a search, with its score.
#pragma once

#include <memory>

#include "core/collection/document.h"

namespace tessarine {

// score is larger-is-better: 1 - distance on the vector paths (the cosine
// similarity; 1 - squared euclidean distance; 1 + dot product), the BM25
// score on the keyword path, the fused score on the hybrid paths.
struct ScoredDocument {
  std::shared_ptr<const Document> document;
  float score = 0.0f;
};

}  // namespace tessarine
