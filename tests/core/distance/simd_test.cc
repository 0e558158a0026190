// Distance kernels: the dispatching functions, and every path against the
// portable reference.
//
// Tolerance policy:
// - Integer-valued inputs (components and decoded codes small integers) keep
//   every partial sum an exact integer below 2^24, so all paths must agree
//   bit for bit (EXPECT_EQ), whatever their summation order.
// - Random real-valued inputs: paths differ only by summation order and
//   precision. Sums must agree within 1e-5 of the sum of absolute terms (a
//   bound on accumulated rounding) plus 1e-6; cosine values (in [-1, 1] per
//   similarity) within 1e-5 absolute.
#include "core/distance/simd.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/distance/cpu_features.h"
#include "core/distance/distance.h"
#include "gtest/gtest.h"

namespace tessarine {
namespace {

// Each test loops over all three of these metrics and prints int(metric) on failure, so a failing
// message names the metric only by its enumerator value.
constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::DotProduct};
// Around the register widths (8 lanes, 16-component blocks, two blocks per
// unrolled iteration) and a few long ones.
constexpr std::size_t kLengths[] = {1,  2,  3,  7,  8,  9,  15,  16,  17,   31,
                                    32, 33, 48, 63, 64, 65, 100, 257, 1000, 1536};

// Uniform in [lo, hi); every caller passes -1 and 1, so each product of two components is at most
// 1 in magnitude.
std::vector<float> random_floats(std::mt19937& rng, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Components in [-8, 8]: a product is at most 64 and a squared difference at most 256, so even at
// the longest length, 1536, every partial sum stays below 1536 * 256 = 393216, far under 2^24, and
// every float sum is exact.
std::vector<float> random_integers(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> dist(-8, 8);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(dist(rng));
  return v;
}

// The upper bound is inclusive: hi 8 with min -4 and scale 1 decodes to integers in [-4, 4], and
// hi 255 covers the whole byte.
std::vector<uint8_t> random_codes(std::mt19937& rng, std::size_t n, int hi) {
  std::uniform_int_distribution<int> dist(0, hi);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(dist(rng));
  return v;
}

// The sum of absolute terms bounds the rounding any summation order can make.
double magnitude(DistanceMetric metric, const std::vector<float>& a, const std::vector<float>& b) {
  // Summed in double so the bound itself adds no rounding of note.
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Squared differences are already non-negative, so only the product terms need an absolute
    // value.
    total += metric == DistanceMetric::Euclidean ? (double{a[i]} - b[i]) * (double{a[i]} - b[i])
                                                 : std::abs(double{a[i]} * b[i]);
  }
  return total;
}

// Cosine is bounded, so it gets an absolute tolerance; sums get a relative one. For n 1000 with
// uniform [-1, 1] inputs the mean of |a_i b_i| is 1/4, so the magnitude is about 250 and the
// tolerance about 2.5e-3; the 1e-6 keeps it above zero when every term is zero.
double tolerance(DistanceMetric metric, double magnitude) {
  return metric == DistanceMetric::Cosine ? 1e-5 : 1e-5 * magnitude + 1e-6;
}

// A skip in SetUp ends each test of this fixture before its body runs, so machines without
// AVX2/FMA report skipped tests rather than failures.
class Avx2PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this machine";
  }
};

// Integer inputs make every path's sums exact, so the comparison is bit for bit.
TEST_F(Avx2PathTest, ExactKernelsMatchPortableExactlyOnIntegers) {
  std::mt19937 rng(7);
  for (std::size_t n : kLengths) {
    const auto a = random_integers(rng, n);
    const auto b = random_integers(rng, n);
    for (DistanceMetric metric : kMetrics) {
      EXPECT_EQ(distance_exact_avx2(metric, a, b), distance_exact_portable(metric, a, b))
          << "n=" << n << " metric=" << int(metric);
    }
  }
}

// Real-valued inputs: the AVX2 and portable paths may sum in different orders, so only agreement
// within the policy's bound is required.
TEST_F(Avx2PathTest, ExactKernelsMatchPortableWithinRounding) {
  std::mt19937 rng(11);
  for (std::size_t n : kLengths) {
    const auto a = random_floats(rng, n, -1.0f, 1.0f);
    const auto b = random_floats(rng, n, -1.0f, 1.0f);
    for (DistanceMetric metric : kMetrics) {
      EXPECT_NEAR(distance_exact_avx2(metric, a, b), distance_exact_portable(metric, a, b),
                  tolerance(metric, magnitude(metric, a, b)))
          << "n=" << n << " metric=" << int(metric);
    }
  }
}

// The same precomputed query norm goes to both kernels, so only their dot products and decoding
// can make them differ.
TEST_F(Avx2PathTest, AsymmetricKernelsMatchPortableExactlyOnIntegers) {
  std::mt19937 rng(13);
  for (std::size_t n : kLengths) {
    const auto q = random_integers(rng, n);
    const auto codes = random_codes(rng, n, 8);
    const QuantizedView view{codes, -4.0f, 1.0f};  // decodes to integers in [-4, 4]
    const float qn = sum_of_squares(q);
    for (DistanceMetric metric : kMetrics) {
      EXPECT_EQ(distance_asym_prenorm_avx2(metric, q, view, qn),
                distance_asym_prenorm_portable(metric, q, view, qn))
          << "n=" << n << " metric=" << int(metric);
    }
  }
}

TEST_F(Avx2PathTest, AsymmetricKernelsMatchPortableWithinRounding) {
  std::mt19937 rng(17);
  for (std::size_t n : kLengths) {
    const auto q = random_floats(rng, n, -1.0f, 1.0f);
    const auto codes = random_codes(rng, n, 255);
    const QuantizedView view{codes, -0.9f, 1.8f / 255.0f};
    // The decoded floats serve only the tolerance bound; the kernels read the codes themselves.
    const auto decoded = view.decode();
    const float qn = sum_of_squares(q);
    for (DistanceMetric metric : kMetrics) {
      EXPECT_NEAR(distance_asym_prenorm_avx2(metric, q, view, qn),
                  distance_asym_prenorm_portable(metric, q, view, qn),
                  tolerance(metric, magnitude(metric, q, decoded)))
          << "n=" << n << " metric=" << int(metric);
    }
  }
}

// The AVX-512 family against the portable one, under the same policy.
class Avx512PathTest : public ::testing::Test {
 protected:
  // Keyed on AVX-512F alone, unlike the AVX2 fixture, which also needs FMA.
  void SetUp() override {
    if (!cpu_has_avx512f()) GTEST_SKIP() << "no AVX-512 on this machine";
  }
};

// One integer query `a` feeds both the exact kernel, against `b`, and the asymmetric kernel,
// against the codes.
TEST_F(Avx512PathTest, KernelsMatchPortableExactlyOnIntegers) {
  std::mt19937 rng(29);
  for (std::size_t n : kLengths) {
    const auto a = random_integers(rng, n);
    const auto b = random_integers(rng, n);
    const auto codes = random_codes(rng, n, 8);
    const QuantizedView view{codes, -4.0f, 1.0f};
    const float an = sum_of_squares(a);
    for (DistanceMetric metric : kMetrics) {
      EXPECT_EQ(distance_exact_avx512(metric, a, b), distance_exact_portable(metric, a, b))
          << "n=" << n << " metric=" << int(metric);
      EXPECT_EQ(distance_asym_prenorm_avx512(metric, a, view, an),
                distance_asym_prenorm_portable(metric, a, view, an))
          << "n=" << n << " metric=" << int(metric);
    }
  }
}

// The same two comparisons on real-valued inputs, each with the magnitude of its own pair of
// vectors.
TEST_F(Avx512PathTest, KernelsMatchPortableWithinRounding) {
  std::mt19937 rng(31);
  for (std::size_t n : kLengths) {
    const auto a = random_floats(rng, n, -1.0f, 1.0f);
    const auto b = random_floats(rng, n, -1.0f, 1.0f);
    const auto codes = random_codes(rng, n, 255);
    const QuantizedView view{codes, -0.9f, 1.8f / 255.0f};
    const auto decoded = view.decode();
    const float an = sum_of_squares(a);
    for (DistanceMetric metric : kMetrics) {
      EXPECT_NEAR(distance_exact_avx512(metric, a, b), distance_exact_portable(metric, a, b),
                  tolerance(metric, magnitude(metric, a, b)))
          << "n=" << n << " metric=" << int(metric);
      EXPECT_NEAR(distance_asym_prenorm_avx512(metric, a, view, an),
                  distance_asym_prenorm_portable(metric, a, view, an),
                  tolerance(metric, magnitude(metric, a, decoded)))
          << "n=" << n << " metric=" << int(metric);
    }
  }
}

// A stored norm summed by a family's norm function turns that family's
// cosine into the known-norm form without changing a bit, the zero vector
// and constant vectors (scale 0) included.
TEST(DistanceTest, KnownNormCosineEqualsTheFullKernelBitForBit) {
  // The three views are a real range, the zero vector (min 0, scale 0) and a constant 0.3 (scale
  // 0), so the zero-norm and constant cases meet the known-norm form as well.
  std::mt19937 rng(19);
  for (std::size_t n : kLengths) {
    const auto q = random_floats(rng, n, -1.0f, 1.0f);
    const auto codes = random_codes(rng, n, 255);
    const float qn = sum_of_squares(q);
    for (const QuantizedView& view :
         {QuantizedView{codes, -0.9f, 1.8f / 255.0f}, QuantizedView{codes, 0.0f, 0.0f},
          QuantizedView{codes, 0.3f, 0.0f}}) {
      // Each pair takes its stored norm from the norm function of its own family, portable here
      // and the AVX2 and AVX-512 ones below, which is what lets the test demand equality.
      EXPECT_EQ(cosine_similarity_asym_known_norm(q, view, qn, decoded_norm_sq_portable(view)),
                cosine_similarity_asym_prenorm(q, view, qn))
          << "n=" << n;
      // The dispatcher with the extra norm argument against the dispatcher without it.
      EXPECT_EQ(distance_asym_prenorm(DistanceMetric::Cosine, q, view, qn, decoded_norm_sq(view)),
                distance_asym_prenorm(DistanceMetric::Cosine, q, view, qn))
          << "n=" << n;
#ifdef TESSARINE_HAVE_AVX2_KERNELS
      // These symbols are referenced only when the macro is defined, and even then they are called
      // only where the CPU reports the feature.
      if (cpu_has_avx2_fma()) {
        EXPECT_EQ(avx2_cosine_asym_known_norm(q, view, qn, avx2_decoded_norm_sq(view)),
                  avx2_cosine_asym_prenorm(q, view, qn))
            << "n=" << n;
      }
      if (cpu_has_avx512f()) {
        EXPECT_EQ(avx512_cosine_asym_known_norm(q, view, qn, avx512_decoded_norm_sq(view)),
                  avx512_cosine_asym_prenorm(q, view, qn))
            << "n=" << n;
      }
#endif
    }
  }
}

// The exact-vector counterpart: both norms known, computed by the family's own norm function.
TEST(DistanceTest, KnownNormsExactCosineEqualsTheFullKernelBitForBit) {
  std::mt19937 rng(23);
  for (std::size_t n : kLengths) {
    const auto a = random_floats(rng, n, -1.0f, 1.0f);
    const auto b = random_floats(rng, n, -1.0f, 1.0f);
    // The zero vector brings the zero-norm case into the comparison.
    const std::vector<float> zero(n, 0.0f);
    EXPECT_EQ(cosine_known_norms_portable(a, b, sum_of_squares(a), sum_of_squares(b)),
              cosine_similarity_portable(a, b))
        << "n=" << n;
    for (const auto& y : {b, zero}) {
      EXPECT_EQ(distance_exact(DistanceMetric::Cosine, a, y, exact_norm_sq(a), exact_norm_sq(y)),
                distance_exact(DistanceMetric::Cosine, a, y))
          << "n=" << n;
    }
#ifdef TESSARINE_HAVE_AVX2_KERNELS
    if (cpu_has_avx2_fma()) {
      EXPECT_EQ(avx2_cosine_known_norms_f32(a, b, avx2_norm_sq_f32(a), avx2_norm_sq_f32(b)),
                avx2_cosine_f32(a, b))
          << "n=" << n;
    }
    if (cpu_has_avx512f()) {
      EXPECT_EQ(avx512_cosine_known_norms_f32(a, b, avx512_norm_sq_f32(a), avx512_norm_sq_f32(b)),
                avx512_cosine_f32(a, b))
          << "n=" << n;
    }
#endif
  }
}

// Known answers hold on every path: the dispatcher, the portable loops and
// (where present) AVX2.
using ExactFn = float (*)(DistanceMetric, std::span<const float>, std::span<const float>);
using AsymFn = float (*)(DistanceMetric, std::span<const float>, const QuantizedView&, float);

// A name for SCOPED_TRACE and one exact and one asymmetric function; the pointer types pick the
// three- and four-argument overloads of the dispatchers, which also take norms.
struct Paths {
  const char* name;
  ExactFn exact;
  AsymFn asym;
};

// Dispatch and portable are always present; the vector paths join only where the CPU runs them, so
// a test over these paths checks fewer of them on older machines.
std::vector<Paths> available_paths() {
  std::vector<Paths> paths = {
      {"dispatch", distance_exact, distance_asym_prenorm},
      {"portable", distance_exact_portable, distance_asym_prenorm_portable}};
  if (cpu_has_avx2_fma())
    paths.push_back({"avx2", distance_exact_avx2, distance_asym_prenorm_avx2});
  if (cpu_has_avx512f())
    paths.push_back({"avx512", distance_exact_avx512, distance_asym_prenorm_avx512});
  return paths;
}

// Seventeen components: one 16-component block and a tail of one, so both the block loop and the
// tail loop run.
TEST(DistanceTest, KnownExactAnswersOnEveryPath) {
  const std::vector<float> v = {0.3f,  -1.2f, 2.5f, 0.0f, 4.0f,  -0.7f, 1.1f, 9.0f, 0.3f,
                                -1.2f, 2.5f,  0.0f, 4.0f, -0.7f, 1.1f,  9.0f, 3.0f};
  const std::vector<float> zeros(17, 0.0f);
  for (const Paths& p : available_paths()) {
    SCOPED_TRACE(p.name);
    // The self-cosine goes through a square root and a division, so it is only near zero.
    EXPECT_NEAR(p.exact(DistanceMetric::Cosine, v, v), 0.0f, 1e-6f);
    // Zero and empty inputs have no direction, and their cosine distance is exactly 1.
    EXPECT_EQ(p.exact(DistanceMetric::Cosine, zeros, zeros), 1.0f);
    EXPECT_EQ(p.exact(DistanceMetric::Cosine, {}, {}), 1.0f);
    // The squared distance, with no root: 3^2 + 4^2 = 25.
    EXPECT_EQ(
        p.exact(DistanceMetric::Euclidean, std::vector<float>{0, 0}, std::vector<float>{3, 4}),
        25.0f);
    // The dot product is negated so that larger products rank closer: 1*3 + 2*4 = 11 gives -11.
    EXPECT_EQ(
        p.exact(DistanceMetric::DotProduct, std::vector<float>{1, 2}, std::vector<float>{3, 4}),
        -11.0f);
    const std::vector<float> x = {1, 0}, y = {0, 1}, minus_x = {-2, 0};
    // Orthogonal vectors give 1; minus_x has length 2, so reaching exactly 2 shows both norms are
    // divided out.
    EXPECT_EQ(p.exact(DistanceMetric::Cosine, x, y), 1.0f);
    EXPECT_EQ(p.exact(DistanceMetric::Cosine, x, minus_x), 2.0f);
  }
}

// Codes 0..16 at min 1 and scale 1 decode to exactly 1..17, the query itself.
TEST(DistanceTest, KnownAsymmetricAnswersOnEveryPath) {
  const std::vector<float> q = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const std::vector<uint8_t> codes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // 1^2 + ... + 17^2 = 17 * 18 * 35 / 6 = 1785.
  const float qn = sum_of_squares(q);
  const QuantizedView same{codes, 1.0f, 1.0f};      // decodes to q itself
  const QuantizedView constant{codes, 2.0f, 0.0f};  // scale 0: the constant vector 2
  const QuantizedView zero{codes, 0.0f, 0.0f};      // scale 0 and min 0: the zero vector
  double sum = 0.0;
  for (float x : q) sum += x;
  // The cosine of q with any positive constant vector.
  const double constant_cosine = sum / (std::sqrt(double{qn}) * std::sqrt(double(q.size())));
  for (const Paths& p : available_paths()) {
    SCOPED_TRACE(p.name);
    // Decoded values equal the query exactly, so the distance is exactly 0.
    EXPECT_EQ(p.asym(DistanceMetric::Euclidean, q, same, qn), 0.0f);
    // The dot of q with itself is its norm, 1785, negated.
    EXPECT_EQ(p.asym(DistanceMetric::DotProduct, q, same, qn), -qn);
    EXPECT_NEAR(p.asym(DistanceMetric::Cosine, q, same, qn), 0.0f, 1e-6f);
    // A query norm below epsilon, or the zero vector stored, is at cosine distance 1.
    EXPECT_EQ(p.asym(DistanceMetric::Cosine, q, same, 0.0f), 1.0f);
    EXPECT_EQ(p.asym(DistanceMetric::Cosine, q, zero, qn), 1.0f);
    // A constant stored vector is measured as the vector it decodes to, under
    // every metric: the constant `min` in every component.
    EXPECT_NEAR(p.asym(DistanceMetric::Cosine, q, constant, qn), 1.0 - constant_cosine, 1e-6);
    // Two constant vectors of the same sign point the same way, so the distance is 0 up to
    // rounding.
    const std::vector<float> nines(q.size(), 9.0f);
    EXPECT_NEAR(p.asym(DistanceMetric::Cosine, nines, QuantizedView{codes, 9.0f, 0.0f},
                       sum_of_squares(nines)),
                0.0f, 1e-6f);
    // Every term is a small integer, so the float sums are exact in any order: sq = 1 + (0^2 + ...
    // + 15^2) = 1 + 1240 = 1241, and dot = 2 * 153 = 306.
    float sq = 0.0f, dot = 0.0f;
    for (float x : q) {
      sq += (x - 2.0f) * (x - 2.0f);
      dot += 2.0f * x;
    }
    EXPECT_EQ(p.asym(DistanceMetric::Euclidean, q, constant, qn), sq);
    EXPECT_EQ(p.asym(DistanceMetric::DotProduct, q, constant, qn), -dot);
  }
}

// A constant vector's codes score like its decoded floats on every path,
// whatever the length, the known-norm forms included.
TEST(DistanceTest, ConstantVectorCosineMatchesItsDecodedVector) {
  // The constants include a negative one, which flips the cosine's sign, and 9, larger than any
  // query component.
  std::mt19937 rng(29);
  for (std::size_t n : kLengths) {
    const auto q = random_floats(rng, n, -1.0f, 1.0f);
    const float qn = sum_of_squares(q);
    const auto codes = random_codes(rng, n, 255);  // ignored at scale 0
    for (float value : {-0.4f, 0.25f, 9.0f}) {
      const QuantizedView view{codes, value, 0.0f};
      const std::vector<float> decoded(n, value);
      // The reference scores plain floats, so only decoding at scale 0 is under test.
      const float expected = distance_exact_portable(DistanceMetric::Cosine, q, decoded);
      for (const Paths& p : available_paths()) {
        EXPECT_NEAR(p.asym(DistanceMetric::Cosine, q, view, qn), expected, 1e-5)
            << p.name << " n=" << n << " value=" << value;
      }
      // The dispatcher's known-norm form must meet the same reference.
      EXPECT_NEAR(distance_asym_prenorm(DistanceMetric::Cosine, q, view, qn, decoded_norm_sq(view)),
                  expected, 1e-5)
          << "n=" << n;
    }
  }
}

// The longer vector exceeds a 16-component block while the other has two components, so a path
// reading past the common length would pick up nonzero values.
TEST(DistanceTest, MismatchedLengthsReadOnlyTheCommonPrefix) {
  const std::vector<float> longer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::vector<float> shorter = {1, 2};
  const std::vector<uint8_t> codes = {0, 1};
  for (const Paths& p : available_paths()) {
    SCOPED_TRACE(p.name);
    // Only 1*1 + 2*2 = 5 is summed in either argument order.
    EXPECT_EQ(p.exact(DistanceMetric::DotProduct, longer, shorter), -5.0f);
    EXPECT_EQ(p.exact(DistanceMetric::DotProduct, shorter, longer), -5.0f);
    // Codes {0, 1} decode to {1, 2}, giving the same 5; the norm argument plays no part in the dot
    // product.
    EXPECT_EQ(p.asym(DistanceMetric::DotProduct, longer, QuantizedView{codes, 1.0f, 1.0f}, 1.0f),
              -5.0f);
  }
}

// No path may drop or clamp a non-finite component.
TEST(DistanceTest, NonFiniteComponentsPropagate) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> a = {1, nan, 3}, b = {1, 2, 3}, c = {inf, 0, 0};
  for (const Paths& p : available_paths()) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(std::isnan(p.exact(DistanceMetric::Euclidean, a, b)));
    EXPECT_TRUE(std::isnan(p.exact(DistanceMetric::Cosine, a, b)));
    // (inf - 1)^2 is infinite and the other terms are finite, so the sum is exactly infinity.
    EXPECT_EQ(p.exact(DistanceMetric::Euclidean, c, b), inf);
  }
}

}  // namespace
}  // namespace tessarine
