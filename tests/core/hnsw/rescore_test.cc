// Searches that walk the graph on the 8-bit codes and measure their best
// candidates again against the raw vectors.
#include <cstdint>
#include <vector>

#include "core/distance/distance.h"
#include "core/hnsw/graph.h"
#include "core/hnsw/search.h"
#include "gtest/gtest.h"
#include "hnsw_test_util.h"

namespace tessarine {
namespace {

using testing_util::brute_force;
using testing_util::build_index;
using testing_util::make_config;
using testing_util::random_data;
using testing_util::row;

constexpr std::size_t kNodes = 400, kDim = 12, kK = 10;
constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::DotProduct};

std::vector<uint32_t> ids_of(const std::vector<DistanceId>& results) {
  std::vector<uint32_t> ids;
  for (const auto& [d, id] : results) ids.push_back(id);
  return ids;
}

// Every result's distance is the exact one to its raw vector, in ascending order.
void expect_exact_distances(const std::vector<DistanceId>& results, const std::vector<float>& data,
                            DistanceMetric metric, std::span<const float> query) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto [d, id] = results[i];
    EXPECT_EQ(d, distance_exact(metric, query, row(data, kDim, id))) << "result " << i;
    if (i > 0) {
      EXPECT_LE(results[i - 1].first, d);
    }
  }
}

// A factor large enough that r * k covers the whole collection turns every
// path into the brute-force answer over the raw vectors, with exact distances.
TEST(RescoreTest, EnoughCandidatesGiveTheExactTopK) {
  const auto data = random_data(41, kNodes, kDim);
  const uint64_t everything = kNodes / kK + 1;
  for (DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(metric_name(metric));
    const HnswIndex index = build_index(make_config(metric, true, 8, 60, 10), data, kDim);
    const auto even = [](uint32_t id) { return id % 2 == 0; };
    std::vector<uint32_t> evens;
    for (uint32_t id = 0; id < kNodes; id += 2) evens.push_back(id);
    for (std::size_t q = 0; q < 5; ++q) {
      const std::vector<float> query = random_data(100 + q, 1, kDim);
      const auto all = [](uint32_t) { return true; };
      const auto walked = knn_search(index, query, kK, 0, everything);
      EXPECT_EQ(ids_of(walked), brute_force(data, kDim, metric, query, kK, all));
      expect_exact_distances(walked, data, metric, query);

      const auto filtered = knn_search_filtered(index, query, kK, even, 0, everything);
      const auto scanned = knn_exact_among(index, query, evens, kK, everything);
      const auto truth = brute_force(data, kDim, metric, query, kK, even);
      EXPECT_EQ(ids_of(filtered), truth);
      EXPECT_EQ(ids_of(scanned), truth);
      expect_exact_distances(filtered, data, metric, query);
      expect_exact_distances(scanned, data, metric, query);
    }
  }
}

// Any factor returns k results scored exactly; the narrowest (r = 1, a
// beam of k) may miss some of the true nearest, never invent a distance.
TEST(RescoreTest, SmallFactorsStillScoreExactly) {
  const auto data = random_data(43, kNodes, kDim);
  const HnswIndex index =
      build_index(make_config(DistanceMetric::Cosine, true, 8, 60, 1), data, kDim);
  const auto query = row(data, kDim, 17);
  for (uint64_t r : {1, 2, 4}) {
    const auto results = knn_search(index, query, kK, 0, r);
    ASSERT_EQ(results.size(), kK) << "r " << r;
    expect_exact_distances(results, data, DistanceMetric::Cosine, query);
    EXPECT_EQ(results.front().second, 17u);  // the query itself, at distance ~0
  }
  // A huge factor saturates rather than overflowing r * k.
  EXPECT_EQ(ids_of(knn_search(index, query, kK, 0, UINT64_MAX)),
            ids_of(knn_search(index, query, kK, 0, kNodes)));
}

// Without raw vectors there is nothing to rescore with: the factor changes nothing.
TEST(RescoreTest, WithoutRawVectorsTheFactorChangesNothing) {
  const auto data = random_data(47, kNodes, kDim);
  const HnswIndex index =
      build_index(make_config(DistanceMetric::Cosine, false, 8, 60, 20), data, kDim);
  for (std::size_t q = 0; q < 5; ++q) {
    const auto query = row(data, kDim, q * 31);
    EXPECT_EQ(knn_search(index, query, kK, 0, 3), knn_search(index, query, kK));
  }
}

}  // namespace
}  // namespace tessarine
