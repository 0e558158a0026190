/*
 * Picks, on every call, the widest kernel family the processor reports (AVX-512, then AVX2/FMA,
 * then the portable loops) and turns each metric's kernel result into a distance where smaller
 * means closer: one minus the cosine similarity, the squared Euclidean distance as is, or the
 * negated dot product. Operands are clipped to their common length before any kernel runs. The
 * known-norm overloads take sums from exact_norm_sq and decoded_norm_sq, which choose by the same
 * order, so each sum comes from the same family as the cosine kernel it is passed to. Without
 * TESSARINE_HAVE_AVX2_KERNELS, every SIMD-named entry point forwards to its portable twin.
 */
#include "core/distance/distance.h"

#include <algorithm>

#include "core/base/fatal.h"
#include "core/distance/cpu_features.h"
#include "core/distance/simd.h"

namespace tessarine {

// Every enumerator returns from the switch; the final return only serves a byte outside the enum,
// such as 3, which yields "unknown".
std::string_view metric_name(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return "cosine";
    case DistanceMetric::Euclidean:
      return "euclidean";
    case DistanceMetric::DotProduct:
      return "dot_product";
  }
  return "unknown";
}

// Looks names up through metric_name, so the spelling of each name lives only in the switch above.
// The comparison is exact: "Cosine" or "dot-product" give nullopt.
std::optional<DistanceMetric> metric_from_name(std::string_view name) {
  for (DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    if (metric_name(metric) == name) return metric;
  }
  return std::nullopt;
}

std::string unknown_metric_message(std::string_view name) {
  return "unknown distance metric: '" + std::string(name) +
         "' (use 'cosine', 'euclidean', or 'dot_product')";
}
namespace {

// Kernels read the first operand's length; clipping both to the common
// length keeps a mismatched pair from reading past the shorter one.
struct ExactPair {
  std::span<const float> a, b;
};
// A 5-element a and a 3-element b both come back as their first 3 elements, since kernels take
// their length from the first operand.
ExactPair common(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return {a.first(n), b.first(n)};
}
// Only the query is clipped. A 10-float query against 8 codes reads 8 components; a query shorter
// than the codes sets the length the kernels read.
std::span<const float> common(std::span<const float> query, const QuantizedView& view) {
  return query.first(std::min(query.size(), view.codes.size()));
}

}  // namespace

float distance_exact_portable(DistanceMetric metric, std::span<const float> a,
                              std::span<const float> b) {
  const auto [x, y] = common(a, b);
  switch (metric) {
    case DistanceMetric::Cosine:
      // Cosine similarity runs from -1 to 1, so this distance runs from 0 (same direction) to 2
      // (opposite).
      return 1.0f - cosine_similarity_portable(x, y);
    case DistanceMetric::Euclidean:
      return euclidean_sq_portable(x, y);
    case DistanceMetric::DotProduct:
      // Negated so that a larger dot product ranks as closer.
      return -dot_product_portable(x, y);
  }
  // Reached only for a value outside the enum, since each case returns.
  fatal("unknown distance metric");
}

float distance_asym_prenorm_portable(DistanceMetric metric, std::span<const float> query,
                                     const QuantizedView& view, float query_norm_sq) {
  const auto q = common(query, view);
  switch (metric) {
    case DistanceMetric::Cosine:
      return 1.0f - cosine_similarity_asym_prenorm(q, view, query_norm_sq);
    case DistanceMetric::Euclidean:
      return euclidean_distance_sq_asym(q, view);
    case DistanceMetric::DotProduct:
      return -dot_product_asym(q, view);
  }
  fatal("unknown distance metric");
}

#ifdef TESSARINE_HAVE_AVX2_KERNELS
float distance_exact_avx2(DistanceMetric metric, std::span<const float> a,
                          std::span<const float> b) {
  const auto [x, y] = common(a, b);
  switch (metric) {
    case DistanceMetric::Cosine:
      return 1.0f - avx2_cosine_f32(x, y);
    case DistanceMetric::Euclidean:
      return avx2_euclidean_sq_f32(x, y);
    case DistanceMetric::DotProduct:
      return -avx2_dot_product_f32(x, y);
  }
  fatal("unknown distance metric");
}

float distance_asym_prenorm_avx2(DistanceMetric metric, std::span<const float> query,
                                 const QuantizedView& view, float query_norm_sq) {
  const auto q = common(query, view);
  switch (metric) {
    case DistanceMetric::Cosine:
      return 1.0f - avx2_cosine_asym_prenorm(q, view, query_norm_sq);
    case DistanceMetric::Euclidean:
      return avx2_euclidean_sq_asym(q, view);
    case DistanceMetric::DotProduct:
      return -avx2_dot_product_asym(q, view);
  }
  fatal("unknown distance metric");
}

float distance_exact_avx512(DistanceMetric metric, std::span<const float> a,
                            std::span<const float> b) {
  const auto [x, y] = common(a, b);
  switch (metric) {
    case DistanceMetric::Cosine:
      return 1.0f - avx512_cosine_f32(x, y);
    case DistanceMetric::Euclidean:
      return avx512_euclidean_sq_f32(x, y);
    case DistanceMetric::DotProduct:
      return -avx512_dot_product_f32(x, y);
  }
  fatal("unknown distance metric");
}

float distance_asym_prenorm_avx512(DistanceMetric metric, std::span<const float> query,
                                   const QuantizedView& view, float query_norm_sq) {
  const auto q = common(query, view);
  switch (metric) {
    case DistanceMetric::Cosine:
      return 1.0f - avx512_cosine_asym_prenorm(q, view, query_norm_sq);
    case DistanceMetric::Euclidean:
      return avx512_euclidean_sq_asym(q, view);
    case DistanceMetric::DotProduct:
      return -avx512_dot_product_asym(q, view);
  }
  fatal("unknown distance metric");
}
#else
// Non-x86 builds have no SIMD kernels: these four keep the public names linkable and return the
// portable results.
float distance_exact_avx512(DistanceMetric metric, std::span<const float> a,
                            std::span<const float> b) {
  return distance_exact_portable(metric, a, b);
}
float distance_asym_prenorm_avx512(DistanceMetric metric, std::span<const float> query,
                                   const QuantizedView& view, float query_norm_sq) {
  return distance_asym_prenorm_portable(metric, query, view, query_norm_sq);
}
float distance_exact_avx2(DistanceMetric metric, std::span<const float> a,
                          std::span<const float> b) {
  return distance_exact_portable(metric, a, b);
}
float distance_asym_prenorm_avx2(DistanceMetric metric, std::span<const float> query,
                                 const QuantizedView& view, float query_norm_sq) {
  return distance_asym_prenorm_portable(metric, query, view, query_norm_sq);
}
#endif

float distance_exact(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
  // The CPU is queried on each call, and AVX-512 is tried before AVX2 so the widest available
  // family wins.
  if (cpu_has_avx512f()) return distance_exact_avx512(metric, a, b);
  if (cpu_has_avx2_fma()) return distance_exact_avx2(metric, a, b);
  return distance_exact_portable(metric, a, b);
}

float distance_asym_prenorm(DistanceMetric metric, std::span<const float> query,
                            const QuantizedView& view, float query_norm_sq) {
  if (cpu_has_avx512f()) return distance_asym_prenorm_avx512(metric, query, view, query_norm_sq);
  if (cpu_has_avx2_fma()) return distance_asym_prenorm_avx2(metric, query, view, query_norm_sq);
  return distance_asym_prenorm_portable(metric, query, view, query_norm_sq);
}

// The sum is taken by the family distance_exact would pick, so passing it to the overload below
// gives the same bits as the two-operand cosine.
float exact_norm_sq(std::span<const float> v) {
#ifdef TESSARINE_HAVE_AVX2_KERNELS
  if (cpu_has_avx512f()) return avx512_norm_sq_f32(v);
  if (cpu_has_avx2_fma()) return avx2_norm_sq_f32(v);
#endif
  return sum_of_squares(v);
}

float distance_exact(DistanceMetric metric, std::span<const float> a, std::span<const float> b,
                     float a_norm_sq, float b_norm_sq) {
  // The norms serve only cosine. Mismatched lengths fall back to the clipping form, because sums
  // over the full vectors would not match the clipped prefix the kernel reads.
  if (metric != DistanceMetric::Cosine || a.size() != b.size()) return distance_exact(metric, a, b);
#ifdef TESSARINE_HAVE_AVX2_KERNELS
  if (cpu_has_avx512f()) return 1.0f - avx512_cosine_known_norms_f32(a, b, a_norm_sq, b_norm_sq);
  if (cpu_has_avx2_fma()) return 1.0f - avx2_cosine_known_norms_f32(a, b, a_norm_sq, b_norm_sq);
#endif
  return 1.0f - cosine_known_norms_portable(a, b, a_norm_sq, b_norm_sq);
}

// The AVX kernels return float, which is widened here; the portable sum is already double.
double decoded_norm_sq(const QuantizedView& view) {
#ifdef TESSARINE_HAVE_AVX2_KERNELS
  if (cpu_has_avx512f()) return avx512_decoded_norm_sq(view);
  if (cpu_has_avx2_fma()) return avx2_decoded_norm_sq(view);
#endif
  return decoded_norm_sq_portable(view);
}

float distance_asym_prenorm(DistanceMetric metric, std::span<const float> query,
                            const QuantizedView& view, float query_norm_sq, double stored_norm_sq) {
  // Other metrics do not use norms, so stored_norm_sq is ignored for them.
  if (metric != DistanceMetric::Cosine) {
    return distance_asym_prenorm(metric, query, view, query_norm_sq);
  }
  // Clipped as in the four-argument form, so both overloads read the same prefix of the query.
  const auto q = common(query, view);
#ifdef TESSARINE_HAVE_AVX2_KERNELS
  if (cpu_has_avx512f()) {
    return 1.0f - avx512_cosine_asym_known_norm(q, view, query_norm_sq, stored_norm_sq);
  }
  if (cpu_has_avx2_fma()) {
    return 1.0f - avx2_cosine_asym_known_norm(q, view, query_norm_sq, stored_norm_sq);
  }
#endif
  return 1.0f - cosine_similarity_asym_known_norm(q, view, query_norm_sq, stored_norm_sq);
}

}  // namespace tessarine
