#include "core/collection/filter_plan.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "core/collection/collection_ops.h"

namespace tessarine {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

void set_bit(std::vector<uint64_t>& bits, uint32_t id) {
  bits[id >> 6] |= uint64_t{1} << (id & 63);
}

bool test_bit(const std::vector<uint64_t>& bits, uint32_t id) {
  return ((bits[id >> 6] >> (id & 63)) & 1) != 0;
}

// The live document holding internal id `id`, or nullptr.
const Document* live_document(const Collection& c, uint32_t id) {
  if (id >= c.internal_to_uuid.size()) return nullptr;
  auto it = c.documents.find(c.internal_to_uuid[id]);
  return it == c.documents.end() ? nullptr : it->second.get();
}

// The candidates of a field's range conditions, intersected, and the values
// that pass all of them for sure (nothing when no value can be said to).
struct FieldInterval {
  std::pair<double, double> candidates{-kInfinity, kInfinity};
  std::optional<std::pair<double, double>> certain = std::pair(-kInfinity, kInfinity);

  void narrow(std::pair<double, double> more_candidates,
              std::optional<std::pair<double, double>> more_certain) {
    candidates.first = std::max(candidates.first, more_candidates.first);
    candidates.second = std::min(candidates.second, more_candidates.second);
    if (!more_certain) {
      certain.reset();
    } else if (certain) {
      certain->first = std::max(certain->first, more_certain->first);
      certain->second = std::min(certain->second, more_certain->second);
    }
  }
};

// True when every `must` condition holds for the metadata and no `must_not`.
bool holds(const Metadata& metadata, const std::vector<const FilterCondition*>& must,
           const std::vector<const FilterCondition*>& must_not) {
  for (const FilterCondition* condition : must) {
    if (!evaluate_condition(metadata, *condition)) return false;
  }
  for (const FilterCondition* condition : must_not) {
    if (evaluate_condition(metadata, *condition)) return false;
  }
  return true;
}

// The set bits' positions, ascending.
std::vector<uint32_t> ids_of_bits(const std::vector<uint64_t>& bits) {
  std::size_t count = 0;
  for (uint64_t word : bits) count += static_cast<std::size_t>(std::popcount(word));
  std::vector<uint32_t> ids;
  ids.reserve(count);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      ids.push_back(
          static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
  return ids;
}

}  // namespace

AdmittedSet admit(const Collection& c, const Filter& filter) {
  const std::size_t slots = c.internal_to_uuid.size();
  AdmittedSet out;
  out.bits.assign((slots + 63) / 64, 0);
  const MetadataIndex& index = c.metadata_index;
  // The index holds live documents only; the tombstone test guards the
  // lists that are taken as they are.
  const auto live = [&](uint32_t id) {
    return id < slots && id < c.hnsw.node_count && !c.hnsw.is_deleted(id);
  };

  // Documents that some must_not condition holds for, found through the
  // index; candidates of an inexact lookup are checked one by one.
  std::vector<uint64_t> excluded(out.bits.size(), 0);
  std::vector<const FilterCondition*> unindexed_must_not;
  for (const FilterCondition& condition : filter.must_not) {
    std::optional<std::vector<uint32_t>> candidates = index.candidates(condition);
    if (!candidates) {
      unindexed_must_not.push_back(&condition);
      continue;
    }
    const bool exact = index.answers_exactly(condition);
    for (uint32_t id : *candidates) {
      if (!live(id)) continue;
      const Document* document = exact ? nullptr : live_document(c, id);
      if (exact || (document != nullptr && evaluate_condition(document->metadata, condition))) {
        set_bit(excluded, id);
      }
    }
  }

  // The smallest candidate list of the must conditions bounds the work.
  // Range conditions on one field (800 <= size < 865) are looked up as one
  // interval: either bound alone may hold for most of the collection.
  std::optional<std::vector<uint32_t>> base;
  const FilterCondition* base_condition = nullptr;       // when one condition gave `base`
  std::optional<MetadataIndex::NumberRange> base_range;  // when a field's interval did
  const std::string* range_field = nullptr;
  const auto base_size = [&] { return base ? base->size() : base_range->size(); };
  const auto have_base = [&] { return base.has_value() || base_range.has_value(); };
  for (const FilterCondition& condition : filter.must) {
    if (MetadataIndex::candidate_interval(condition)) continue;
    std::optional<std::vector<uint32_t>> candidates = index.candidates(condition);
    if (candidates && (!base || candidates->size() < base->size())) {
      base = std::move(candidates);
      base_condition = &condition;
    }
  }
  HashMap<std::string, FieldInterval> intervals;
  for (const FilterCondition& condition : filter.must) {
    if (auto interval = MetadataIndex::candidate_interval(condition)) {
      intervals[condition.field].narrow(*interval, MetadataIndex::certain_interval(condition));
    }
  }
  for (const auto& [field, interval] : intervals) {
    if (have_base() && base_size() == 0) break;
    MetadataIndex::NumberRange range =
        index.numbers_between(field, interval.candidates, interval.certain);
    if (!have_base() || range.size() < base_size()) {
      base.reset();
      base_condition = nullptr;
      base_range = std::move(range);
      range_field = &field;
    }
  }

  // Admits each live, not excluded id for which `conditions` hold (its
  // document is looked up only when there is something left to check).
  const auto admit_checked = [&](std::span<const uint32_t> ids,
                                 const std::vector<const FilterCondition*>& conditions) {
    const bool look = !conditions.empty() || !unindexed_must_not.empty();
    for (uint32_t id : ids) {
      if (!live(id) || test_bit(excluded, id)) continue;
      if (look) {
        const Document* document = live_document(c, id);
        if (document == nullptr || !holds(document->metadata, conditions, unindexed_must_not)) {
          continue;
        }
      }
      set_bit(out.bits, id);
    }
  };
  // The must conditions a candidate is still checked against: all of them
  // but those its lookup already settled.
  const auto unsettled = [&](auto settled) {
    std::vector<const FilterCondition*> out_conditions;
    for (const FilterCondition& condition : filter.must) {
      if (!settled(condition)) out_conditions.push_back(&condition);
    }
    return out_conditions;
  };
  const auto none_settled = [](const FilterCondition&) { return false; };

  if (base_range) {
    // Values inside every bound by more than the comparison margin pass the
    // field's range conditions for sure; those near a bound are checked.
    admit_checked(base_range->certain, unsettled([&](const FilterCondition& condition) {
                    return condition.field == *range_field &&
                           MetadataIndex::candidate_interval(condition).has_value();
                  }));
    admit_checked(base_range->fringe, unsettled(none_settled));
  } else if (base) {
    const bool base_is_exact = base_condition != nullptr && index.answers_exactly(*base_condition);
    admit_checked(*base, unsettled([&](const FilterCondition& condition) {
      return base_is_exact && &condition == base_condition;
    }));
  } else {
    const std::vector<const FilterCondition*> conditions = unsettled(none_settled);
    for_each_live_document(c, [&](uint32_t id, const std::shared_ptr<const Document>& document) {
      if (test_bit(excluded, id) || !holds(document->metadata, conditions, unindexed_must_not)) {
        return;
      }
      set_bit(out.bits, id);
    });
  }
  out.ids = ids_of_bits(out.bits);
  return out;
}

bool prefer_exact_scan(uint64_t admitted, uint64_t live, uint64_t k, const HnswConfig& config) {
  if (admitted <= k || live == 0) return true;
  // A scanned node costs more than a node the walk visits (its vector comes
  // from a scattered place in memory, and every one is kept for the top-k
  // cut): the walk's estimate is scaled by a factor fitted on real sentence
  // embeddings, where the two strategies cost the same at about 40% of 5,000
  // documents and 14% of 50,000.
  constexpr double kScannedNodeCost = 1.0 / 0.55;
  const double fraction = static_cast<double>(admitted) / static_cast<double>(live);
  const double beam = static_cast<double>(std::max(config.ef_search, k));
  const double walk =
      std::min(static_cast<double>(live), beam * static_cast<double>(config.m_max0) / fraction);
  return static_cast<double>(admitted) * kScannedNodeCost <= walk;
}

std::vector<DistanceId> filtered_knn(const Collection& c, std::span<const float> query, uint64_t k,
                                     const AdmittedSet& admitted, uint64_t ef, uint64_t rescore) {
  HnswConfig planned = c.hnsw.config;  // the beam this search walks with
  if (ef != 0) planned.ef_search = ef;
  if (prefer_exact_scan(admitted.size(), c.documents.size(), k, planned)) {
    return knn_exact_among(c.hnsw, query, admitted.ids, k, rescore);
  }
  return knn_search_filtered(
      c.hnsw, query, k, [&](uint32_t id) { return admitted.contains(id); }, ef, rescore);
}

}  // namespace tessarine
