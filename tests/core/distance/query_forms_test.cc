// What both integer forms of a float query promise (FixedQuery for AVX-512
// VNNI, CoarseQuery for AVX2): every path of the dot product with codes gives
// the same exact sum, and the rounding of the query stays within half a unit
// per component.
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/distance/coarse_query.h"
#include "core/distance/cpu_features.h"
#include "core/distance/fixed_query.h"
#include "gtest/gtest.h"
#include "random_codes.h"

namespace tessarine {
namespace {

using testing::random_codes;

struct FixedForm {
  using Query = FixedQuery;
  static constexpr double kUnitOfLargest = 0x1p-21;
  static bool has_fast_path() { return cpu_has_avx512_vnni(); }
  static int64_t fast_path(const Query& q, std::span<const uint8_t> c) {
    return q.dot_codes_avx512_vnni(c);
  }
};

struct CoarseForm {
  using Query = CoarseQuery;
  static constexpr double kUnitOfLargest = 0x1p-13;
  static bool has_fast_path() { return cpu_has_avx2_fma(); }
  static int64_t fast_path(const Query& q, std::span<const uint8_t> c) {
    return q.dot_codes_avx2(c);
  }
};

template <typename Form>
class QueryFormTest : public ::testing::Test {};
using Forms = ::testing::Types<FixedForm, CoarseForm>;
TYPED_TEST_SUITE(QueryFormTest, Forms);

std::vector<float> random_floats(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

enum class Case { kRandom, kLargestMixedSigns, kLargestPositive };

// Both paths are exact integer sums: they agree on every length (around the
// 32-, 64- and 128-code steps and past the 2048 codes after which lanes are
// emptied), on the largest products, where 32-bit sums would overflow, and
// on codes shorter than the query.
TYPED_TEST(QueryFormTest, EveryPathGivesTheSameSum) {
  using Query = typename TypeParam::Query;
  std::mt19937 rng(3);
  for (std::size_t n :
       {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 383, 384, 2047, 2048, 2049, 5000}) {
    for (Case c : {Case::kRandom, Case::kLargestMixedSigns, Case::kLargestPositive}) {
      std::vector<float> query = random_floats(rng, n);
      std::vector<uint8_t> codes = random_codes(rng, n);
      if (c != Case::kRandom) {
        for (std::size_t i = 0; i < n; ++i) {
          query[i] = i % 3 == 0 && c == Case::kLargestMixedSigns ? -0.999f : 0.999f;
        }
        codes.assign(n, 255);
      }
      const auto fixed = Query::from(query);
      ASSERT_TRUE(fixed.has_value());
      SCOPED_TRACE(::testing::Message() << "n " << n << " case " << static_cast<int>(c));
      const int64_t expected = fixed->dot_codes_portable(codes);
      EXPECT_EQ(fixed->dot_codes(codes), expected);
      if (TypeParam::has_fast_path()) {
        EXPECT_EQ(TypeParam::fast_path(*fixed, codes), expected);
        const std::span<const uint8_t> shorter(codes.data(), n / 2);
        EXPECT_EQ(TypeParam::fast_path(*fixed, shorter), fixed->dot_codes_portable(shorter));
      }
    }
  }
}

// Rounding the query moves each component by at most half a unit, and the
// unit is a fixed fraction of a power of two above the largest component.
TYPED_TEST(QueryFormTest, DotProductIsTheRoundedQuerysWithinHalfAUnitPerCode) {
  using Query = typename TypeParam::Query;
  std::mt19937 rng(5);
  for (std::size_t n : {1, 17, 384, 1536}) {
    const auto query = random_floats(rng, n);
    const auto codes = random_codes(rng, n);
    const QuantizedView view{codes, -0.21f, 0.42f / 255.0f};
    const auto fixed = Query::from(query);
    ASSERT_TRUE(fixed.has_value());
    double exact = 0.0, bound = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double decoded = double{view.min} + double{view.scale} * codes[i];
      exact += double{query[i]} * decoded;
      bound += std::fabs(decoded) * fixed->unit() / 2;
    }
    EXPECT_NEAR(fixed->dot_decoded(view), exact, bound + 1e-12) << "n " << n;
    float largest = 0.0f;
    for (float x : query) largest = std::max(largest, std::fabs(x));
    EXPECT_LE(fixed->unit(), largest * TypeParam::kUnitOfLargest) << "n " << n;
  }
}

}  // namespace
}  // namespace tessarine
