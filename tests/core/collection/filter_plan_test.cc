// The metadata index and the filter planner against evaluating the filter
// document by document: for every operator, operand type, the numeric
// comparison rules, must_not, deleted and re-inserted documents, the admitted
// set must be exactly the documents passes_filter accepts.
#include "core/collection/filter_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/collection/collection_ops.h"
#include "core/collection/rebuild.h"
#include "core/hnsw/layer_search.h"
#include "core/hnsw/search.h"
#include "test_executor.h"

namespace tessarine {
namespace {

// 2^53 is where doubles stop holding every integer: kTwo53 + 1 has no exact double and rounds to
// kTwo53 when converted, so these values test whether integer comparisons go through a lossy
// double.
constexpr int64_t kTwo53 = int64_t{1} << 53;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Stored values chosen to stress the comparison rules. They include integers on both sides of
// 2^53, both int64 extremes, and 0.1 + 0.2, which is not the same double as 0.3. They also include
// signed zero, both infinities, NaN, strings that differ only in case, and both booleans.
std::vector<MetadataValue> sample_values() {
  return {MetadataValue(int64_t{0}),
          MetadataValue(int64_t{1}),
          MetadataValue(int64_t{-7}),
          MetadataValue(kTwo53),
          MetadataValue(kTwo53 + 1),
          MetadataValue(std::numeric_limits<int64_t>::max()),
          MetadataValue(std::numeric_limits<int64_t>::min()),
          MetadataValue(0.1 + 0.2),
          MetadataValue(0.3),
          MetadataValue(-0.0),
          MetadataValue(1.5),
          MetadataValue(kInf),
          MetadataValue(-kInf),
          MetadataValue(std::nan("")),
          MetadataValue(1e300),
          MetadataValue(std::string("libs")),
          MetadataValue(std::string("")),
          MetadataValue(std::string("Libs")),
          MetadataValue(true),
          MetadataValue(false)};
}

// Filter operands include null, the unsigned values 1 << 63 and uint64 max that no int64 can
// equal, 0.30000000000000004 (the double that 0.1 + 0.2 produces), 9007199254740992.0 (2^53 as a
// double), and types that differ from the stored value's type.
std::vector<JsonValue> sample_operands() {
  return {JsonValue(std::monostate{}),
          JsonValue(uint64_t{0}),
          JsonValue(uint64_t{1}),
          JsonValue(int64_t{-7}),
          JsonValue(static_cast<uint64_t>(kTwo53)),
          JsonValue(static_cast<uint64_t>(kTwo53) + 1),
          JsonValue(uint64_t{1} << 63),
          JsonValue(std::numeric_limits<uint64_t>::max()),
          JsonValue(std::numeric_limits<int64_t>::min()),
          JsonValue(0.3),
          JsonValue(0.30000000000000004),
          JsonValue(1.0),
          JsonValue(1.5),
          JsonValue(-0.0),
          JsonValue(kInf),
          JsonValue(-kInf),
          JsonValue(1e300),
          JsonValue(9007199254740992.0),
          JsonValue(std::string("libs")),
          JsonValue(std::string("")),
          JsonValue(true),
          JsonValue(false)};
}

// Documents with the sample values under "a", a second field "b" on some,
// no field at all on others; some deleted, one id deleted and inserted again.
std::unique_ptr<LockedCollection> sample_collection() {
  // Dimension 2 matches the two-float embeddings inserted below.
  auto owned = std::make_unique<LockedCollection>(Collection("c", 2, HnswConfig{}));
  LockedCollection& locked = *owned;
  const std::vector<MetadataValue> values = sample_values();
  std::vector<Uuid> ids;
  // With 20 values and 60 documents, value j lands at i = j, j + 20 and j + 40. These fall in
  // three different residues mod 3, so each value sits under "a" on exactly two documents. "b" is
  // set only on even i, holding value (i * 7) % 20.
  for (std::size_t i = 0; i < values.size() * 3; ++i) {
    Document document = Document::create("doc", {});
    if (i % 3 != 2) document.metadata["a"] = values[i % values.size()];
    if (i % 2 == 0) document.metadata["b"] = values[(i * 7) % values.size()];
    ids.push_back(document.id);
    EXPECT_TRUE(insert_document(locked, document, std::vector<float>{1.0f, float(i)}).ok());
  }
  // Deletes ids 0, 5, ..., 55, which is 12 documents. Some of them had "a", "b" or both.
  for (std::size_t i = 0; i < ids.size(); i += 5) EXPECT_TRUE(delete_document(locked, ids[i]));
  // ids[5] was deleted just above. Inserting it again with only "a" = "libs" checks that this id
  // is admitted according to its new metadata alone.
  Document back{ids[5], "back", {{"a", MetadataValue(std::string("libs"))}}};
  EXPECT_TRUE(insert_document(locked, back, std::vector<float>{0.0f, 1.0f}).ok());
  return owned;
}

// The reference answer checks every internal id, deleted ones included, and leaves passes_filter
// to reject them. It visits ids in increasing order, so the result is ascending. The EXPECT_EQ
// against admit(...).ids and the binary_search below both depend on that order.
std::vector<uint32_t> evaluated(const Collection& c, const Filter& filter) {
  std::vector<uint32_t> out;
  for (uint32_t id = 0; id < c.internal_to_uuid.size(); ++id) {
    if (passes_filter(c, id, filter)) out.push_back(id);
  }
  return out;
}

// 22 operands plus the empty one under six operators gives 138 conditions per field. Three In
// lists bring that to 141, and three fields give 423. No document has "missing", so those
// conditions test absent fields.
std::vector<FilterCondition> every_condition() {
  std::vector<FilterCondition> out;
  const std::vector<JsonValue> operands = sample_operands();
  for (const char* field : {"a", "b", "missing"}) {
    for (FilterOp op :
         {FilterOp::Eq, FilterOp::Ne, FilterOp::Gt, FilterOp::Lt, FilterOp::Gte, FilterOp::Lte}) {
      for (const JsonValue& operand : operands) out.push_back({field, std::nullopt, operand, op});
      out.push_back({field, std::nullopt, std::nullopt, op});  // no operand: matches nothing
    }
    // In with every operand at once (null and out-of-range integers included), with a short
    // mixed-type list, and with an empty list.
    out.push_back({field, operands, std::nullopt, FilterOp::In});
    out.push_back({field, std::vector<JsonValue>{JsonValue(0.3), JsonValue(std::string("libs"))},
                   std::nullopt, FilterOp::In});
    out.push_back({field, std::vector<JsonValue>{}, std::nullopt, FilterOp::In});
  }
  return out;
}

// Each condition is tried alone as must and alone as must_not. The negated form checks that the
// planner's complement gives the same answer as evaluating the filter directly.
TEST(FilterPlanTest, EverySingleConditionAdmitsExactlyWhatEvaluationAccepts) {
  auto locked = sample_collection();
  const Collection& c = locked->data;
  for (const FilterCondition& condition : every_condition()) {
    for (bool negated : {false, true}) {
      Filter filter;
      (negated ? filter.must_not : filter.must).push_back(condition);
      // index() is the variant alternative of the operand, not its position in the list. Operands
      // of the same type therefore share a label, and the trace only narrows a failure to field,
      // operator and operand type.
      SCOPED_TRACE(
          condition.field + " " + std::string(filter_op_name(condition.op)) +
          (condition.value ? " operand index " + std::to_string(condition.value->index()) : "") +
          (negated ? " (must_not)" : ""));
      EXPECT_EQ(admit(c, filter).ids, evaluated(c, filter));
    }
  }
  EXPECT_EQ(admit(c, Filter{}).ids, evaluated(c, Filter{}));  // empty: every live document
}

// 400 filters with 0 to 3 must and 0 to 2 must_not conditions, drawn from the 423 single
// conditions. Seed 14 makes any failing round reproducible by its number.
TEST(FilterPlanTest, RandomCombinationsAgreeAndTheBitmapMatchesTheList) {
  auto locked = sample_collection();
  const Collection& c = locked->data;
  const std::vector<FilterCondition> conditions = every_condition();
  std::mt19937 rng(14);
  for (int round = 0; round < 400; ++round) {
    Filter filter;
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
      filter.must.push_back(conditions[rng() % conditions.size()]);
    }
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      filter.must_not.push_back(conditions[rng() % conditions.size()]);
    }
    const AdmittedSet admitted = admit(c, filter);
    const std::vector<uint32_t> expected = evaluated(c, filter);
    ASSERT_EQ(admitted.ids, expected) << "round " << round;
    for (uint32_t id = 0; id < c.internal_to_uuid.size(); ++id) {
      // contains() must agree with list membership for every internal id, deleted ones too.
      // binary_search is valid only because evaluated returns ids in ascending order.
      ASSERT_EQ(admitted.contains(id), std::binary_search(expected.begin(), expected.end(), id));
    }
  }
}

TEST(FilterPlanTest, IndexFollowsRebuildAndLoadedCollections) {
  auto owned = sample_collection();
  LockedCollection& locked = *owned;
  Filter libs;
  libs.must.push_back({"a", std::nullopt, JsonValue(std::string("libs")), FilterOp::Eq});
  const std::size_t before = admit(locked.data, libs).size();
  // Guards against a vacuous test: at least one live document must match "libs" before the
  // rebuild.
  ASSERT_GT(before, 0u);
  rebuild(locked, test_executor());  // renumbers every internal id
  EXPECT_EQ(admit(locked.data, libs).ids, evaluated(locked.data, libs));
  // The ids themselves change in the rebuild, but the number of matches must not.
  EXPECT_EQ(admit(locked.data, libs).size(), before);
  // A collection whose index was dropped (as after decoding) is indexed again.
  locked.data.metadata_index.clear();
  rebuild_metadata_index(locked.data);
  EXPECT_EQ(admit(locked.data, libs).size(), before);
  // Only checks that the estimate is positive once the index has been rebuilt.
  EXPECT_GT(estimate_memory_bytes(locked), 0u);
}

// 2000 documents with n = i % 10, so the int64 value 3 sits on exactly 200 of them. The operand is
// uint64 3, so equality has to cross integer types.
TEST(FilterPlanTest, ExactScanAndWalkFindTheSameTopK) {
  LockedCollection locked(Collection("c", 8, HnswConfig{}));
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 2000; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    Document document = Document::create("d", {{"n", MetadataValue(int64_t{i % 10})}});
    ASSERT_TRUE(insert_document(locked, document, v).ok());
  }
  const Collection& c = locked.data;
  Filter tenth;
  tenth.must.push_back({"n", std::nullopt, JsonValue(uint64_t{3}), FilterOp::Eq});
  const AdmittedSet admitted = admit(c, tenth);
  ASSERT_EQ(admitted.size(), 200u);
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query(8);
    for (float& x : query) x = normal(rng);
    // Brute force over every admitted node is the reference.
    const auto exact = knn_exact_among(c.hnsw, query, admitted.ids, 10);
    // Each admitted node is queried alone with k = 1, then the results are sorted and cut to 10.
    // EXPECT_EQ compares the full DistanceId entries in order, so equal distances must be ordered
    // the same way in both paths.
    std::vector<DistanceId> brute;
    for (uint32_t id : admitted.ids) {
      brute.emplace_back(knn_exact_among(c.hnsw, query, std::vector<uint32_t>{id}, 1)[0]);
    }
    sort_by_distance(brute);
    brute.resize(10);
    EXPECT_EQ(exact, brute);
    // The graph walk sees the filter only through the bitmap predicate, not the id list.
    const auto walked =
        knn_search_filtered(c.hnsw, query, 10, [&](uint32_t id) { return admitted.contains(id); });
    ASSERT_EQ(walked.size(), 10u);
    int overlap = 0;
    for (const auto& hit : walked) {
      overlap += std::count(exact.begin(), exact.end(), hit) > 0 ? 1 : 0;
    }
    EXPECT_GE(overlap, 8);  // the walk is approximate; it finds nearly all of them
  }
  // The call takes an admitted count, a second count and k. The cases are fewer admitted than k,
  // 1% admitted, and half admitted.
  HnswConfig config;
  EXPECT_TRUE(prefer_exact_scan(5, 100000, 10, config));      // fewer than k
  EXPECT_TRUE(prefer_exact_scan(630, 63000, 10, config));     // 1%
  EXPECT_FALSE(prefer_exact_scan(31500, 63000, 10, config));  // half
}

// A range lookup admits values well inside its bounds without checking
// them; values near a bound (rounded integers beyond 2^53, floats a tolerance
// away, the bound itself) must still be decided by the comparison rules.
TEST(FilterPlanTest, RangesAdmitExactlyAcrossTheComparisonMargin) {
  // 41 steps of -20..20 give 123 values: each integer, its quarter as a double, and 2^53 + i. Five
  // edge values follow, for 128 documents. For odd i, 2^53 + i has no exact double, so it lands on
  // one side or the other of the double bounds below.
  LockedCollection locked(Collection("c", 2, HnswConfig{}));
  std::vector<MetadataValue> values;
  for (int64_t i = -20; i <= 20; ++i) {
    values.emplace_back(i);
    values.emplace_back(static_cast<double>(i) / 4);
    values.emplace_back(kTwo53 + i);
  }
  values.emplace_back(0.1 + 0.2);
  // 0.1 + 0.2 is one unit in the last place above 0.3 and this value is two units above, so both
  // sit just past the 0.3 bound.
  values.emplace_back(0.3 + 0x1p-53);
  values.emplace_back(kInf);
  values.emplace_back(-kInf);
  values.emplace_back(std::numeric_limits<int64_t>::max());
  for (std::size_t i = 0; i < values.size(); ++i) {
    Document document = Document::create("d", {{"n", values[i]}});
    ASSERT_TRUE(insert_document(locked, document, std::vector<float>{1.0f, float(i)}).ok());
  }
  // Bounds mix int64, uint64 and double. 2^53 + 3 as uint64 has no exact double,
  // 9007199254740994.0 is 2^53 + 2, and uint64 max lies above every stored integer. Pairs where
  // the low bound exceeds the high one must admit nothing.
  const std::vector<JsonValue> bounds = {JsonValue(int64_t{-3}),
                                         JsonValue(uint64_t{5}),
                                         JsonValue(0.3),
                                         JsonValue(1.25),
                                         JsonValue(-0.0),
                                         JsonValue(kInf),
                                         JsonValue(-kInf),
                                         JsonValue(static_cast<uint64_t>(kTwo53) + 3),
                                         JsonValue(9007199254740994.0),
                                         JsonValue(std::numeric_limits<uint64_t>::max())};
  const Collection& c = locked.data;
  // Every pairing of a lower and an upper bound, 400 filters in all, plus each lower bound alone.
  // A one-sided range has no upper edge to check inside.
  for (FilterOp low : {FilterOp::Gt, FilterOp::Gte}) {
    for (FilterOp high : {FilterOp::Lt, FilterOp::Lte}) {
      for (const JsonValue& a : bounds) {
        for (const JsonValue& b : bounds) {
          Filter filter;
          filter.must.push_back({"n", std::nullopt, a, low});
          filter.must.push_back({"n", std::nullopt, b, high});
          ASSERT_EQ(admit(c, filter).ids, evaluated(c, filter))
              << filter_op_name(low) << " operand " << a.index() << ", " << filter_op_name(high)
              << " operand " << b.index();
          Filter one_sided;
          one_sided.must.push_back({"n", std::nullopt, a, low});
          ASSERT_EQ(admit(c, one_sided).ids, evaluated(c, one_sided));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessarine
