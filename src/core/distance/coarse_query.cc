/*
 * Builds the 16-bit fixed-point form of a float query and takes its exact integer dot product with
 * 8-bit codes. from() scales every component by one power of two and rounds it. It keeps the
 * components in plain order and again as the block-interleaved copy that the AVX2 kernel reads.
 * dot_codes_avx2 takes whole blocks with vector multiply-adds and the rest with the scalar loop
 * that dot_codes_portable runs alone.
 */
#include "core/distance/coarse_query.h"

#include <algorithm>
#include <cmath>

#include "core/distance/cpu_features.h"
#include "core/distance/x86_intrinsics.h"

namespace tessarine {
namespace {

constexpr int kCoarseBits = 14;  // magnitudes stay at or below 2^14
constexpr std::size_t kBlock = 32;

}  // namespace

std::optional<CoarseQuery> CoarseQuery::from(std::span<const float> query) {
  float largest = 0.0f;
  for (float x : query) {
    // A NaN or infinity leaves no usable scale, so the whole query is refused.
    if (!std::isfinite(x)) return std::nullopt;
    largest = std::max(largest, std::fabs(x));
  }
  CoarseQuery coarse;
  int exponent = 0;
  // Example: largest 3.0 is 0.75 * 2^2, so exponent is 2, unit is 2^-12, and 3.0 becomes 12288.
  // For an empty or all-zero query, exponent stays 0 and every component rounds to 0.
  if (largest > 0.0f) std::frexp(largest, &exponent);  // largest < 2^exponent
  coarse.unit_ = std::ldexp(1.0, exponent - kCoarseBits);
#ifdef TESSARINE_X86_INTRINSICS
  coarse.use_avx2_ = cpu_has_avx2_fma();
#endif
  const double to_units = std::ldexp(1.0, kCoarseBits - exponent);
  coarse.components_.resize(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    // Below 2^14 in magnitude before rounding, so at most 2^14 after it.
    const double scaled = double{query[i]} * to_units;
    // Rounds half away from zero.
    const auto x = static_cast<int16_t>(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
    coarse.components_[i] = x;
    coarse.rounded_sum_ += x;
  }
  // Components past the last whole block get no interleaved copy; the AVX2 kernel takes them in
  // its scalar tail.
  const std::size_t blocks = query.size() / kBlock;
  coarse.interleaved_.resize(blocks * kBlock);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t j = 0; j < kBlock / 2; ++j) {
      coarse.interleaved_[b * kBlock + j] = coarse.components_[b * kBlock + 2 * j];
      coarse.interleaved_[b * kBlock + kBlock / 2 + j] = coarse.components_[b * kBlock + 2 * j + 1];
    }
  }
  return coarse;
}

int64_t CoarseQuery::dot_codes_portable(std::span<const uint8_t> codes) const {
  // Codes beyond the query, or components beyond the codes, are ignored.
  const std::size_t n = std::min(components_.size(), codes.size());
  int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += int64_t{components_[i]} * codes[i];
  return total;
}

#ifdef TESSARINE_X86_INTRINSICS

// Per block of 32 codes: one load, split into even and odd bytes as 16-bit
// lanes (a mask and a shift), each multiplied with the query's matching
// lanes, adjacent products added into 32 bits. A lane gains at most
// 2 * 255 * 2^14 per block; emptied every kFlush codes, the 8 lanes of both
// sums stay below 2^31.
__attribute__((target("avx2"))) int64_t CoarseQuery::dot_codes_avx2(
    std::span<const uint8_t> codes) const {
  // 2048 codes are 64 blocks, so the even and odd lanes added together reach at most 64 * 2 *
  // 8,355,840, about 1.07e9.
  constexpr std::size_t kFlush = 2048;
  const std::size_t n = std::min(components_.size(), codes.size());
  // Also bounded by interleaved_, so no load reads past the interleaved copy.
  const std::size_t whole = std::min(n / kBlock * kBlock, interleaved_.size());
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  int64_t total = 0;
  std::size_t i = 0;
  while (i < whole) {
    const std::size_t end = std::min(whole, i + kFlush);
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (; i < end; i += kBlock) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes.data() + i));
      const auto* q = reinterpret_cast<const __m256i*>(interleaved_.data() + i);
      even = _mm256_add_epi32(
          even, _mm256_madd_epi16(_mm256_and_si256(x, low_bytes), _mm256_loadu_si256(q)));
      odd = _mm256_add_epi32(odd,
                             _mm256_madd_epi16(_mm256_srli_epi16(x, 8), _mm256_loadu_si256(q + 1)));
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(even, odd));
    for (int32_t lane : lanes) total += lane;
  }
  // The codes after the last whole block, at most 31, are taken one at a time.
  for (; i < n; ++i) total += int64_t{components_[i]} * codes[i];
  return total;
}

#else

// Without the x86 intrinsics use_avx2_ stays false, and a direct call gives the portable sum.
int64_t CoarseQuery::dot_codes_avx2(std::span<const uint8_t> codes) const {
  return dot_codes_portable(codes);
}

#endif

bool coarse_query_supported() {
#ifdef TESSARINE_X86_INTRINSICS
  return cpu_has_avx2_fma() && !cpu_has_avx512_vnni();
#else
  return false;
#endif
}

int64_t CoarseQuery::prefix_sum(std::size_t n) const {
  int64_t sum = 0;
  // Stops at the query's length when n exceeds it.
  for (std::size_t i = 0; i < n && i < components_.size(); ++i) sum += components_[i];
  return sum;
}

}  // namespace tessarine
