/*
 * Tests reciprocal-rank fusion, weighted linear fusion and the fuse dispatcher. Each document is
 * named by a small number stored in the last four bytes of its id. The local wrappers turn
 * (number, score) lists into scored documents, run the library function and map the result back.
 * Expected numbers follow from the code's behaviour: RRF scores rank r as 1/(60 + r) and ignores
 * input scores. Linear fusion min-max normalises each list, mixes them by alpha and 1 - alpha, and
 * breaks ties by ascending id.
 */
#include "core/collection/hybrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/top_k.h"

namespace tessarine {
namespace {

// The fusion functions match documents by id; these tests name a document by
// a small number, which becomes the last bytes of its id (so ids order as
// their numbers do).
Uuid id_of_number(uint32_t number) {
  Uuid id;
  // Big-endian placement: 258 gives bytes[14] = 1 and bytes[15] = 2. Comparing ids byte by byte
  // therefore orders them as their numbers do.
  id.bytes[12] = static_cast<uint8_t>(number >> 24);
  id.bytes[13] = static_cast<uint8_t>(number >> 16);
  id.bytes[14] = static_cast<uint8_t>(number >> 8);
  id.bytes[15] = static_cast<uint8_t>(number);
  return id;
}

// Inverse of id_of_number; reads the same four bytes back in the same order.
uint32_t number_of(const Uuid& id) {
  return (uint32_t{id.bytes[12]} << 24) | (uint32_t{id.bytes[13]} << 16) |
         (uint32_t{id.bytes[14]} << 8) | uint32_t{id.bytes[15]};
}

// Each entry becomes a new Document holding only its id. The position in the list is the rank that
// RRF uses.
std::vector<ScoredDocument> documents(const RankedList& list) {
  std::vector<ScoredDocument> out;
  for (const auto& [number, score] : list) {
    auto document = std::make_shared<Document>();
    document->id = id_of_number(number);
    out.push_back({std::move(document), score});
  }
  return out;
}

RankedList numbers(const std::vector<ScoredDocument>& fused) {
  RankedList out;
  for (const ScoredDocument& entry : fused)
    out.emplace_back(number_of(entry.document->id), entry.score);
  return out;
}

// These overloads in the anonymous namespace share the library's names, so the explicit
// tessarine:: qualifier is what reaches the real function.
RankedList rrf_fusion(const RankedList& vector, const RankedList& keyword, uint64_t k) {
  return numbers(tessarine::rrf_fusion(documents(vector), documents(keyword), k));
}

RankedList linear_fusion(const RankedList& vector, const RankedList& keyword, uint64_t k,
                         float alpha) {
  return numbers(tessarine::linear_fusion(documents(vector), documents(keyword), k, alpha));
}

std::vector<uint32_t> ids_of(const RankedList& list) {
  std::vector<uint32_t> ids;
  for (const auto& entry : list) ids.push_back(entry.first);
  return ids;
}

float score_of(const RankedList& list, uint32_t id) {
  for (const auto& [i, s] : list) {
    if (i == id) return s;
  }
  // Returns NaN after reporting the failure, so any equality check on the result fails too.
  ADD_FAILURE() << "id " << id << " missing";
  return std::numeric_limits<float>::quiet_NaN();
}

// Id 3 is second in the vector list (1/62) and first in the keyword list (1/61). Id 7 is only
// first (1/61) and id 9 only second (1/62), which gives the order 3, 7, 9.
TEST(RrfFusionTest, SumsReciprocalRanksAndIgnoresScores) {
  const RankedList vector = {{7, 0.99f}, {3, 0.1f}};
  const RankedList keyword = {{3, 12.0f}, {9, 0.5f}};
  const RankedList fused = rrf_fusion(vector, keyword, 10);
  ASSERT_EQ(ids_of(fused), (std::vector<uint32_t>{3, 7, 9}));
  // Float addition is not associative in general, so exact equality holds only if the sum is
  // formed in this order.
  EXPECT_EQ(fused[0].second, 1.0f / 62.0f + 1.0f / 61.0f);  // vector term first
  EXPECT_NEAR(fused[0].second, 0.032522f, 1e-6);
  EXPECT_EQ(fused[1].second, 1.0f / 61.0f);
  EXPECT_EQ(fused[2].second, 1.0f / 62.0f);

  // The entries' own scores play no part.
  const RankedList other_scores = rrf_fusion({{7, -5.0f}, {3, 100.0f}}, {{3, 0.0f}, {9, 0.0f}}, 10);
  EXPECT_EQ(other_scores, fused);
}

// Id i is at rank i + 1 in one list and 100 - i in the other. The best possible sum is two first
// places, 2/61.
TEST(RrfFusionTest, FusedScoresNeverExceedTwoOver61) {
  RankedList vector, keyword;
  for (uint32_t i = 0; i < 100; ++i) {
    vector.emplace_back(i, 1.0f);
    keyword.emplace_back(99 - i, 1.0f);
  }
  const RankedList fused = rrf_fusion(vector, keyword, 1000);
  ASSERT_EQ(fused.size(), 100u);
  for (const auto& [id, score] : fused) EXPECT_LE(score, 2.0f / 61.0f);
  EXPECT_TRUE(std::is_sorted(fused.begin(), fused.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
}

// Vector scores 0.9 and 0.5 normalise to 1 and 0, and keyword scores 4 and 2 to 1 and 0. Id 1 gets
// 0.7 * 1, id 2 gets 0.3 * 1 from the keyword side, and id 3 gets 0.
TEST(LinearFusionTest, NormalisesEachListAndWeightsByAlpha) {
  const RankedList vector = {{1, 0.9f}, {2, 0.5f}};
  const RankedList keyword = {{2, 4.0f}, {3, 2.0f}};
  const RankedList fused = linear_fusion(vector, keyword, 10, 0.7f);
  ASSERT_EQ(ids_of(fused), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(fused[0].second, 0.7f);
  EXPECT_EQ(fused[1].second, 1.0f - 0.7f);
  EXPECT_EQ(fused[2].second, 0.0f);
}

// A zero-width range normalises to 1. Vector-only gives alpha * 1 = 0.25, and keyword-only gives
// (1 - alpha) * 1 = 0.75.
TEST(LinearFusionTest, OneEntryOrFlatListNormalisesToOne) {
  EXPECT_EQ(linear_fusion({{4, -3.0f}}, {}, 10, 0.25f), (RankedList{{4, 0.25f}}));
  EXPECT_EQ(linear_fusion({}, {{4, 8.0f}}, 10, 0.25f), (RankedList{{4, 0.75f}}));
  const RankedList flat = linear_fusion({{1, 0.5f}, {2, 0.5f}}, {}, 10, 1.0f);
  EXPECT_EQ(score_of(flat, 1), 1.0f);
  EXPECT_EQ(score_of(flat, 2), 1.0f);
}

// With alpha 1 the keyword list has zero weight. Id 8 still appears, but it ties at 0 with id 2,
// whose vector score is the list minimum.
TEST(LinearFusionTest, AlphaOneKeepsKeywordOnlyIdsAtZero) {
  const RankedList vector = {{1, 1.0f}, {5, 0.5f}, {2, 0.0f}};
  const RankedList keyword = {{8, 9.0f}, {1, 1.0f}};
  const RankedList fused = linear_fusion(vector, keyword, 10, 1.0f);
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(ids_of(fused)[0], 1u);
  EXPECT_EQ(score_of(fused, 1), 1.0f);
  EXPECT_EQ(score_of(fused, 5), 0.5f);
  EXPECT_EQ(score_of(fused, 8), 0.0f);
  EXPECT_EQ(score_of(fused, 2), 0.0f);
  // Only when k leaves room below the vector results.
  EXPECT_EQ(ids_of(linear_fusion(vector, keyword, 2, 1.0f)), (std::vector<uint32_t>{1, 5}));
}

// Weights 2 and -1: id 1 gets 2 * 1 + (-1) * 0 = 2, and id 2 gets 2 * 0 + (-1) * 1 = -1.
TEST(LinearFusionTest, AlphaIsNotClamped) {
  const RankedList fused = linear_fusion({{1, 1.0f}, {2, 0.0f}}, {{2, 1.0f}, {1, 0.0f}}, 10, 2.0f);
  EXPECT_EQ(score_of(fused, 1), 2.0f);
  EXPECT_EQ(score_of(fused, 2), -1.0f);
}

// The range comes from 1 and 0 alone. Id 2 is kept, but its score is not checked.
TEST(LinearFusionTest, NanScoresNeitherSetTheRangeNorCrash) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const RankedList fused = linear_fusion({{1, 1.0f}, {2, nan}, {3, 0.0f}}, {}, 10, 1.0f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(score_of(fused, 1), 1.0f);
  EXPECT_EQ(score_of(fused, 3), 0.0f);
}

TEST(FusionTest, EqualFusedScoresRankByAscendingId) {
  // Three ids tie (the single score of a flat list); k = 2 keeps the two
  // lowest ids, whatever the lists' order, and orders them by id.
  EXPECT_EQ(ids_of(linear_fusion({{9, 1.0f}, {4, 1.0f}, {6, 1.0f}}, {}, 2, 1.0f)),
            (std::vector<uint32_t>{4, 6}));
  EXPECT_EQ(ids_of(linear_fusion({}, {{6, 1.0f}, {9, 1.0f}, {4, 1.0f}}, 10, 0.0f)),
            (std::vector<uint32_t>{4, 6, 9}));

  // 1 and 2 score 1/61; 4 and 9 score 1/62 and 6 scores 1/63.
  const RankedList rrf = rrf_fusion({{2, 0.0f}, {9, 0.0f}}, {{1, 0.0f}, {4, 0.0f}, {6, 0.0f}}, 3);
  // Ids 1 and 2 tie at the top and keep id order. Id 4 then beats 9 at 1/62.
  EXPECT_EQ(ids_of(rrf), (std::vector<uint32_t>{1, 2, 4}));
}

TEST(FusionTest, ADocumentInBothListsIsTakenFromTheVectorList) {
  const std::vector<ScoredDocument> vector = documents({{5, 0.5f}});
  const std::vector<ScoredDocument> keyword = documents({{5, 3.0f}});
  const std::vector<ScoredDocument> fused = tessarine::rrf_fusion(vector, keyword, 10);
  ASSERT_EQ(fused.size(), 1u);
  // Compares pointers: the fused entry must be the vector list's own Document object.
  EXPECT_EQ(fused[0].document, vector[0].document);
}

TEST(FusionTest, FuseSelectsTheMethodAndThenAppliesTheThreshold) {
  const std::vector<ScoredDocument> vector = documents({{1, 0.9f}, {2, 0.5f}});
  const std::vector<ScoredDocument> keyword = documents({{2, 4.0f}, {3, 2.0f}});
  FusionOptions options;
  options.fusion_method = "linear";
  // Equality with the explicit call means that default options give alpha 0.7 and k 10.
  EXPECT_EQ(numbers(fuse(vector, keyword, options)),
            linear_fusion({{1, 0.9f}, {2, 0.5f}}, {{2, 4.0f}, {3, 2.0f}}, 10, 0.7f));
  options.fusion_method = "Linear";  // anything but exactly "linear" is RRF
  EXPECT_EQ(numbers(fuse(vector, keyword, options)),
            rrf_fusion({{1, 0.9f}, {2, 0.5f}}, {{2, 4.0f}, {3, 2.0f}}, 10));
  // The threshold applies after the cut to k: the cut is not refilled.
  options.k = 2;
  // Under RRF, id 2 scores 1/62 + 1/61, id 1 scores 1/61 and id 3 scores 1/62. With k = 2, ids 2
  // and 1 survive, and id 1 passes because the threshold is inclusive.
  options.min_similarity = 1.0f / 61.0f;
  EXPECT_EQ(ids_of(numbers(fuse(vector, keyword, options))), (std::vector<uint32_t>{2, 1}));
  options.min_similarity = 1.0f / 61.0f + 1.0f / 62.0f;
  // The threshold now equals id 2's score. Id 2 stays and id 1 drops, and id 3 does not take the
  // freed place.
  EXPECT_EQ(ids_of(numbers(fuse(vector, keyword, options))), (std::vector<uint32_t>{2}));
}

// k = 0 returns nothing. A k of uint64 max still returns just the two distinct ids without
// failing.
TEST(FusionTest, EmptyInputsAndZeroOrHugeK) {
  EXPECT_TRUE(rrf_fusion({}, {}, 10).empty());
  EXPECT_TRUE(linear_fusion({}, {}, 10, 0.5f).empty());
  EXPECT_TRUE(rrf_fusion({{1, 1.0f}}, {{2, 1.0f}}, 0).empty());
  EXPECT_TRUE(linear_fusion({{1, 1.0f}}, {{2, 1.0f}}, 0, 0.5f).empty());
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(rrf_fusion({{1, 1.0f}}, {{2, 1.0f}}, huge).size(), 2u);
  EXPECT_EQ(linear_fusion({{1, 1.0f}}, {{2, 1.0f}}, huge, 0.5f).size(), 2u);
}

}  // namespace
}  // namespace tessarine
