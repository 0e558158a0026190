// Fixtures shared by the graph tests: seeded data, index building and a
// brute-force reference.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "core/base/float_order.h"
#include "core/distance/distance.h"
#include "core/hnsw/graph.h"
#include "core/hnsw/search.h"
#include "core/quantization/scalar.h"
#include "gtest/gtest.h"

namespace tessarine::testing_util {

// n vectors of `dim` components, back to back, uniform in [-1, 1).
inline std::vector<float> random_data(uint32_t seed, std::size_t n, std::size_t dim) {
  // The fixed seed makes the same (seed, n, dim) give the same data on every run, so thresholds
  // such as recall floors stay reproducible.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> data(n * dim);
  for (auto& x : data) x = dist(rng);
  return data;
}

inline std::span<const float> row(const std::vector<float>& data, std::size_t dim, std::size_t i) {
  // Row i covers elements [i*dim, i*dim + dim); for dim 16 and i 3 that is 48..63. The span does
  // not own its elements, so it is valid only while `data` is alive.
  return std::span<const float>(data).subspan(i * dim, dim);
}

inline HnswConfig make_config(DistanceMetric metric, bool raw, uint64_t m = 16,
                              uint64_t ef_construction = 100, uint64_t ef_search = 50) {
  HnswConfig config;
  // m goes through set_m rather than a plain assignment, while expect_well_formed checks layer-0
  // lists against m_max0, which this helper never sets itself.
  config.set_m(m);
  config.ef_construction = ef_construction;
  config.ef_search = ef_search;
  config.distance_metric = metric;
  config.store_raw_vectors = raw;
  return config;
}

inline HnswIndex build_index(const HnswConfig& config, const std::vector<float>& data,
                             std::size_t dim) {
  HnswIndex index(config, dim);
  // Integer division drops any trailing partial row.
  const std::size_t n = data.size() / dim;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = row(data, dim, i);
    // Ids are inserted as 0..n-1, so node id i is row i of `data`; brute_force relies on this when
    // it maps ids back to rows.
    index.insert(static_cast<uint32_t>(i), v, QuantizedVector::quantize(v));
  }
  return index;
}

// The true k nearest live nodes that pass `passes`, by exact distance to the
// original vectors.
inline std::vector<uint32_t> brute_force(const std::vector<float>& data, std::size_t dim,
                                         DistanceMetric metric, std::span<const float> query,
                                         std::size_t k,
                                         const std::function<bool(uint32_t)>& passes) {
  std::vector<std::pair<float, uint32_t>> all;
  // Tombstones are not consulted here; callers exclude them through `passes`, as the tombstone
  // test does with its `live` predicate.
  for (uint32_t i = 0; i < data.size() / dim; ++i) {
    if (passes(i)) all.emplace_back(distance_exact(metric, query, row(data, dim, i)), i);
  }
  // std::sort is not stable, so ids at equal distance may come out in either order.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  std::vector<uint32_t> ids;
  for (std::size_t i = 0; i < all.size() && i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

// Fraction of `truth` found in `found`.
inline double overlap(const std::vector<DistanceId>& found, const std::vector<uint32_t>& truth) {
  // An empty reference counts as full recall, which also keeps the division below from dividing by
  // zero.
  if (truth.empty()) return 1.0;
  std::set<uint32_t> ids;
  for (const auto& [d, id] : found) ids.insert(id);
  std::size_t hits = 0;
  // Ids in `found` are collapsed into a set first. For truth {4, 7, 9} and found ids {7, 9, 2},
  // the result is 2/3.
  for (uint32_t id : truth) hits += ids.count(id);
  return static_cast<double>(hits) / truth.size();
}

inline bool ascending(const std::vector<DistanceId>& results) {
  // Equal neighbouring distances pass, because is_sorted only fails where a later distance orders
  // strictly before an earlier one.
  return std::is_sorted(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return total_order_less(a.first, b.first);
  });
}

// Length invariants, ids in range, lists per layer, and degree bounds.
inline void expect_well_formed(const HnswIndex& index) {
  const std::size_t n = index.node_count, d = index.dimension;
  ASSERT_EQ(index.vector_data.size(), n * d);
  ASSERT_EQ(index.vector_min.size(), n);
  ASSERT_EQ(index.vector_scale.size(), n);
  ASSERT_EQ(index.raw_vectors.size(), index.config.store_raw_vectors ? n * d : 0);
  ASSERT_EQ(index.neighbors.node_count(), n);
  ASSERT_EQ(index.layers.size(), n);
  ASSERT_EQ(index.deleted.size(), n);
  ASSERT_EQ(index.entry_point.has_value(), n > 0);
  // With no nodes there is no entry point to index `layers` with, so the per-node checks stop
  // here.
  if (n == 0) return;
  EXPECT_EQ(index.max_level, index.layers[*index.entry_point]);
  for (uint32_t i = 0; i < n; ++i) {
    // A node drawn at level L keeps one list for each of layers 0..L.
    ASSERT_EQ(index.neighbors.layer_count(i), index.layers[i] + 1u) << "node " << i;
    EXPECT_LE(index.layers[i], index.max_level);
    for (uint64_t l = 0; l < index.neighbors.layer_count(i); ++l) {
      const auto list = index.neighbors.list(i, l);
      EXPECT_LE(list.size(), l == 0 ? index.config.m_max0 : index.config.m) << "node " << i;
      std::set<uint32_t> unique(list.begin(), list.end());
      EXPECT_EQ(unique.size(), list.size()) << "duplicate link at node " << i;
      for (uint32_t e : list) {
        ASSERT_LT(e, n);
        EXPECT_NE(e, i) << "self link";
        // A link on layer l must point to a node that itself reaches layer l.
        EXPECT_GE(index.layers[e], l) << "link to a node below the layer";
      }
    }
  }
}

}  // namespace tessarine::testing_util
