// The 16-bit query of the AVX2 graph walk: its integer dot products with
// codes on every path, and how far its distances may lie from the float
// kernels'.
#include "core/distance/coarse_query.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/distance/cpu_features.h"
#include "core/distance/simd.h"
#include "gtest/gtest.h"
#include "random_codes.h"

namespace tessarine {
namespace {

using testing::random_codes;

std::vector<float> random_floats(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Both paths are exact integer sums: they agree on every length (around the
// 32-code blocks and past the 2048 codes after which lanes are emptied), at
// the largest products too, and on codes shorter than the query.
TEST(CoarseQueryTest, EveryPathGivesTheSameSum) {
  std::mt19937 rng(3);
  for (std::size_t n : {0, 1, 31, 32, 33, 63, 64, 383, 384, 2047, 2048, 2049, 5000}) {
    for (bool extreme : {false, true}) {
      // Extreme: every component at the largest magnitude against all-255
      // codes, so that a 32-bit lane would overflow without the flushes.
      std::vector<float> query = random_floats(rng, n);
      std::vector<uint8_t> codes = random_codes(rng, n);
      if (extreme) {
        for (std::size_t i = 0; i < n; ++i) query[i] = i % 3 == 0 ? 0.5f : 0.999f;
        codes.assign(n, 255);
      }
      const auto coarse = CoarseQuery::from(query);
      ASSERT_TRUE(coarse.has_value());
      SCOPED_TRACE(::testing::Message() << "n " << n << (extreme ? " extreme" : " random"));
      const int64_t expected = coarse->dot_codes_portable(codes);
      EXPECT_EQ(coarse->dot_codes(codes), expected);
      if (cpu_has_avx2_fma()) {
        EXPECT_EQ(coarse->dot_codes_avx2(codes), expected);
        const std::span<const uint8_t> shorter(codes.data(), n / 2);
        EXPECT_EQ(coarse->dot_codes_avx2(shorter), coarse->dot_codes_portable(shorter));
      }
    }
  }
}

// Rounding moves each component by at most half a unit, and the unit is
// 2^-14 of a power of two above the largest component.
TEST(CoarseQueryTest, DotProductIsWithinHalfAUnitPerCode) {
  std::mt19937 rng(5);
  for (std::size_t n : {1, 17, 384, 1536}) {
    const auto query = random_floats(rng, n);
    const auto codes = random_codes(rng, n);
    const QuantizedView view{codes, -0.21f, 0.42f / 255.0f};
    const auto coarse = CoarseQuery::from(query);
    ASSERT_TRUE(coarse.has_value());
    double exact = 0.0, bound = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double decoded = double{view.min} + double{view.scale} * codes[i];
      exact += double{query[i]} * decoded;
      bound += std::fabs(decoded) * coarse->unit() / 2;
    }
    EXPECT_NEAR(coarse->dot_decoded(view), exact, bound + 1e-12) << "n " << n;
    float largest = 0.0f;
    for (float x : query) largest = std::max(largest, std::fabs(x));
    EXPECT_LE(coarse->unit(), largest * 0x1p-13) << "n " << n;
  }
}

TEST(CoarseQueryTest, EdgeQueries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(CoarseQuery::from(std::vector<float>{1.0f, nan}).has_value());
  EXPECT_FALSE(CoarseQuery::from(std::vector<float>{-inf, 1.0f}).has_value());

  const std::vector<uint8_t> codes = {0, 128, 255};
  const QuantizedView view{codes, -1.0f, 2.0f / 255.0f};
  const auto zero = CoarseQuery::from(std::vector<float>(3, 0.0f));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->dot_decoded(view), 0.0);
  EXPECT_EQ(distance_coarse(DistanceMetric::Cosine, *zero, view, 0.0f, decoded_norm_sq(view)),
            1.0f);
  // Components that are powers of two round exactly; a constant stored
  // vector is its decoded value in every component.
  const std::vector<float> nines = {8.0f, 8.0f, 8.0f};
  const auto eights = CoarseQuery::from(nines);
  ASSERT_TRUE(eights.has_value());
  for (const QuantizedView& stored :
       {QuantizedView{codes, 9.0f, 0.0f}, QuantizedView{codes, -0.5f, 0.0f}, view}) {
    EXPECT_NEAR(distance_coarse(DistanceMetric::Cosine, *eights, stored, sum_of_squares(nines),
                                decoded_norm_sq(stored)),
                distance_asym_prenorm_portable(DistanceMetric::Cosine, nines, stored,
                                               sum_of_squares(nines)),
                1e-6)
        << "min " << stored.min;
    EXPECT_NEAR(distance_coarse(DistanceMetric::DotProduct, *eights, stored, 0.0f, 0.0),
                distance_asym_prenorm_portable(DistanceMetric::DotProduct, nines, stored, 0.0f),
                1e-4)
        << "min " << stored.min;
  }
  // A tiny query keeps its relative precision.
  const auto tiny = CoarseQuery::from(std::vector<float>{1e-30f, -3e-31f, 0.0f});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_NEAR(tiny->dot_decoded(view), 1e-30 * -1.0 + -3e-31 * (-1.0 + 2.0 * 128 / 255), 1e-34);
}

}  // namespace
}  // namespace tessarine
