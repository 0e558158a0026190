// AVX2/FMA kernels. Each function carries its own target attribute instead of
// a global -mavx2, so this file builds into a library that runs on any x86-64
// processor; callers reach these only after cpu_has_avx2_fma().
//
// Layout shared by all kernels: blocks of 16 components with two 8-lane
// accumulators per quantity (A takes components 0-7 of a block, B 8-15) to
// hide fused-multiply-add latency; the n mod 16 tail is added one component
// at a time after the lanes are reduced.
#include "core/distance/simd.h"

#ifdef TESSARINE_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/distance/simd_constants.h"

// Lambdas do not inherit the target of the function that encloses them, so every lambda below that
// uses intrinsics names this attribute again.
#define TESSARINE_AVX2 __attribute__((target("avx2,fma")))

namespace tessarine {
namespace {

// (B + A), then upper 128 bits onto lower, lanes 2,3 onto 0,1, lane 1 onto 0.
TESSARINE_AVX2 inline float reduce_lanes(__m256 a, __m256 b) {
  // The order of adds below is part of the result's bits. avx2_dot_product_f32 and
  // avx2_norm_sq_f32 reproduce avx2_cosine_f32's sums only because all of them reduce through this
  // one function.
  const __m256 v = _mm256_add_ps(b, a);
  // Worked example, with v's lanes 1..8: this step gives {6,8,10,12}, movehl adds {10,12} to give
  // {16,20}, and the last step gives 36.
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 0x55));
  return _mm_cvtss_f32(x);
}

// Eight code bytes widened and decoded: code * scale + min.
TESSARINE_AVX2 inline __m256 decode8(const uint8_t* codes, __m256 scale, __m256 min) {
  // Reads exactly eight bytes, the low 64 bits, so only codes[0..7] must be readable.
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  // The bytes are zero-extended, so a code of 255 becomes 255.0f, never a negative value.
  const __m256 as_float = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  // Fused, so code * scale is not rounded before min is added.
  return _mm256_fmadd_ps(as_float, scale, min);
}

}  // namespace

// Reads b only up to a.size(), so b must be at least as long as a. For n below 16 both
// accumulators stay zero and the scalar tail alone gives the result; for n = 0 the result is 0.
TESSARINE_AVX2 float avx2_dot_product_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  // For example, n = 100 gives 6 blocks: 96 components go through the lanes and 4 through the
  // tail.
  const std::size_t blocks = n / 16;
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  std::size_t block = 0;
  // Handles two blocks per pass while two remain. With 7 blocks this runs three times and the if
  // below takes block 6. Components 0-7 of every block always land in A and 8-15 in B, so each
  // accumulator sees the same terms in the same order as in avx2_cosine_f32 and avx2_norm_sq_f32.
  for (; block + 2 <= blocks; block += 2) {
    const std::size_t i = block * 16;
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), acc_b);
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24), acc_b);
  }
  // At most one block is left here.
  if (block < blocks) {
    const std::size_t i = block * 16;
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), acc_b);
  }
  // The lanes are reduced before the tail, and each tail term is then added one by one in float.
  float sum = reduce_lanes(acc_a, acc_b);
  for (std::size_t i = blocks * 16; i < n; ++i) sum += pa[i] * pb[i];
  return sum;
}

TESSARINE_AVX2 float avx2_euclidean_sq_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  const std::size_t blocks = n / 16;
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  // Processes one 16-component block at offset i, so the unrolled loop and the leftover block
  // share one accumulation order.
  const auto step = [&](std::size_t i) TESSARINE_AVX2 {
    const __m256 da = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
    const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8));
    acc_a = _mm256_fmadd_ps(da, da, acc_a);
    acc_b = _mm256_fmadd_ps(db, db, acc_b);
  };
  std::size_t block = 0;
  for (; block + 2 <= blocks; block += 2) {
    step(block * 16);
    step(block * 16 + 16);
  }
  // For an odd number of blocks this is the final block.
  if (block < blocks) step(block * 16);
  float sum = reduce_lanes(acc_a, acc_b);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float d = pa[i] - pb[i];
    sum += d * d;
  }
  return sum;
}

// Computes the dot product and both squared norms in one pass, with six accumulators (dot, na, nb,
// each split into A and B). Like the other kernels, it reads b only up to a.size().
TESSARINE_AVX2 float avx2_cosine_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  const std::size_t blocks = n / 16;
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 dot_a = _mm256_setzero_ps(), dot_b = _mm256_setzero_ps();
  __m256 na_a = _mm256_setzero_ps(), na_b = _mm256_setzero_ps();
  __m256 nb_a = _mm256_setzero_ps(), nb_b = _mm256_setzero_ps();
  const auto step = [&](std::size_t i) TESSARINE_AVX2 {
    const __m256 xa = _mm256_loadu_ps(pa + i);
    const __m256 ya = _mm256_loadu_ps(pb + i);
    const __m256 xb = _mm256_loadu_ps(pa + i + 8);
    const __m256 yb = _mm256_loadu_ps(pb + i + 8);
    dot_a = _mm256_fmadd_ps(xa, ya, dot_a);
    dot_b = _mm256_fmadd_ps(xb, yb, dot_b);
    na_a = _mm256_fmadd_ps(xa, xa, na_a);
    na_b = _mm256_fmadd_ps(xb, xb, na_b);
    nb_a = _mm256_fmadd_ps(ya, ya, nb_a);
    nb_b = _mm256_fmadd_ps(yb, yb, nb_b);
  };
  std::size_t block = 0;
  for (; block + 2 <= blocks; block += 2) {
    step(block * 16);
    step(block * 16 + 16);
  }
  // Same block order as avx2_dot_product_f32 and avx2_norm_sq_f32, so the three reduced sums match
  // theirs bit for bit.
  if (block < blocks) step(block * 16);
  float dot = reduce_lanes(dot_a, dot_b);
  float na = reduce_lanes(na_a, na_b);
  float nb = reduce_lanes(nb_a, nb_b);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    dot += pa[i] * pb[i];
    na += pa[i] * pa[i];
    nb += pb[i] * pb[i];
  }
  return cosine_from_sums(dot, na, nb);
}

// Sums a's squares in the order avx2_cosine_f32 does.
TESSARINE_AVX2 float avx2_norm_sq_f32(std::span<const float> a) {
  const std::size_t n = a.size();
  const std::size_t blocks = n / 16;
  const float* pa = a.data();
  __m256 na_a = _mm256_setzero_ps(), na_b = _mm256_setzero_ps();
  // Not unrolled, but each block still feeds A and B in block order, so the terms and their order
  // match avx2_cosine_f32's na sum.
  for (std::size_t block = 0; block < blocks; ++block) {
    const __m256 xa = _mm256_loadu_ps(pa + block * 16);
    const __m256 xb = _mm256_loadu_ps(pa + block * 16 + 8);
    na_a = _mm256_fmadd_ps(xa, xa, na_a);
    na_b = _mm256_fmadd_ps(xb, xb, na_b);
  }
  float na = reduce_lanes(na_a, na_b);
  // The tail is summed in float after the reduction, exactly as avx2_cosine_f32 handles its tail.
  for (std::size_t i = blocks * 16; i < n; ++i) na += pa[i] * pa[i];
  return na;
}

// avx2_dot_product_f32 sums the dot product in the order avx2_cosine_f32 does.
TESSARINE_AVX2 float avx2_cosine_known_norms_f32(std::span<const float> a, std::span<const float> b,
                                                 float na, float nb) {
  // When na and nb come from avx2_norm_sq_f32 on a and b, every input here equals what
  // avx2_cosine_f32 computes, so the results agree bit for bit.
  return cosine_from_sums(avx2_dot_product_f32(a, b), na, nb);
}

// The length comes from query; view.codes must hold at least query.size() bytes, one per
// component.
TESSARINE_AVX2 float avx2_dot_product_asym(std::span<const float> query,
                                           const QuantizedView& view) {
  const std::size_t n = query.size();
  const std::size_t blocks = n / 16;
  const float* q = query.data();
  const uint8_t* codes = view.codes.data();
  const __m256 scale = _mm256_set1_ps(view.scale);
  const __m256 min = _mm256_set1_ps(view.min);
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  const auto step = [&](std::size_t i) TESSARINE_AVX2 {
    // Each half-block decodes its own eight codes, so code i always pairs with q[i].
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), decode8(codes + i, scale, min), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), decode8(codes + i + 8, scale, min), acc_b);
  };
  std::size_t block = 0;
  for (; block + 2 <= blocks; block += 2) {
    step(block * 16);
    step(block * 16 + 16);
  }
  if (block < blocks) step(block * 16);
  float sum = reduce_lanes(acc_a, acc_b);
  // The tail covers components 16·blocks to n−1; for n = 20 those are 16-19, decoded on the scalar
  // path.
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float decoded = static_cast<float>(codes[i]) * view.scale;
    sum += q[i] * (decoded + view.min);
  }
  return sum;
}

// The single-block loop gives the same lane assignment as the unrolled form used in
// avx2_dot_product_asym.
TESSARINE_AVX2 float avx2_euclidean_sq_asym(std::span<const float> query,
                                            const QuantizedView& view) {
  const std::size_t n = query.size();
  const std::size_t blocks = n / 16;
  const float* q = query.data();
  const uint8_t* codes = view.codes.data();
  const __m256 scale = _mm256_set1_ps(view.scale);
  const __m256 min = _mm256_set1_ps(view.min);
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t i = block * 16;
    // Subtracts the decoded value from the query, component by component.
    const __m256 da = _mm256_sub_ps(_mm256_loadu_ps(q + i), decode8(codes + i, scale, min));
    const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(q + i + 8), decode8(codes + i + 8, scale, min));
    acc_a = _mm256_fmadd_ps(da, da, acc_a);
    acc_b = _mm256_fmadd_ps(db, db, acc_b);
  }
  float sum = reduce_lanes(acc_a, acc_b);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float decoded = static_cast<float>(codes[i]) * view.scale;
    const float d = q[i] - (decoded + view.min);
    sum += d * d;
  }
  return sum;
}

TESSARINE_AVX2 float avx2_cosine_asym_prenorm(std::span<const float> query,
                                              const QuantizedView& view, float query_norm_sq) {
  // Written as epsilon > norm, so a NaN norm fails the test and goes on to the full computation. A
  // norm below epsilon returns 0 without reading any code.
  if (kCosineEpsilonF > query_norm_sq) return 0.0f;
  const std::size_t n = query.size();
  const std::size_t blocks = n / 16;
  const float* q = query.data();
  const uint8_t* codes = view.codes.data();
  const __m256 scale = _mm256_set1_ps(view.scale);
  const __m256 min = _mm256_set1_ps(view.min);
  __m256 dot_a = _mm256_setzero_ps(), dot_b = _mm256_setzero_ps();
  __m256 norm_a = _mm256_setzero_ps(), norm_b = _mm256_setzero_ps();
  // Accumulates query·decoded and the decoded vector's own squared norm in the same pass.
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t i = block * 16;
    const __m256 xa = decode8(codes + i, scale, min);
    const __m256 xb = decode8(codes + i + 8, scale, min);
    dot_a = _mm256_fmadd_ps(xa, _mm256_loadu_ps(q + i), dot_a);
    dot_b = _mm256_fmadd_ps(xb, _mm256_loadu_ps(q + i + 8), dot_b);
    norm_a = _mm256_fmadd_ps(xa, xa, norm_a);
    norm_b = _mm256_fmadd_ps(xb, xb, norm_b);
  }
  float dot = reduce_lanes(dot_a, dot_b);
  float norm = reduce_lanes(norm_a, norm_b);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float decoded = static_cast<float>(codes[i]) * view.scale + view.min;
    dot += decoded * q[i];
    norm += decoded * decoded;
  }
  return cosine_asym_from_sums(dot, norm, query_norm_sq);
}

// Takes its length from codes.size(), not from any query. It sums the decoded squares in the same
// order as avx2_cosine_asym_prenorm's norm sum.
TESSARINE_AVX2 float avx2_decoded_norm_sq(const QuantizedView& view) {
  const std::size_t n = view.codes.size();
  const std::size_t blocks = n / 16;
  const uint8_t* codes = view.codes.data();
  const __m256 scale = _mm256_set1_ps(view.scale);
  const __m256 min = _mm256_set1_ps(view.min);
  __m256 norm_a = _mm256_setzero_ps(), norm_b = _mm256_setzero_ps();
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t i = block * 16;
    const __m256 xa = decode8(codes + i, scale, min);
    const __m256 xb = decode8(codes + i + 8, scale, min);
    norm_a = _mm256_fmadd_ps(xa, xa, norm_a);
    norm_b = _mm256_fmadd_ps(xb, xb, norm_b);
  }
  float norm = reduce_lanes(norm_a, norm_b);
  // The tail decodes as code * scale + min, the same expression as avx2_cosine_asym_prenorm's
  // tail.
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float decoded = static_cast<float>(codes[i]) * view.scale + view.min;
    norm += decoded * decoded;
  }
  return norm;
}

// Accumulates only the dot product, in the same order as avx2_cosine_asym_prenorm, and uses
// stored_norm_sq in place of the decoded norm it would otherwise sum.
TESSARINE_AVX2 float avx2_cosine_asym_known_norm(std::span<const float> query,
                                                 const QuantizedView& view, float query_norm_sq,
                                                 double stored_norm_sq) {
  // Same epsilon gate as avx2_cosine_asym_prenorm: a NaN query norm passes through, and a norm
  // below epsilon returns 0.
  if (kCosineEpsilonF > query_norm_sq) return 0.0f;
  const std::size_t n = query.size();
  const std::size_t blocks = n / 16;
  const float* q = query.data();
  const uint8_t* codes = view.codes.data();
  const __m256 scale = _mm256_set1_ps(view.scale);
  const __m256 min = _mm256_set1_ps(view.min);
  __m256 dot_a = _mm256_setzero_ps(), dot_b = _mm256_setzero_ps();
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t i = block * 16;
    dot_a = _mm256_fmadd_ps(decode8(codes + i, scale, min), _mm256_loadu_ps(q + i), dot_a);
    dot_b = _mm256_fmadd_ps(decode8(codes + i + 8, scale, min), _mm256_loadu_ps(q + i + 8), dot_b);
  }
  float dot = reduce_lanes(dot_a, dot_b);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    const float decoded = static_cast<float>(codes[i]) * view.scale + view.min;
    dot += decoded * q[i];
  }
  return cosine_asym_from_sums(dot, stored_norm_sq, query_norm_sq);
}

}  // namespace tessarine

#endif  // TESSARINE_HAVE_AVX2_KERNELS
