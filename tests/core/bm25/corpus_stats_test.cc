// The corpus figures BM25 scores with: reading them from an index, checking
// given ones, and the property they exist for (shards searched with the
// figures summed over all of them score as one index).
#include "core/bm25/corpus_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "core/bm25/scorer.h"

namespace tessarine {
namespace {

// Terms come out lowercased in first-seen order with repeats once: tart, apple, durian; "and",
// "the" and "x" yield none, and durian, held by no document, gets df 0.
TEST(QueryTermStatsTest, DistinctQueryTermsInOrderWithUnknownOnesAtZero) {
  InvertedIndex index;
  index.add_document(0, "apple pie");
  index.add_document(1, "apple tart with cherries");
  index.add_document(2, "the of");  // no terms: counted, with length 0
  const QueryTermStats stats = query_term_stats(index, "Tart, apple and the APPLE durian x");
  EXPECT_EQ(stats.documents, 3u);
  // Lengths are 2 for "apple pie", 3 for "apple tart cherries" and 0 for the stop-word text,
  // giving 5.
  EXPECT_EQ(stats.total_length, 5u);  // "with" is a stop word
  using Terms = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(stats.terms, (Terms{{"tart", 1}, {"apple", 2}, {"durian", 0}}));
  EXPECT_TRUE(query_term_stats(index, "the a").terms.empty());
}

// After document 0 goes, apple keeps df 1 and pie vanishes; the vocabulary's order is unspecified,
// so it is sorted before comparing.
TEST(QueryTermStatsTest, TheVocabularyHoldsEveryTermSomeDocumentHolds) {
  InvertedIndex index;
  index.add_document(0, "apple pie");
  index.add_document(1, "apple tart");
  index.add_document(2, "the of");
  index.remove_document(0);
  QueryTermStats stats = vocabulary_term_stats(index);
  std::sort(stats.terms.begin(), stats.terms.end());
  using Terms = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(stats.terms, (Terms{{"apple", 1}, {"tart", 1}}));  // "pie" went with its document
  const QueryTermStats query = query_term_stats(index, "apple");
  EXPECT_EQ(stats.documents, query.documents);
  EXPECT_EQ(stats.total_length, query.total_length);
}

TEST(CheckCorpusStatsTest, RefusesFiguresNoCorpusCanHave) {
  struct Case {
    const char* what;
    CorpusStats stats;
    const char* query;
    bool ok;
  };
  // A df may exceed neither the document count (11 > 10) nor the total length (5 > 4), a length
  // without documents is refused, and every given term is checked, kiwi included, while a length
  // below the count passes because empty texts add 0.
  const std::vector<Case> cases = {
      {"consistent", {10, 40, {{"apple", 10}, {"pear", 0}}}, "apple pear", true},
      {"more terms than the query", {10, 40, {{"apple", 3}, {"kiwi", 1}}}, "apple", true},
      {"stop words need no figure", {10, 40, {{"apple", 3}}}, "the apple of a", true},
      {"length below the count (empty texts)", {10, 4, {{"apple", 4}}}, "apple", true},
      {"empty corpus", {0, 0, {{"apple", 0}}}, "apple", true},
      {"a query term missing", {10, 40, {{"apple", 3}}}, "apple pear", false},
      {"df above the count", {10, 40, {{"apple", 11}}}, "apple", false},
      {"df above the total length", {10, 4, {{"apple", 5}}}, "apple", false},
      {"a length without documents", {0, 5, {{"apple", 0}}}, "apple", false},
      {"an unused term checked too", {10, 40, {{"apple", 3}, {"kiwi", 11}}}, "apple", false},
  };
  for (const Case& c : cases) {
    const Status status = check_corpus_stats(c.stats, c.query);
    EXPECT_EQ(status.ok(), c.ok) << c.what << ": " << status.message();
    if (!c.ok) {
      EXPECT_EQ(status.code(), ErrorCode::kInvalidArgument) << c.what;
    }
  }
  // The message names the first query term without a figure, apple, before pear.
  EXPECT_EQ(check_corpus_stats({10, 40, {}}, "apple pear").message(),
            "bm25_stats: no document frequency for the query term 'apple'");
}

// Documents whose id % 3 is 0 (0, 3, 6, 9) go to shard 0, the rest to shard 1.
TEST(CorpusStatsTest, ShardsGivenSummedFiguresScoreAsOneIndex) {
  const std::vector<std::string> texts = {
      "apple pie with cream",
      "cherry pie",
      "apple apple apple",
      "pear and apple tart",
      "",
      "plum cake",
      "apple cider vinegar",
      "the of and",
      "cherry cherry tart",
      "a long text about pears, plums, cherries and one apple at the very end of it",
  };
  InvertedIndex whole;
  InvertedIndex shards[2];
  for (uint32_t id = 0; id < texts.size(); ++id) {
    whole.add_document(id, texts[id]);
    shards[id % 3 == 0 ? 0 : 1].add_document(id, texts[id]);
  }
  for (const char* query : {"apple", "cherry tart", "apple pie apple", "plum durian"}) {
    CorpusStats summed;
    for (const InvertedIndex& shard : shards) {
      const QueryTermStats part = query_term_stats(shard, query);
      summed.documents += part.documents;
      summed.total_length += part.total_length;
      // Per-term dfs add up across shards; durian comes back at 0 from each shard, so the summed
      // figures still cover every query term.
      for (const auto& [term, df] : part.terms) summed.document_frequency[term] += df;
    }
    const QueryTermStats one = query_term_stats(whole, query);
    EXPECT_EQ(summed.documents, one.documents);
    EXPECT_EQ(summed.total_length, one.total_length);
    ASSERT_TRUE(check_corpus_stats(summed, query).ok());

    const RankedList expected = bm25_search(whole, query, 100);
    std::size_t found = 0;
    Bm25Options options;
    // Each shard scores with the summed figures instead of its own, and bit_cast makes the
    // comparison with the whole index exact, down to float rounding.
    options.corpus = &summed;
    for (const InvertedIndex& shard : shards) {
      for (const auto& [id, score] : bm25_search(shard, query, 100, options)) {
        ++found;
        const auto same = std::find_if(expected.begin(), expected.end(),
                                       [&](const auto& hit) { return hit.first == id; });
        ASSERT_NE(same, expected.end()) << query << " id " << id;
        EXPECT_EQ(std::bit_cast<uint32_t>(score), std::bit_cast<uint32_t>(same->second))
            << query << " id " << id;
      }
    }
    // Shards hold disjoint ids and the limit of 100 exceeds the 10 documents, so an equal count
    // means no expected hit was missed.
    EXPECT_EQ(found, expected.size()) << query;
  }
}

// Figures of zero documents make both search functions return nothing, even though the index
// itself holds apple.
TEST(CorpusStatsTest, AnEmptyCorpusRanksNothing) {
  InvertedIndex index;
  index.add_document(0, "apple");
  const CorpusStats empty{0, 0, {{"apple", 0}}};
  Bm25Options options;
  options.corpus = &empty;
  EXPECT_TRUE(bm25_search(index, "apple", 10, options).empty());
  EXPECT_TRUE(bm25_search_exhaustive(index, "apple", 10, options).empty());
}

}  // namespace
}  // namespace tessarine
