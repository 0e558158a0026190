// Batches entering a collection at once: they leave what inserting their
// documents one after another leaves, and searches running meanwhile see a
// batch whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/executor.h"
#include "core/collection/collection_ops.h"
#include "core/collection/collection_search.h"

namespace tessarine {
namespace {

constexpr uint64_t kDimension = 8;

std::vector<float> random_embedding(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(kDimension);
  for (float& x : v) x = unit(rng);
  return v;
}

LockedCollection make_collection() {
  HnswConfig config;
  config.m = 8;
  config.m_max0 = 16;
  config.ef_construction = 32;
  return LockedCollection(Collection("c", kDimension, config));
}

Document document(Uuid id, int i) {
  Metadata metadata;
  metadata["n"] = int64_t{i};
  return Document{id, "word" + std::to_string(i % 5) + " common", std::move(metadata)};
}

// What a reader can tell apart: the live documents, the id tables' live
// entries, the keyword index and each node's codes.
void expect_same_contents(const Collection& a, const Collection& b) {
  ASSERT_EQ(a.documents.size(), b.documents.size());
  for (const auto& [id, doc] : a.documents) {
    auto other = b.documents.find(id);
    ASSERT_NE(other, b.documents.end());
    EXPECT_EQ(other->second->text, doc->text);
    EXPECT_EQ(other->second->metadata, doc->metadata);
    const uint32_t internal = a.uuid_to_internal.at(id);
    EXPECT_EQ(b.uuid_to_internal.at(id), internal);
    EXPECT_EQ(b.hnsw.node_vector(internal), a.hnsw.node_vector(internal));
  }
  EXPECT_EQ(a.internal_to_uuid.size(), b.internal_to_uuid.size());
  EXPECT_EQ(a.hnsw.node_count, b.hnsw.node_count);
  EXPECT_EQ(a.hnsw.deleted, b.hnsw.deleted);
  EXPECT_EQ(a.inverted_index.doc_lengths, b.inverted_index.doc_lengths);
  EXPECT_EQ(a.inverted_index.total_length, b.inverted_index.total_length);
  ASSERT_EQ(a.inverted_index.postings.size(), b.inverted_index.postings.size());
  for (const auto& [term, list] : a.inverted_index.postings) {
    EXPECT_EQ(b.inverted_index.postings.at(term).entries(), list.entries()) << term;
  }
}

TEST(InsertDocumentsTest, ABatchLeavesWhatInsertsOneByOneLeave) {
  std::mt19937 rng(5);
  LockedCollection one_by_one = make_collection();
  LockedCollection batched = make_collection();
  Executor executor(2);

  // Both start alike: a live document and one deleted since (its id comes back).
  const Uuid live = generate_uuid_v4(), deleted = generate_uuid_v4();
  for (LockedCollection* c : {&one_by_one, &batched}) {
    std::mt19937 same(1);
    ASSERT_TRUE(insert_document(*c, document(live, 0), random_embedding(same)).ok());
    ASSERT_TRUE(insert_document(*c, document(deleted, 1), random_embedding(same)).ok());
    ASSERT_TRUE(delete_document(*c, deleted));
  }
  std::vector<DocumentAndEmbedding> batch;
  for (int i = 0; i < 300; ++i)
    batch.emplace_back(document(generate_uuid_v4(), i), random_embedding(rng));
  batch[10].second.pop_back();                                    // wrong length
  batch[20].second[3] = std::numeric_limits<float>::quiet_NaN();  // not finite
  batch[30].first.id = live;                                      // live already
  batch[40].first.id = batch[5].first.id;                         // earlier in the batch
  batch[50].first.id = deleted;                                   // back after its delete

  std::vector<Status> expected;
  for (const auto& [doc, embedding] : batch) {
    expected.push_back(insert_document(one_by_one, doc, embedding).status());
  }
  const std::vector<Result<Uuid>> outcomes = insert_documents(batched, batch, executor);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(outcomes[i].ok(), expected[i].ok()) << i;
    EXPECT_EQ(outcomes[i].status().message(), expected[i].message()) << i;
    if (outcomes[i].ok()) {
      EXPECT_EQ(*outcomes[i], batch[i].first.id);
    }
  }
  EXPECT_FALSE(expected[10].ok() || expected[20].ok() || expected[30].ok() || expected[40].ok());
  EXPECT_TRUE(expected[50].ok());
  expect_same_contents(one_by_one.data, batched.data);

  // An empty batch changes nothing.
  EXPECT_TRUE(insert_documents(batched, {}, executor).empty());
  expect_same_contents(one_by_one.data, batched.data);
}

// Searches running while batches are linked on two threads find either all
// of a batch or none of it: every keyword search for the term all texts
// share counts a whole number of batches.
TEST(InsertDocumentsTest, SearchesSeeABatchWholeOrNotAtAll) {
  LockedCollection collection = make_collection();
  Executor executor(2);
  constexpr int kFirst = 100, kBatch = 150, kBatches = 6;
  std::mt19937 rng(9);
  std::vector<DocumentAndEmbedding> first;
  for (int i = 0; i < kFirst; ++i)
    first.emplace_back(document(generate_uuid_v4(), i), random_embedding(rng));
  for (const auto& outcome : insert_documents(collection, first, executor))
    ASSERT_TRUE(outcome.ok());

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, searches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&, t] {
      std::mt19937 local(20 + t);
      while (writing.load()) {
        SearchRequest keyword;
        keyword.query_text = "common";
        keyword.k = kFirst + kBatch * kBatches;
        auto found = search_collection(collection, keyword);
        const auto count = found.ok() ? static_cast<int>(found->size()) : -1;
        if (count < kFirst || (count - kFirst) % kBatch != 0) failures.fetch_add(1);
        SearchRequest vector;
        vector.query_embedding = random_embedding(local);
        vector.k = 10;
        auto near = search_collection(collection, vector);
        if (!near.ok() || near->size() != 10) failures.fetch_add(1);
        searches.fetch_add(1);
      }
    });
  }
  for (int b = 0; b < kBatches; ++b) {
    std::vector<DocumentAndEmbedding> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.emplace_back(document(generate_uuid_v4(), i), random_embedding(rng));
    for (const auto& outcome : insert_documents(collection, std::move(batch), executor)) {
      EXPECT_TRUE(outcome.ok());
    }
  }
  writing = false;
  for (std::thread& searcher : searchers) searcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(document_count(collection), std::size_t{kFirst + kBatch * kBatches});
}

}  // namespace
}  // namespace tessarine
