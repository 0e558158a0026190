// The 16-bit query of the AVX2 graph walk at its edges (the paths' sums and
// the rounding bound are in query_forms_test.cc).
#include "core/distance/coarse_query.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/distance/simd.h"
#include "gtest/gtest.h"

namespace tessarine {
namespace {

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
