#include "core/collection/hybrid.h"

#include <algorithm>
#include <limits>

#include "core/base/float_order.h"
#include "core/base/hash_map.h"

namespace tessarine {
namespace {

// The fused documents in order of first appearance, and where each one's id
// sits among them.
class Accumulator {
 public:
  // Sized for the inputs, never for k: k may be far larger than anything found.
  explicit Accumulator(std::size_t most) {
    fused_.reserve(most);
    position_.reserve(most);
  }

  void add(const ScoredDocument& entry, float contribution) {
    const auto [slot, fresh] =
        position_.try_emplace(entry.document->id, static_cast<uint32_t>(fused_.size()));
    if (fresh) {
      fused_.push_back({entry.document, contribution});
    } else {
      fused_[slot->second].score += contribution;
    }
  }

  // The best k: descending fused score (in the floats' total order, so a
  // NaN cannot break the sort), then ascending id. The order is total, so
  // the cut and the sort are fully determined.
  std::vector<ScoredDocument> best(uint64_t k) && {
    const auto better = [](const ScoredDocument& a, const ScoredDocument& b) {
      const int32_t ka = total_order_key(a.score);
      const int32_t kb = total_order_key(b.score);
      if (ka != kb) return ka > kb;
      return a.document->id.bytes < b.document->id.bytes;
    };
    const std::size_t kept = static_cast<std::size_t>(std::min<uint64_t>(k, fused_.size()));
    std::partial_sort(fused_.begin(), fused_.begin() + static_cast<std::ptrdiff_t>(kept),
                      fused_.end(), better);
    fused_.resize(kept);
    return std::move(fused_);
  }

 private:
  std::vector<ScoredDocument> fused_;
  HashMap<Uuid, uint32_t> position_;
};

void add_reciprocal_ranks(std::span<const ScoredDocument> list, Accumulator& fused) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const float rank = (static_cast<float>(i) + 60.0f) + 1.0f;
    fused.add(list[i], 1.0f / rank);
  }
}

void add_normalised_scores(std::span<const ScoredDocument> list, float weight, Accumulator& fused) {
  if (list.empty()) return;
  // Starting from the extreme finite floats, a NaN score never becomes the
  // minimum or the maximum.
  float min = std::numeric_limits<float>::max();
  float max = -std::numeric_limits<float>::max();
  for (const ScoredDocument& entry : list) {
    if (entry.score < min) min = entry.score;
    if (entry.score > max) max = entry.score;
  }
  const float range = max - min;
  const bool flat = range < std::numeric_limits<float>::epsilon();
  for (const ScoredDocument& entry : list) {
    const float normalised = flat ? 1.0f : (entry.score - min) / range;
    fused.add(entry, normalised * weight);
  }
}

}  // namespace

std::vector<ScoredDocument> rrf_fusion(std::span<const ScoredDocument> vector,
                                       std::span<const ScoredDocument> keyword, uint64_t k) {
  Accumulator fused(vector.size() + keyword.size());
  add_reciprocal_ranks(vector, fused);
  add_reciprocal_ranks(keyword, fused);
  return std::move(fused).best(k);
}

std::vector<ScoredDocument> linear_fusion(std::span<const ScoredDocument> vector,
                                          std::span<const ScoredDocument> keyword, uint64_t k,
                                          float alpha) {
  Accumulator fused(vector.size() + keyword.size());
  add_normalised_scores(vector, alpha, fused);
  add_normalised_scores(keyword, 1.0f - alpha, fused);
  return std::move(fused).best(k);
}

std::vector<ScoredDocument> fuse(std::span<const ScoredDocument> vector,
                                 std::span<const ScoredDocument> keyword,
                                 const FusionOptions& options) {
  std::vector<ScoredDocument> fused = options.fusion_method == "linear"
                                          ? linear_fusion(vector, keyword, options.k, options.alpha)
                                          : rrf_fusion(vector, keyword, options.k);
  if (options.min_similarity) {
    const float threshold = *options.min_similarity;
    std::erase_if(fused, [&](const ScoredDocument& entry) { return entry.score < threshold; });
  }
  return fused;
}

}  // namespace tessarine
