// A float query in 16-bit fixed point, for a graph walk's dot products with
// 8-bit codes on AVX2 (where the integer byte products of AVX-512 VNNI, and
// so FixedQuery, are missing).
//
// Each component is rounded to a multiple of unit = 2^(e - 14), where 2^e is
// the power of two just above the largest magnitude, so every rounded
// component fits a signed 16-bit lane. The dot product with a vector of
// codes is then exact integer arithmetic, two code bytes per 32-bit
// multiply-add lane: several times faster than widening codes to floats.
// The rounding (at most unit / 2 per component, 2^-15 of the largest) is
// far below the codes' own, so a walk ranks candidates as the float kernels
// would; the distances a search returns are measured again with the float
// kernels, so the scores callers see do not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/distance/distance.h"
#include "core/distance/quantized_view.h"
#include "core/distance/simd_constants.h"

namespace tessarine {

class CoarseQuery {
 public:
  // Nothing for a query with a non-finite component.
  static std::optional<CoarseQuery> from(std::span<const float> query);

  std::size_t size() const { return components_.size(); }
  double unit() const { return unit_; }
  // The rounded query's dot product with `codes` (over the common length),
  // in units of unit().
  int64_t dot_codes(std::span<const uint8_t> codes) const {
    return use_avx2_ ? dot_codes_avx2(codes) : dot_codes_portable(codes);
  }
  // The rounded query's dot product with the decoded vector
  // (min + scale * code per component). Inline, as are dot_codes and
  // distance_coarse: a walk calls them for every node it measures.
  double dot_decoded(const QuantizedView& view) const {
    const int64_t rounded_sum =
        view.codes.size() < components_.size() ? prefix_sum(view.codes.size()) : rounded_sum_;
    // Both integers are far below 2^53, so only the two products round.
    return (double{view.min} * static_cast<double>(rounded_sum) +
            double{view.scale} * static_cast<double>(dot_codes(view.codes))) *
           unit_;
  }

  // The paths behind dot_codes, for tests: the AVX2 form only when
  // cpu_has_avx2_fma() holds. Both are exact, so both give the same sum.
  int64_t dot_codes_portable(std::span<const uint8_t> codes) const;
  int64_t dot_codes_avx2(std::span<const uint8_t> codes) const;

 private:
  CoarseQuery() = default;
  // The sum of the first n rounded components.
  int64_t prefix_sum(std::size_t n) const;

  // The rounded components in order, and again in blocks of 32 for AVX2:
  // block b holds components 32b, 32b+2, ..., 32b+30 and then 32b+1, ...,
  // 32b+31, the order in which a 32-byte load of codes splits into its even
  // and odd bytes.
  std::vector<int16_t> components_;
  std::vector<int16_t> interleaved_;
  int64_t rounded_sum_ = 0;
  double unit_ = 1.0;
  bool use_avx2_ = false;  // cpu_has_avx2_fma(), asked once
};

// Whether this machine walks graphs with a CoarseQuery: AVX2 without the
// AVX-512 VNNI that FixedQuery's exact form needs.
bool coarse_query_supported();

// The distance from a coarse query to 8-bit codes, for the metrics that only
// need the dot product: DotProduct, and Cosine given the query's float sum of
// squares and the stored vector's decoded one. The same epsilon rules as the
// float kernels.
inline float distance_coarse(DistanceMetric metric, const CoarseQuery& query,
                             const QuantizedView& view, float query_norm_sq,
                             double stored_norm_sq) {
  if (metric == DistanceMetric::DotProduct) return -static_cast<float>(query.dot_decoded(view));
  if (kCosineEpsilonF > query_norm_sq) return 1.0f;
  return 1.0f - cosine_asym_from_sums(query.dot_decoded(view), stored_norm_sq, query_norm_sq);
}

}  // namespace tessarine
