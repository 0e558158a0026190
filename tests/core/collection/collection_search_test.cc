/*
 * Tests search_collection and search_components on small collections: the vector, keyword and
 * hybrid paths, filters, min_similarity, the choice of fusion method, given BM25 corpus figures,
 * deletions, extreme k and per-metric scores. make_collection builds a shared LockedCollection
 * from Seed rows through insert_document. run turns each result into a (text, score) pair, and
 * texts and sorted reduce those pairs for comparison. The fixture rebuilds a five-document
 * collection before every test and offers request builders; every_path turns them into one request
 * per search path. The last test re-inserts one id many times and then checks that the two id
 * tables agree.
 */
#include "core/collection/collection_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/collection/collection_ops.h"
#include "core/collection/hybrid.h"

namespace tessarine {
namespace {

// One document to insert; the embedding's length must equal the collection's dimension, or
// insert_document fails.
struct Seed {
  std::string text;
  Metadata metadata;
  std::vector<float> embedding;
};

// Seeds are inserted in order. A failed insert records a test failure but does not stop, so later
// counts of results expose the missing document.
CollectionHandle make_collection(DistanceMetric metric, bool raw_vectors, uint64_t dimension,
                                 const std::vector<Seed>& seeds) {
  HnswConfig config;
  config.distance_metric = metric;
  config.store_raw_vectors = raw_vectors;
  // The collection's name "docs" is what the wrong-dimension error message checked further down
  // quotes.
  auto handle = std::make_shared<LockedCollection>(Collection("docs", dimension, config));
  for (const Seed& seed : seeds) {
    Result<Uuid> id =
        insert_document(*handle, Document::create(seed.text, seed.metadata), seed.embedding);
    EXPECT_TRUE(id.ok()) << id.status().message();
  }
  return handle;
}

// (text, score) of each result, in order.
using Hits = std::vector<std::pair<std::string, float>>;

// On an error this records a failure and returns an empty list, so a test that expects no hits
// cannot pass silently through a failed search.
Hits run(const LockedCollection& c, const SearchRequest& request) {
  Result<std::vector<ScoredDocument>> found = search_collection(c, request);
  EXPECT_TRUE(found.ok()) << found.status().message();
  Hits hits;
  if (!found.ok()) return hits;
  // Ids are dropped, so documents with equal texts cannot be told apart in a Hits list.
  for (const ScoredDocument& d : *found) hits.emplace_back(d.document->text, d.score);
  return hits;
}

std::vector<std::string> texts(const Hits& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.first);
  return out;
}

// Takes its argument by value and sorts the copy, for comparisons where the order of results does
// not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// An equality condition on the metadata key "color". Placed in a Filter's first list it admits
// only matching documents; in the second list it excludes them.
FilterCondition color_is(const char* color) {
  return {"color", std::nullopt, JsonValue(std::string(color)), FilterOp::Eq};
}

// Five documents on the unit circle around the query (1, 0): cosine
// similarities 1, 0.8, 0.6, 0 and -1. For "apple", BM25 ranks the shorter
// "red apple" first, so that document leads both sides of a hybrid search.
class CollectionSearchTest : public ::testing::Test {
 protected:
  // Insertion order matters: the linear-fusion test takes live_documents indices 1 and 4 as "green
  // apple tart" and "green pear".
  void SetUp() override {
    collection_ = make_collection(
        DistanceMetric::Cosine, /*raw_vectors=*/true, 2,
        {
            {"red apple", {{"color", std::string("red")}, {"price", int64_t{10}}}, {1.0f, 0.0f}},
            {"green apple tart",
             {{"color", std::string("green")}, {"price", int64_t{20}}},
             {0.8f, 0.6f}},
            {"red cherry", {{"color", std::string("red")}, {"price", int64_t{30}}}, {0.6f, 0.8f}},
            {"yellow banana", {{"color", std::string("yellow")}}, {0.0f, 1.0f}},
            {"green pear", {{"color", std::string("green")}}, {-1.0f, 0.0f}},
        });
  }

  // The default k of 10 exceeds the five documents, so an unfiltered vector search returns all of
  // them.
  SearchRequest vector_request(uint64_t k = 10) const {
    SearchRequest r;
    r.query_embedding = std::vector<float>{1.0f, 0.0f};
    r.k = k;
    return r;
  }
  SearchRequest keyword_request(const char* text, uint64_t k = 10) const {
    SearchRequest r;
    r.query_text = text;
    r.k = k;
    return r;
  }
  // Both an embedding and a text make this a hybrid search. fusion_method is left at its default,
  // which the fusion-selection test shows to be RRF.
  SearchRequest hybrid_request(const char* text, uint64_t k = 10) const {
    SearchRequest r = vector_request(k);
    r.query_text = text;
    return r;
  }

  // One request per path: vector, filtered vector, keyword, hybrid, filtered
  // hybrid (the filters are empty, so they admit every live document).
  std::vector<SearchRequest> every_path(const char* text, uint64_t k) const {
    // Indices 1 and 4 receive empty filters below, which gives the order of the per-path counts
    // {5, 5, 2, 5, 5} in the huge-k test.
    std::vector<SearchRequest> requests = {vector_request(k), vector_request(k),
                                           keyword_request(text, k), hybrid_request(text, k),
                                           hybrid_request(text, k)};
    requests[1].filter = Filter{};
    requests[4].filter = Filter{};
    return requests;
  }

  // SetUp rebuilds this before every test, so the deletion in one test never reaches another.
  CollectionHandle collection_;
};

TEST_F(CollectionSearchTest, RejectsMissingOrMalformedQueries) {
  SearchRequest none;
  none.filter = Filter{};
  // A request with only a filter and neither query is rejected with a fixed message.
  Result<std::vector<ScoredDocument>> missing = search_collection(*collection_, none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(missing.status().message(),
            "at least one of query_embedding or query_text is required");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each of these embeddings is rejected: empty, one or three components against dimension 2, or
  // NaN or infinite values. This holds with or without text and with k = 0, so validation runs
  // before any short cut on k.
  const std::vector<std::vector<float>> bad = {{},          {1.0f},      {1.0f, 0.0f, 0.0f},
                                               {nan, 0.0f}, {0.0f, inf}, {-inf, 1.0f}};
  for (const auto& embedding : bad) {
    for (bool with_text : {false, true}) {
      for (uint64_t k : {uint64_t{0}, uint64_t{10}}) {
        SearchRequest r;
        r.query_embedding = embedding;
        if (with_text) r.query_text = "apple";
        r.k = k;
        Result<std::vector<ScoredDocument>> found = search_collection(*collection_, r);
        ASSERT_FALSE(found.ok()) << embedding.size() << " components, text " << with_text;
        EXPECT_EQ(found.status().code(), ErrorCode::kInvalidArgument);
      }
    }
  }
  SearchRequest wrong_length = vector_request();
  wrong_length.query_embedding = std::vector<float>{1.0f, 0.0f, 0.0f};
  EXPECT_EQ(search_collection(*collection_, wrong_length).status().message(),
            "query embedding has 3 dimensions, but collection 'docs' expects 2");
}

// All vectors are unit length, so each score equals the cosine: 1, 0.8 and 0.6 for the three
// nearest documents.
TEST_F(CollectionSearchTest, VectorSearchRanksByCosineSimilarity) {
  const Hits hits = run(*collection_, vector_request(3));
  ASSERT_EQ(texts(hits), (std::vector<std::string>{"red apple", "green apple tart", "red cherry"}));
  EXPECT_NEAR(hits[0].second, 1.0f, 1e-6);
  EXPECT_NEAR(hits[1].second, 0.8f, 1e-6);
  EXPECT_NEAR(hits[2].second, 0.6f, 1e-6);
}

// A threshold of 0.7 keeps the scores 1 and 0.8 and drops 0.6. No cosine reaches 1.5, so that
// threshold leaves nothing, on both the filtered and the unfiltered path.
TEST_F(CollectionSearchTest, MinSimilarityCutsVectorResults) {
  for (bool filtered : {false, true}) {
    SearchRequest r = vector_request();
    r.min_similarity = 0.7f;
    if (filtered) r.filter = Filter{};
    EXPECT_EQ(texts(run(*collection_, r)),
              (std::vector<std::string>{"red apple", "green apple tart"}))
        << "filtered " << filtered;
    r.min_similarity = 1.5f;
    EXPECT_TRUE(run(*collection_, r).empty());
  }
}

TEST_F(CollectionSearchTest, FilterRestrictsVectorSearch) {
  SearchRequest red = vector_request();
  red.filter = Filter{{color_is("red")}, {}};
  const Hits hits = run(*collection_, red);
  ASSERT_EQ(texts(hits), (std::vector<std::string>{"red apple", "red cherry"}));
  // "red cherry" keeps its unfiltered 0.6, so filtering does not change scores.
  EXPECT_NEAR(hits[1].second, 0.6f, 1e-6);

  // Without the red documents the scores left are 0.8 (tart), 0 (banana) and -1 (pear); k = 2
  // keeps the first two.
  SearchRequest not_red = vector_request(2);
  not_red.filter = Filter{{}, {color_is("red")}};
  EXPECT_EQ(texts(run(*collection_, not_red)),
            (std::vector<std::string>{"green apple tart", "yellow banana"}));

  SearchRequest empty_filter = vector_request();
  empty_filter.filter = Filter{};
  EXPECT_EQ(run(*collection_, empty_filter).size(), 5u);
}

TEST_F(CollectionSearchTest, KeywordSearchAppliesTheFilterButNotMinSimilarity) {
  const Hits plain = run(*collection_, keyword_request("apple"));
  ASSERT_EQ(texts(plain), (std::vector<std::string>{"red apple", "green apple tart"}));
  EXPECT_GT(plain[0].second, 0.0f);

  SearchRequest unconstrained = keyword_request("apple");
  unconstrained.filter = Filter{};
  // A threshold of 100 would drop every BM25 score here. Getting the plain result back shows the
  // keyword path ignores min_similarity, and an empty filter changes nothing.
  unconstrained.min_similarity = 100.0f;
  EXPECT_EQ(run(*collection_, unconstrained), plain);

  // The filter leaves out the best match; the other keeps its score.
  SearchRequest green = keyword_request("apple", 1);
  green.filter = Filter{{color_is("green")}, {}};
  // With k = 1 the green filter still returns the tart with its unfiltered score. So the filter
  // applies before the cut to k, not to the top one result.
  EXPECT_EQ(run(*collection_, green), (Hits{plain[1]}));
  green.filter = Filter{{color_is("none")}, {}};
  EXPECT_TRUE(run(*collection_, green).empty());

  EXPECT_TRUE(run(*collection_, keyword_request("durian")).empty());
  // An unknown word and an empty text both give an empty result, not an error.
  EXPECT_TRUE(run(*collection_, keyword_request("")).empty());
}

TEST_F(CollectionSearchTest, HybridLinearWithAlphaOneScoresByVectorOnly) {
  // The vector side (k = 2) finds the apples, normalised to 1 and 0; "pear"
  // is found by keyword only and scores 0 as well. Of the two zeros the one
  // with the lower id stays.
  SearchRequest r = hybrid_request("pear", 2);
  // With alpha 1 only the vector side counts. It finds red apple (1) and tart (0.8), which
  // normalise to 1 and 0, and pear, found by keyword only, scores 0 as well.
  r.fusion_method = "linear";
  r.alpha = 1.0f;
  const std::vector<ScoredDocument> found = search_collection(*collection_, r).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].document->text, "red apple");
  EXPECT_EQ(found[0].score, 1.0f);
  EXPECT_EQ(found[1].score, 0.0f);
  const Uuid tart = live_documents(*collection_)[1]->id;
  const Uuid pear = live_documents(*collection_)[4]->id;
  // Ids from Document::create vary from run to run, so the tie winner is worked out from the id
  // bytes rather than named.
  EXPECT_EQ(found[1].document->id, tart.bytes < pear.bytes ? tart : pear);
}

TEST_F(CollectionSearchTest, OnlyExactlyLinearSelectsLinearFusion) {
  SearchRequest r = hybrid_request("apple");
  // The default fusion is RRF. Each side contributes 1/(60 + rank), counting ranks from 1, so a
  // document first on both sides scores 1/61 + 1/61 = 2/61, and no document can score more.
  const Hits rrf = run(*collection_, r);
  ASSERT_EQ(rrf.size(), 5u);
  EXPECT_EQ(rrf[0].first, "red apple");  // first on both sides
  EXPECT_FLOAT_EQ(rrf[0].second, 2.0f / 61.0f);
  for (const auto& hit : rrf) EXPECT_LE(hit.second, 2.0f / 61.0f + 1e-7f);

  // The match is exact and case-sensitive. Any other spelling, a trailing space or an empty string
  // falls back to RRF.
  for (const char* method : {"Linear", "LINEAR", "linear ", "bogus", ""}) {
    r.fusion_method = method;
    EXPECT_EQ(run(*collection_, r), rrf) << method;
  }
  r.fusion_method = "linear";
  const Hits linear = run(*collection_, r);
  EXPECT_EQ(linear[0].first, "red apple");
  // A document normalised to 1 on both sides scores 1 under linear fusion.
  EXPECT_FLOAT_EQ(linear[0].second, 1.0f);  // normalised 1 on both sides
}

TEST_F(CollectionSearchTest, MinSimilarityAppliesToFusedScores) {
  for (bool filtered : {false, true}) {
    SearchRequest r = hybrid_request("apple");
    if (filtered) r.filter = Filter{};
    // 2/61 is about 0.0328, so a threshold of 0.05 removes every fused result. A threshold just
    // under 2/61 keeps only the document ranked first on both sides.
    r.min_similarity = 0.05f;  // above every RRF score
    EXPECT_TRUE(run(*collection_, r).empty()) << "filtered " << filtered;
    r.min_similarity = 2.0f / 61.0f - 1e-6f;  // only the document first on both sides
    EXPECT_EQ(texts(run(*collection_, r)), (std::vector<std::string>{"red apple"}));
  }
}

TEST_F(CollectionSearchTest, FilteredHybridFiltersBothSides) {
  SearchRequest r = hybrid_request("apple");
  // Excluding red leaves the tart, banana and pear. Of these, only the tart holds "apple", and its
  // cosine of 0.8 ranks it first among them on the vector side.
  r.filter = Filter{{}, {color_is("red")}};
  const Hits hits = run(*collection_, r);
  EXPECT_EQ(sorted(texts(hits)),
            (std::vector<std::string>{"green apple tart", "green pear", "yellow banana"}));
  ASSERT_FALSE(hits.empty());
  // First on the vector side (among the passing documents) and the only
  // passing keyword hit.
  EXPECT_EQ(hits[0].first, "green apple tart");
  EXPECT_FLOAT_EQ(hits[0].second, 2.0f / 61.0f);
}

TEST_F(CollectionSearchTest, HybridSearchFusesItsComponents) {
  for (bool filtered : {false, true}) {
    for (const char* method : {"rrf", "linear"}) {
      SearchRequest r = hybrid_request("apple green", 3);
      r.fusion_method = method;
      if (filtered) r.filter = Filter{{}, {color_is("yellow")}};
      // search_components returns each side's list before fusion. Passing them to fuse with the
      // request's own parameters must reproduce search_collection, down to the document pointers
      // and the exact scores.
      const SearchComponents lists = search_components(*collection_, r).value();
      // The vector side fills k = 3 even with the yellow document excluded, since four documents
      // still pass.
      EXPECT_EQ(lists.vector.size(), 3u);
      std::vector<ScoredDocument> fused =
          fuse(lists.vector, lists.keyword, {r.k, r.fusion_method, r.alpha, r.min_similarity});
      const std::vector<ScoredDocument> found = search_collection(*collection_, r).value();
      ASSERT_EQ(found.size(), fused.size()) << method;
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].document, fused[i].document) << method << " rank " << i;
        EXPECT_EQ(found[i].score, fused[i].score) << method << " rank " << i;
      }
    }
  }
  // Each list alone is what the single-path search returns.
  SearchRequest keyword_only = keyword_request("apple");
  const SearchComponents keyword = search_components(*collection_, keyword_only).value();
  EXPECT_TRUE(keyword.vector.empty());
  ASSERT_EQ(keyword.keyword.size(), 2u);
  EXPECT_EQ(keyword.keyword[0].score, run(*collection_, keyword_only)[0].second);
  const SearchComponents vector = search_components(*collection_, vector_request(2)).value();
  EXPECT_TRUE(vector.keyword.empty());
  ASSERT_EQ(vector.vector.size(), 2u);
  EXPECT_EQ(vector.vector[1].score, run(*collection_, vector_request(2))[1].second);
  // A request with neither query fails here too, as it does in search_collection.
  EXPECT_FALSE(search_components(*collection_, SearchRequest{}).ok());
}

TEST_F(CollectionSearchTest, GivenCorpusFiguresReplaceTheCollections) {
  // The index's own figures for the query terms. Given back as bm25_stats, they must leave every
  // path unchanged.
  const QueryTermStats own = query_term_stats(collection_->data.inverted_index, "apple tart");
  auto figures = std::make_shared<CorpusStats>(CorpusStats{own.documents, own.total_length, {}});
  for (const auto& [term, df] : own.terms) figures->document_frequency[term] = df;
  for (SearchRequest r : every_path("apple tart", 10)) {
    const Hits plain = run(*collection_, r);
    r.bm25_stats = figures;
    EXPECT_EQ(run(*collection_, r), plain);
  }
  // A corpus a hundred times larger in which "apple" is rare: its weight
  // grows, and the keyword scores with it.
  SearchRequest r = keyword_request("apple tart");
  const Hits plain = run(*collection_, r);
  // 500 documents, of which only 2 hold "apple": apple's weight grows, so the scores rise while
  // the order stays the same.
  r.bm25_stats =
      std::make_shared<CorpusStats>(CorpusStats{500, 5000, {{"apple", 2}, {"tart", 100}}});
  const Hits larger = run(*collection_, r);
  ASSERT_EQ(texts(larger), texts(plain));
  EXPECT_GT(larger[0].second, plain[0].second);

  // Figures missing a query term are rejected with an error that names the term, by both entry
  // points.
  r.bm25_stats = std::make_shared<CorpusStats>(CorpusStats{500, 5000, {{"apple", 2}}});
  const Result<std::vector<ScoredDocument>> missing = search_collection(*collection_, r);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "bm25_stats: no document frequency for the query term 'tart'");
  EXPECT_FALSE(search_components(*collection_, r).ok());
}

TEST_F(CollectionSearchTest, DeletedDocumentsAreNeverReturned) {
  const std::vector<ScoredDocument> before =
      search_collection(*collection_, vector_request(1)).value();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(delete_document(*collection_, before[0].document->id));
  // The result holds the document through its pointer, so the text can still be read after the
  // deletion.
  EXPECT_EQ(before[0].document->text, "red apple");  // results outlive the deletion

  for (const SearchRequest& r : every_path("apple", 10)) {
    const std::vector<std::string> found = texts(run(*collection_, r));
    EXPECT_EQ(std::count(found.begin(), found.end(), "red apple"), 0);
    EXPECT_FALSE(found.empty());
  }
  // With "red apple" gone, the tart at 0.8 becomes the nearest document.
  EXPECT_EQ(texts(run(*collection_, vector_request(1))),
            (std::vector<std::string>{"green apple tart"}));
}

TEST_F(CollectionSearchTest, HugeKReturnsEveryMatchAndZeroKNothing) {
  // Per path: vector 5, filtered vector 5, keyword 2 (only two texts hold "apple"), hybrid 5 and
  // filtered hybrid 5, since the hybrid result is the union of both sides. k up to UINT64_MAX must
  // still work; k = 0 returns nothing on every path.
  const std::vector<size_t> expected = {5, 5, 2, 5, 5};
  for (uint64_t k : {uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()}) {
    const std::vector<SearchRequest> requests = every_path("apple", k);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(run(*collection_, requests[i]).size(), expected[i]) << "path " << i << " k " << k;
    }
  }
  for (const SearchRequest& r : every_path("apple", 0)) EXPECT_TRUE(run(*collection_, r).empty());
}

TEST(CollectionSearchEmptyTest, EmptyCollectionFindsNothing) {
  // Dimension 3, scalar codes only, and no documents. Each step below removes or adds a part of
  // the request, covering every path on an empty collection.
  CollectionHandle c = make_collection(DistanceMetric::Cosine, false, 3, {});
  SearchRequest r;
  r.query_embedding = std::vector<float>{1.0f, 2.0f, 3.0f};
  EXPECT_TRUE(run(*c, r).empty());
  r.filter = Filter{};
  EXPECT_TRUE(run(*c, r).empty());
  r.query_text = "anything";
  EXPECT_TRUE(run(*c, r).empty());
  r.filter.reset();
  EXPECT_TRUE(run(*c, r).empty());
  r.query_embedding.reset();
  EXPECT_TRUE(run(*c, r).empty());
}

TEST(CollectionSearchSelectiveFilterTest, FilteredPathsFindEveryRareMatch) {
  // 4 of 400 documents pass; the graph walk alone may miss some of them,
  // the exact completion must not.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<Seed> seeds;
  for (int i = 0; i < 400; ++i) {
    // i % 100 == 37 picks ids 37, 137, 237 and 337, so exactly four documents pass the filter.
    const bool rare = i % 100 == 37;
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    seeds.push_back({rare ? "rare" : "common",
                     {{"group", std::string(rare ? "rare" : "common")}},
                     std::move(v)});
  }
  CollectionHandle c = make_collection(DistanceMetric::Cosine, true, 8, seeds);
  SearchRequest r;
  r.query_embedding = std::vector<float>(8, 1.0f);
  r.k = 10;
  r.filter = Filter{{{"group", std::nullopt, JsonValue(std::string("rare")), FilterOp::Eq}}, {}};
  const Hits vector_hits = run(*c, r);
  EXPECT_EQ(texts(vector_hits), std::vector<std::string>(4, "rare"));
  EXPECT_TRUE(std::is_sorted(vector_hits.begin(), vector_hits.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));

  // The text matches no document, so the fused list is the four filtered vector hits.
  r.query_text = "nothing matches this";  // only the vector side contributes
  EXPECT_EQ(texts(run(*c, r)), std::vector<std::string>(4, "rare"));
}

// 30 documents hold "apple", the shorter the better for BM25; the ten best
// are blue, the others red.
TEST(CollectionSearchFilteredKeywordTest, KeywordSideRanksTheBestKAmongTheAdmitted) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<Seed> seeds;
  for (int i = 0; i < 30; ++i) {
    std::string text = "apple";
    // Document i holds "apple" plus i pads, so its BM25 score falls as i grows and all[j] is
    // document j. Documents 0 to 9 are blue, 10 to 29 red.
    for (int pad = 0; pad < i; ++pad) text += " pad";
    std::vector<float> v(4);
    for (float& x : v) x = normal(rng);
    seeds.push_back({text, {{"color", std::string(i < 10 ? "blue" : "red")}}, std::move(v)});
  }
  CollectionHandle c = make_collection(DistanceMetric::Cosine, true, 4, seeds);
  SearchRequest r;
  r.query_text = "apple";
  r.k = 30;
  const Hits all = run(*c, r);
  ASSERT_EQ(all.size(), 30u);

  r.k = 5;
  r.filter = Filter{{color_is("red")}, {}};
  // The filtered keyword search returns all[10] to all[14], the best five red documents with
  // unchanged scores. Cutting the top five first and filtering afterwards would leave nothing,
  // since those five are all blue.
  EXPECT_EQ(run(*c, r), Hits(all.begin() + 10, all.begin() + 15));

  // The hybrid search's keyword side holds k red documents too, so the
  // fused list is full.
  r.query_embedding = std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f};
  const SearchComponents lists = search_components(*c, r).value();
  // The keyword side of the hybrid search also holds five red documents, so fusion has k
  // candidates to work with.
  ASSERT_EQ(lists.keyword.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(lists.keyword[i].document->text, all[10 + i].first);
  const std::vector<ScoredDocument> hybrid = search_collection(*c, r).value();
  EXPECT_EQ(hybrid.size(), 5u);
  for (const ScoredDocument& hit : hybrid) {
    EXPECT_EQ(hit.document->metadata.at("color"), MetadataValue(std::string("red")));
  }
}

struct MetricCase {
  const char* name;
  DistanceMetric metric;
  std::vector<float> query;
  std::vector<std::vector<float>> vectors;
  std::vector<float> scores;  // expected, best first
};

TEST(CollectionSearchScoreTest, ScoreIsOneMinusDistancePerMetric) {
  // The expected scores trace out each metric. Cosine: 1, 0.6 and 0. Euclidean: the distances 2, 1
  // and 0.5 give 1 - 4 = -3, 1 - 1 = 0 and 1 - 0.25 = 0.75, so the score is 1 minus the squared
  // distance. Dot product: the products -1, 0.5 and 3 give 0, 1.5 and 4, so the score is 1 plus
  // the product.
  const std::vector<MetricCase> cases = {
      {"cosine",
       DistanceMetric::Cosine,
       {1.0f, 0.0f},
       {{0.6f, 0.8f}, {2.0f, 0.0f}, {0.0f, -3.0f}},
       {1.0f, 0.6f, 0.0f}},
      {"euclidean",
       DistanceMetric::Euclidean,
       {0.0f, 0.0f},
       {{2.0f, 0.0f}, {1.0f, 0.0f}, {0.5f, 0.0f}},
       {0.75f, 0.0f, -3.0f}},
      {"dot product",
       DistanceMetric::DotProduct,
       {1.0f, 2.0f},
       {{0.5f, 0.0f}, {1.0f, 1.0f}, {-1.0f, 0.0f}},
       {4.0f, 1.5f, 0.0f}},
  };
  for (const MetricCase& mc : cases) {
    for (bool raw : {true, false}) {
      std::vector<Seed> seeds;
      for (const auto& v : mc.vectors) seeds.push_back({"doc", {}, v});
      CollectionHandle c = make_collection(mc.metric, raw, 2, seeds);
      SearchRequest r;
      r.query_embedding = mc.query;
      const Hits hits = run(*c, r);
      ASSERT_EQ(hits.size(), mc.scores.size()) << mc.name;
      // Raw vectors give exact distances; scalar codes are close.
      const float tolerance = raw ? 1e-6f : 0.05f;
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_NEAR(hits[i].second, mc.scores[i], tolerance) << mc.name << " raw " << raw;
      }
    }
  }
}

TEST(CollectionSearchScoreTest, EuclideanMinSimilarityZeroExcludesFarDocuments) {
  CollectionHandle c = make_collection(DistanceMetric::Euclidean, true, 2,
                                       {{"far", {}, {2.0f, 0.0f}}, {"near", {}, {0.5f, 0.0f}}});
  SearchRequest r;
  r.query_embedding = std::vector<float>{0.0f, 0.0f};
  // "far" scores 1 - 4 = -3 and "near" scores 1 - 0.25 = 0.75, so a threshold of 0 keeps only
  // "near".
  r.min_similarity = 0.0f;
  EXPECT_EQ(texts(run(*c, r)), (std::vector<std::string>{"near"}));
}

// Each re-insert of a deleted id adds a placeholder to the id table, which
// rehashes now and then while the old slot is being read (AddressSanitizer
// caught a read through the stale iterator here).
TEST(ReinsertDeletedIdTest, IdTablesStayConsistentWhileTheyGrow) {
  auto c = make_collection(DistanceMetric::Cosine, false, 2, {});
  // The id is taken from a throwaway Document, so every round re-inserts this same id.
  const Uuid id = Document::create("", {}).id;
  for (int round = 0; round < 200; ++round) {
    const std::string text = "version" + std::to_string(round);
    ASSERT_TRUE(insert_document(*c, Document{id, text, {}}, std::vector<float>{1.0f, 0.5f}).ok());
    ASSERT_EQ(get_document(*c, id)->text, text);
    // The last round skips the delete, so version199 stays live.
    if (round + 1 < 200) {
      ASSERT_TRUE(delete_document(*c, id));
    }
  }
  const Collection& data = c->data;
  // After 200 inserts both tables hold 200 entries. Every entry must map back to its own uuid, and
  // the reused id must point to the newest slot, 199.
  ASSERT_EQ(data.internal_to_uuid.size(), 200u);
  ASSERT_EQ(data.uuid_to_internal.size(), 200u);
  for (const auto& [uuid, internal] : data.uuid_to_internal) {
    EXPECT_EQ(data.internal_to_uuid[internal], uuid);
  }
  EXPECT_EQ(data.uuid_to_internal.at(id), 199u);
  SearchRequest r;
  r.query_embedding = std::vector<float>{1.0f, 0.5f};
  EXPECT_EQ(texts(run(*c, r)), (std::vector<std::string>{"version199"}));
}

}  // namespace
}  // namespace tessarine
