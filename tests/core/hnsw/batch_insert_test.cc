// Batches linked into the graph on several threads: the graph they leave
// follows every rule a graph built one insert at a time follows, and finds
// neighbours as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/executor.h"
#include "core/hnsw/graph.h"
#include "core/hnsw/search.h"
#include "core/quantization/pq.h"
#include "core/quantization/scalar.h"
#include "hnsw_test_util.h"

namespace tessarine {
namespace {

using testing_util::brute_force;
using testing_util::build_index;
using testing_util::expect_well_formed;
using testing_util::make_config;
using testing_util::overlap;
using testing_util::random_data;
using testing_util::row;

// Rows [begin, end) of `data` appended to `index` as one batch.
void insert_rows(HnswIndex& index, const std::vector<float>& data, std::size_t dim,
                 std::size_t begin, std::size_t end, Executor& executor) {
  std::vector<std::span<const float>> embeddings;
  std::vector<QuantizedVector> codes;
  for (std::size_t i = begin; i < end; ++i) {
    embeddings.push_back(row(data, dim, i));
    codes.push_back(QuantizedVector::quantize(embeddings.back()));
  }
  index.insert_batch(embeddings, codes, executor);
}

// How many nodes cannot be reached on layer 0 from the entry point.
std::size_t unreachable_count(const HnswIndex& index) {
  if (index.node_count == 0) return 0;
  std::vector<bool> seen(index.node_count, false);
  std::vector<uint32_t> queue = {*index.entry_point};
  seen[*index.entry_point] = true;
  for (std::size_t at = 0; at < queue.size(); ++at) {
    for (uint32_t next : index.neighbors.list(queue[at], 0)) {
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
    }
  }
  return index.node_count - queue.size();
}

double mean_recall(const HnswIndex& index, const std::vector<float>& data,
                   const std::vector<float>& queries, std::size_t dim, uint64_t ef) {
  const std::size_t k = 10, count = queries.size() / dim;
  double recall = 0.0;
  for (std::size_t q = 0; q < count; ++q) {
    const auto query = row(queries, dim, q);
    recall += overlap(knn_search(index, query, k, ef),
                      brute_force(data, dim, index.config.distance_metric, query, k,
                                  [](uint32_t) { return true; }));
  }
  return recall / count;
}

TEST(BatchInsertTest, ParallelBatchesMakeAValidGraph) {
  const std::size_t n = 3000, dim = 16;
  const auto data = random_data(31, n, dim);
  Executor executor(3);
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "coded");
    HnswIndex index(make_config(DistanceMetric::Euclidean, raw, 12, 64), dim);
    // Into an empty graph, then onto a graph, in batches of every size.
    std::size_t done = 0;
    for (std::size_t size : {1, 2, 700, 1, 1297, 999}) {
      insert_rows(index, data, dim, done, done + size, executor);
      done += size;
    }
    ASSERT_EQ(done, n);
    expect_well_formed(index);
    // A cut of a full list may drop a node's last incoming link, one insert
    // at a time as in parallel; in parallel, which node that is depends on
    // the order links land in. Over a thousand runs of this test left none
    // cut off (one run elsewhere left one), so more than one in a thousand
    // means links are being lost.
    EXPECT_LE(unreachable_count(index), n / 1000) << "nodes unreachable from the entry point";
    EXPECT_EQ(index.code_stats.size(), n);
  }
}

// Inserts that arrive one at a time (each its own batch) grow the graph's
// arrays as appending does, not by exactly what each asks for: copying every
// array on every insert made an insert cost as much as the whole graph.
TEST(BatchInsertTest, BatchesOfOneGrowTheArraysGeometrically) {
  const std::size_t n = 3000, dim = 8;
  const auto data = random_data(61, n, dim);
  Executor executor(1);
  HnswIndex index(make_config(DistanceMetric::Euclidean, false, 8, 16), dim);
  std::size_t moves = 0;
  const uint8_t* codes = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    insert_rows(index, data, dim, i, i + 1, executor);
    if (index.vector_data.data() != codes) ++moves;
    codes = index.vector_data.data();
  }
  EXPECT_LE(moves, 20u);
  expect_well_formed(index);
}

// The same recall at a fixed ef as a graph built one insert at a time (the
// two differ by their random levels and, in parallel, by the order in which
// links land, so the comparison allows a small margin).
TEST(BatchInsertTest, ParallelBuildFindsNeighboursAsWellAsOneThread) {
  const std::size_t n = 4000, dim = 24, ef = 24;
  const auto data = random_data(41, n, dim);
  const auto queries = random_data(42, 600, dim);
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    SCOPED_TRACE(static_cast<int>(metric));
    const HnswConfig config = make_config(metric, /*raw=*/true, 8, 64);
    const double one_thread = mean_recall(build_index(config, data, dim), data, queries, dim, ef);
    Executor executor(4);
    HnswIndex parallel(config, dim);
    insert_rows(parallel, data, dim, 0, n, executor);
    expect_well_formed(parallel);
    const double recall = mean_recall(parallel, data, queries, dim, ef);
    EXPECT_GT(recall, one_thread - 0.01) << "one thread " << one_thread;
  }
}

// Batches also link around tombstones, with product quantization on, and
// with lists too wide for their slots (linked on one thread).
TEST(BatchInsertTest, TombstonesCodebooksAndWideListsKeepTheGraphValid) {
  const std::size_t n = 1200, dim = 16;
  const auto data = random_data(51, n, dim);
  Executor executor(3);
  HnswConfig pq = make_config(DistanceMetric::Cosine, false, 8, 32);
  HnswConfig wide = make_config(DistanceMetric::Euclidean, false, 300, 32);
  for (const HnswConfig& config : {pq, wide}) {
    HnswIndex index(config, dim);
    insert_rows(index, data, dim, 0, n / 2, executor);
    for (uint32_t i = 0; i < n / 2; i += 2) index.deleted[i] = 1;
    if (config.m == 8) {
      std::vector<float> training(data.begin(), data.begin() + (n / 2) * dim);
      auto codebook = PqCodebook::train(training, dim, 4);
      ASSERT_TRUE(codebook.ok());
      index.pq_codes = codebook->encode_batch(training, dim);
      index.pq_codebook = std::move(codebook).value();
    }
    insert_rows(index, data, dim, n / 2, n, executor);
    expect_well_formed(index);
    if (index.pq_codebook) {
      EXPECT_EQ(index.pq_codes.size(), n * 4);
    }
    // The second half is found among the live nodes.
    const auto found = knn_search(index, row(data, dim, n - 1), 1, 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, n - 1);
  }
}

}  // namespace
}  // namespace tessarine
