// Insertion of one node into the graph.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/float_order.h"
#include "core/base/reserve_more.h"
#include "core/base/thread_local_ref.h"
#include "core/distance/code_pair.h"
#include "core/distance/distance.h"
#include "core/distance/simd.h"
#include "core/hnsw/beam_search.h"
#include "core/hnsw/graph.h"
#include "core/hnsw/layer_search.h"
#include "core/hnsw/level.h"
#include "core/hnsw/link_locks.h"
#include "core/hnsw/neighbor_selection.h"
#include "core/hnsw/visited.h"

namespace tessarine {
namespace {

// Per-thread buffers of one insertion's neighbour selection, kept between
// calls so that linking a node allocates nothing once they have grown.
struct SelectionScratch {
  std::vector<DistanceId> sorted;
  std::vector<uint8_t> taken;
  std::vector<uint8_t> rejector;  // per sorted candidate: see classify
  // Reselection: the candidates' indices in sorted order, each candidate's
  // place among the kept ones now, and which kept ones were not kept before.
  std::vector<uint16_t> order;
  std::vector<uint8_t> kept_at;
  std::vector<uint8_t> newly_kept;
  // The kept candidates: raw vectors with their sums of squares, or codes
  // with their code sums.
  std::vector<std::span<const float>> kept_raw;
  std::vector<float> kept_norms;
  std::vector<CodedVector> kept_codes;
};
struct LinkScratch {
  std::vector<uint32_t> ids;
  std::vector<float> distances;
  std::vector<DistanceId> candidates;
};
SelectionScratch& selection_scratch() {
  thread_local SelectionScratch scratch;
  return thread_local_ref(scratch);
}
LinkScratch& link_scratch() {
  thread_local LinkScratch scratch;
  return thread_local_ref(scratch);
}

// Stable ascending sort by distance, so equal distances give a repeatable
// selection. Insertion sort: the lists are short and the search's results
// arrive already sorted, and it needs no buffer.
void stable_sort_by_distance(std::vector<DistanceId>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const DistanceId moving = entries[i];
    const auto key = total_order_key(moving.first);
    std::size_t j = i;
    for (; j > 0 && key < total_order_key(entries[j - 1].first); --j) entries[j] = entries[j - 1];
    entries[j] = moving;
  }
}

// How the heuristic treated each sorted candidate.
constexpr uint8_t kRejected = 0;  // not diverse: may fill up the list
constexpr uint8_t kSelected = 1;
constexpr uint8_t kCopy = 2;  // the same vector as a selected candidate

// A place among the kept neighbours as a byte; places past 254 are not
// remembered (NeighborSelection::kNoRejector).
uint8_t place_byte(std::size_t place) {
  return place < NeighborSelection::kNoRejector ? static_cast<uint8_t>(place)
                                                : NeighborSelection::kNoRejector;
}

// The heuristic's view of node vectors when raw vectors are kept: exact
// float distances, each vector's sum of squares taken once.
struct RawVectors {
  const HnswIndex& index;
  std::vector<std::span<const float>>& kept;
  std::vector<float>& kept_norms;

  struct Candidate {
    std::span<const float> vector;
    float norm_sq;
  };
  void clear() {
    kept.clear();
    kept_norms.clear();
  }
  std::size_t kept_count() const { return kept.size(); }
  Candidate candidate(uint32_t id) const {
    const auto v = index.raw_vector(id);
    const bool cosine = index.config.distance_metric == DistanceMetric::Cosine;
    return {v, cosine ? exact_norm_sq(v) : 0.0f};
  }
  void prefetch(uint32_t id) const { index.prefetch_vector(id); }
  bool is_copy_of_kept(const Candidate& c, std::size_t r) const {
    const auto k = kept[r];
    return !c.vector.empty() && c.vector[0] == k[0] &&
           std::memcmp(c.vector.data(), k.data(), c.vector.size() * sizeof(float)) == 0;
  }
  float distance_to_kept(const Candidate& c, std::size_t r) const {
    return distance_exact(index.config.distance_metric, c.vector, kept[r], c.norm_sq,
                          kept_norms[r]);
  }
  void keep(const Candidate& c) {
    kept.push_back(c.vector);
    kept_norms.push_back(c.norm_sq);
  }
};

// The heuristic's view of node vectors when only codes are kept: distances
// between the decoded vectors, computed from the codes' integer sums.
struct CodedVectors {
  const HnswIndex& index;
  std::vector<CodedVector>& kept;

  using Candidate = CodedVector;
  void clear() { kept.clear(); }
  std::size_t kept_count() const { return kept.size(); }
  Candidate candidate(uint32_t id) const { return index.coded(id); }
  void prefetch(uint32_t id) const { index.prefetch_coded(id); }
  bool is_copy_of_kept(const Candidate& c, std::size_t r) const { return same_codes(c, kept[r]); }
  float distance_to_kept(const Candidate& c, std::size_t r) const {
    return distance_between_codes(index.config.distance_metric, c, kept[r]);
  }
  void keep(const Candidate& c) { kept.push_back(c); }
};

// How the heuristic treats a candidate at `distance` from the node, given
// the neighbours kept so far; `rejector` receives the place among them of
// the first kept neighbour that rejects it or that it copies. With `only`,
// compares against just the places before `until` that it marks: a
// reselection knows the others do not reject the candidate.
template <typename Vectors>
uint8_t classify(const Vectors& vectors, const typename Vectors::Candidate& candidate,
                 float distance, uint8_t& rejector, const std::vector<uint8_t>* only = nullptr,
                 std::size_t until = SIZE_MAX) {
  const std::size_t end = std::min(until, vectors.kept_count());
  for (std::size_t r = 0; r < end; ++r) {
    if (only != nullptr && !(*only)[r]) continue;
    // A copy of a kept neighbour leads nowhere that neighbour does not: it
    // is neither kept nor used to fill up. Equal distances would otherwise
    // keep every copy, and a node with many copies would link only to them
    // and be cut off from the rest of the graph.
    if (vectors.is_copy_of_kept(candidate, r)) {
      rejector = place_byte(r);
      return kCopy;
    }
    if (!(vectors.distance_to_kept(candidate, r) >= distance)) {
      rejector = place_byte(r);
      return kRejected;
    }
  }
  return kSelected;
}

// The kept candidates in order, then the closest rejected ones up to `want`,
// each with the place of its first rejector.
NeighborSelection fill_up(const SelectionScratch& scratch, std::vector<DistanceId> selected,
                          std::size_t want) {
  const std::size_t kept = selected.size();
  std::vector<uint8_t> rejectors(kept, NeighborSelection::kNoRejector);
  for (std::size_t i = 0; i < scratch.sorted.size() && selected.size() < want; ++i) {
    if (scratch.taken[i] != kRejected) continue;
    selected.push_back(scratch.sorted[i]);
    rejectors.push_back(scratch.rejector[i]);
  }
  return {std::move(selected), kept, std::move(rejectors)};
}

// Sorts the candidates into scratch.sorted, marks them all rejected and
// forgets the kept vectors; returns how many neighbours the selection wants.
template <typename Vectors>
std::size_t start_selection(Vectors& vectors, SelectionScratch& scratch,
                            std::span<const DistanceId> candidates, uint64_t m) {
  scratch.sorted.assign(candidates.begin(), candidates.end());
  stable_sort_by_distance(scratch.sorted);
  scratch.taken.assign(scratch.sorted.size(), kRejected);
  scratch.rejector.assign(scratch.sorted.size(), NeighborSelection::kNoRejector);
  vectors.clear();
  return static_cast<std::size_t>(std::min<uint64_t>(m, scratch.sorted.size()));
}

template <typename Vectors>
NeighborSelection select_diverse(Vectors vectors, SelectionScratch& scratch,
                                 std::span<const DistanceId> candidates, uint64_t m) {
  const std::size_t want = start_selection(vectors, scratch, candidates, m);
  if (want == 0) return {};
  const std::vector<DistanceId>& sorted = scratch.sorted;
  std::vector<DistanceId> selected;
  selected.reserve(want);
  for (std::size_t i = 0; i < sorted.size() && selected.size() < want; ++i) {
    const auto [distance, id] = sorted[i];
    if (i + 1 < sorted.size()) vectors.prefetch(sorted[i + 1].second);
    const auto candidate = vectors.candidate(id);
    scratch.taken[i] = classify(vectors, candidate, distance, scratch.rejector[i]);
    if (scratch.taken[i] != kSelected) continue;
    vectors.keep(candidate);
    selected.push_back(sorted[i]);
  }
  // Keep pruned connections: the closest rejected candidates fill up to m.
  return fill_up(scratch, std::move(selected), want);
}

// The selection over an earlier selection's result plus one candidate: the
// candidates are `list` (a selection of width m over some candidates, whose
// first `kept_before` entries it kept and whose others it rejected, the one
// at list position p first by the kept entry at list position
// `rejectors_before[p]`) followed by `added`. Gives what select_diverse
// gives over the same candidates, with less work. A candidate's treatment
// depends only on the kept candidates closer than it, and every kept
// candidate of the earlier selection is in the list (those it left out were
// rejected or copies), so:
//  - the entries closer than `added` are treated as before;
//  - if `added` is not kept, nothing changes for the entries after it either;
//  - if it is, an entry kept before can now only be rejected by a newly kept
//    entry, and one rejected before stays rejected while its first rejector
//    stays kept, unless a newly kept entry ahead of that rejector rejects it
//    first; one whose rejector was dropped is examined in full.
// Returns nothing when two candidates are at equal distances, whose order
// could differ from the earlier selection's: the caller then selects anew.
template <typename Vectors>
std::optional<NeighborSelection> select_after_adding(Vectors vectors, SelectionScratch& scratch,
                                                     std::span<const DistanceId> candidates,
                                                     std::size_t kept_before,
                                                     std::span<const uint8_t> rejectors_before,
                                                     uint64_t m) {
  const std::size_t listed = candidates.size() - 1;  // the added candidate's index
  if (kept_before >= candidates.size() || rejectors_before.size() != listed ||
      candidates.size() > UINT16_MAX) {
    return std::nullopt;
  }
  // The candidates' indices in ascending distance, stably (as select_diverse sorts).
  std::vector<uint16_t>& order = scratch.order;
  order.resize(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const uint16_t moving = static_cast<uint16_t>(i);
    const auto key = total_order_key(candidates[i].first);
    std::size_t j = i;
    for (; j > 0 && key < total_order_key(candidates[order[j - 1]].first); --j) {
      order[j] = order[j - 1];
    }
    order[j] = moving;
  }
  scratch.sorted.clear();
  for (uint16_t c : order) scratch.sorted.push_back(candidates[c]);
  const std::vector<DistanceId>& sorted = scratch.sorted;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (total_order_key(sorted[i - 1].first) == total_order_key(sorted[i].first)) {
      return std::nullopt;
    }
  }
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(m, sorted.size()));
  scratch.taken.assign(sorted.size(), kRejected);
  scratch.rejector.assign(sorted.size(), NeighborSelection::kNoRejector);
  scratch.kept_at.assign(candidates.size(), NeighborSelection::kNoRejector);
  scratch.newly_kept.clear();
  vectors.clear();
  if (want == 0) return NeighborSelection{};
  std::vector<DistanceId> selected;
  selected.reserve(want);
  bool as_before = true;
  for (std::size_t i = 0; i < sorted.size() && selected.size() < want; ++i) {
    const uint16_t c = order[i];
    const float distance = sorted[i].first;
    uint8_t& rejector = scratch.rejector[i];
    uint8_t taken;
    if (c == listed) {
      taken = classify(vectors, vectors.candidate(sorted[i].second), distance, rejector);
      if (taken == kSelected) as_before = false;
    } else if (c < kept_before) {
      // Kept before: only a newly kept neighbour can reject it now.
      taken = as_before ? kSelected
                        : classify(vectors, vectors.candidate(sorted[i].second), distance, rejector,
                                   &scratch.newly_kept);
    } else {
      const uint8_t first = rejectors_before[c];
      const uint8_t now =
          first < kept_before ? scratch.kept_at[first] : NeighborSelection::kNoRejector;
      if (now == NeighborSelection::kNoRejector) {
        // Its rejector is no longer kept (or was never known): in full.
        taken = classify(vectors, vectors.candidate(sorted[i].second), distance, rejector);
      } else {
        // Rejected as before, unless a newly kept neighbour ahead of its
        // rejector now rejects it first.
        taken = kRejected;
        rejector = now;
        if (!as_before) {
          const uint8_t earlier = classify(vectors, vectors.candidate(sorted[i].second), distance,
                                           rejector, &scratch.newly_kept, now);
          if (earlier != kSelected) taken = earlier;
        }
      }
    }
    scratch.taken[i] = taken;
    if (taken != kSelected) continue;
    scratch.kept_at[c] = place_byte(selected.size());
    scratch.newly_kept.push_back(c == listed || c >= kept_before ? 1 : 0);
    vectors.keep(vectors.candidate(sorted[i].second));
    selected.push_back(sorted[i]);
  }
  return fill_up(scratch, std::move(selected), want);
}

uint64_t layer_width(const HnswConfig& config, uint64_t layer) {
  return layer == 0 ? config.m_max0 : config.m;
}

// Links node e to `added` on `layer`, under e's lock when other threads link
// too. A list that would grow past `width` is cut back with the heuristic
// over its ids followed by `added`, measuring from e itself. A list that
// already holds `added` stays as it is: a node linked at the same time as
// `added` may have chosen it already.
void link_back(HnswIndex& index, LinkLocks* locks, uint32_t e, uint64_t layer, uint64_t width,
               uint32_t added) {
  const ListGuard guard(locks, e);
  const std::span<const uint32_t> list = index.neighbors.list(e, layer);
  if (std::find(list.begin(), list.end(), added) != list.end()) return;
  if (list.size() + 1 <= width) {
    index.neighbors.append(e, layer, added);
    return;
  }
  LinkScratch& scratch = link_scratch();
  std::vector<uint32_t>& ids = scratch.ids;
  ids.assign(list.begin(), list.end());
  ids.push_back(added);
  const DistanceMetric metric = index.config.distance_metric;
  std::vector<DistanceId>& candidates = scratch.candidates;
  candidates.clear();
  // The count of ids an earlier cut of this list kept: it was measured the
  // same way, from e.
  const std::size_t kept_before =
      layer == 0 && list.size() == width ? index.neighbors.base_kept(e) : Adjacency::kUnknownKept;
  // The distances an earlier cut measured are measured the same way again,
  // so they are taken as they are.
  const std::span<const float> known =
      layer == 0 ? index.neighbors.base_distances(e) : std::span<const float>();
  const auto is_known = [&](std::size_t i) { return i < known.size() && known[i] == known[i]; };
  if (index.has_raw_vectors()) {
    const auto from = index.raw_vector(e);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const float d =
          is_known(i) ? known[i] : distance_exact(metric, from, index.raw_vector(ids[i]));
      candidates.emplace_back(d, ids[i]);
    }
  } else {
    const CodedVector from = index.coded(e);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (is_known(i)) {
        candidates.emplace_back(known[i], ids[i]);
        continue;
      }
      if (i + 1 < ids.size()) index.prefetch_coded(ids[i + 1]);
      candidates.emplace_back(distance_between_codes(metric, from, index.coded(ids[i])), ids[i]);
    }
  }
  const NeighborSelection kept = kept_before == Adjacency::kUnknownKept
                                     ? select_neighbors(index, candidates, width)
                                     : reselect_neighbors(index, candidates, kept_before,
                                                          index.neighbors.base_rejectors(e), width);
  ids.clear();
  std::vector<float>& distances = scratch.distances;
  distances.clear();
  for (const auto& [distance, id] : kept.neighbors) {
    ids.push_back(id);
    distances.push_back(distance);
  }
  index.neighbors.set_selected_list(e, layer, ids, kept.kept, distances, kept.rejectors);
}

// Reads a list as a copy taken under its node's lock, into this thread's
// buffer (valid until the next read).
struct LockedListCopy {
  LinkLocks* locks;
  std::vector<uint32_t>* buffer;

  std::span<const uint32_t> operator()(const HnswIndex& index, uint32_t node,
                                       uint64_t layer) const {
    const ListGuard guard(locks, node);
    const auto list = index.neighbors.list(node, layer);
    buffer->assign(list.begin(), list.end());
    return *buffer;
  }
};

// One layer's beam search during insertion: tombstoned nodes are walked
// through but not returned; lists are read under their locks when given.
std::vector<DistanceId> search_for_links(const HnswIndex& index, const PreparedQuery& query,
                                         std::span<const uint32_t> entries, uint64_t ef,
                                         uint64_t layer, VisitedSet& visited, LinkLocks* locks,
                                         bool accept_tombstones = false) {
  const auto accepts = [&](uint32_t id) { return accept_tombstones || !index.is_deleted(id); };
  if (locks == nullptr) {
    return beam_detail::beam_search(index, query, entries, ef, layer, visited, nullptr, accepts);
  }
  thread_local std::vector<uint32_t> buffer;
  return beam_detail::beam_search(index, query, entries, ef, layer, visited, nullptr, accepts,
                                  nullptr, LockedListCopy{locks, &thread_local_ref(buffer)});
}

// Appends node `id` (== node_count) with `level`: its vector data, its
// empty lists, its level and tombstone flag. Its derived values are filled
// in when `with_derived`, else left for the caller (a batch computes them
// side by side).
void append_node(HnswIndex& index, uint32_t id, std::span<const float> embedding,
                 const QuantizedVector& quantized, uint64_t level, bool with_derived) {
  if (id != index.node_count || index.node_count == UINT32_MAX) {
    fatal("graph insert out of id order");
  }
  if (embedding.size() != index.dimension || quantized.codes.size() != index.dimension) {
    fatal("graph insert with a vector of the wrong length");
  }
  index.vector_data.insert(index.vector_data.end(), quantized.codes.begin(), quantized.codes.end());
  index.vector_min.push_back(quantized.min);
  index.vector_scale.push_back(quantized.scale);
  if (with_derived) {
    if (index.config.distance_metric == DistanceMetric::Cosine && index.code_norms.size() == id) {
      index.code_norms.push_back(decoded_norm_sq(index.quantized_view(id)));
    }
    if (index.code_stats.size() == id) {
      index.code_stats.push_back(code_stats_of(index.quantized_view(id)));
    }
    if (index.pq_codebook) {
      const auto codes = index.pq_codebook->encode(embedding);
      index.pq_codes.insert(index.pq_codes.end(), codes.begin(), codes.end());
    }
  }
  if (index.config.store_raw_vectors) {
    index.raw_vectors.insert(index.raw_vectors.end(), embedding.begin(), embedding.end());
  }
  index.neighbors.add_node(level + 1);
  index.layers.push_back(static_cast<uint8_t>(level));
  index.deleted.push_back(0);
  ++index.node_count;
}

// Links the appended node `id` into the graph: a search from the entry point
// finds its neighbours on each of its layers, it links to them and they link
// back. With `locks`, other threads link other nodes at the same time: lists
// are read and changed under their nodes' locks, and the entry point read
// under the top mutex, which a node that raises the top level holds until it
// is linked (no one may enter the graph through a node without links).
void link_node(HnswIndex& index, uint32_t id, std::span<const float> embedding, LinkLocks* locks) {
  const HnswConfig& config = index.config;
  const uint64_t level = index.layers[id];
  std::unique_lock<std::mutex> top_guard;
  if (locks != nullptr) top_guard = std::unique_lock(locks->top());
  if (!index.entry_point) {
    index.entry_point = id;
    index.max_level = level;
    return;
  }
  const uint32_t entry_point = *index.entry_point;
  const uint64_t top = index.max_level;
  if (level <= top && top_guard.owns_lock()) top_guard.unlock();
  const uint64_t linked_top = std::min(level, top);

  std::vector<std::vector<uint32_t>> lists(linked_top + 1);
  {
    const PreparedQuery query = prepare_query(index, embedding, /*with_table=*/false);
    VisitedLease lease(insert_visited());
    VisitedSet& visited = lease.get();
    visited.reserve(index.node_count);

    uint32_t ep = entry_point;
    for (uint64_t layer = top; layer > level; --layer) {
      const uint32_t entry[] = {ep};
      const auto found = search_for_links(index, query, entry, 1, layer, visited, locks);
      if (!found.empty()) ep = found.front().second;
    }
    std::vector<uint32_t> entries = {ep};
    for (uint64_t layer = linked_top + 1; layer-- > 0;) {
      auto found =
          search_for_links(index, query, entries, config.ef_construction, layer, visited, locks);
      if (found.empty()) {
        // Everything reached on this layer is tombstoned. Linking to nothing
        // would leave the node unreachable for good (no list would ever
        // point to it), so it links through the tombstoned nodes instead;
        // searches walk through them and can reach it.
        found = search_for_links(index, query, entries, config.ef_construction, layer, visited,
                                 locks, /*accept_tombstones=*/true);
      }
      for (const auto& [distance, neighbor] :
           select_neighbors_heuristic(index, found, layer_width(config, layer))) {
        lists[layer].push_back(neighbor);
      }
      entries.clear();
      for (const auto& [distance, neighbor] : found) entries.push_back(neighbor);
      if (entries.empty()) entries.push_back(entry_point);
    }
  }
  {
    // No one links to the node before it links back below, but a reader
    // may already walk the lists next to it.
    const ListGuard guard(locks, id);
    for (uint64_t layer = 0; layer <= linked_top; ++layer) {
      index.neighbors.set_list(id, layer, lists[layer]);
    }
  }
  // Link back, pruning every list that grows past its layer's width.
  for (uint64_t layer = 0; layer <= linked_top; ++layer) {
    const uint64_t width = layer_width(config, layer);
    for (uint32_t e : lists[layer]) link_back(index, locks, e, layer, width, id);
  }
  if (level > top) {
    index.max_level = level;
    index.entry_point = id;
  }
}

// Whether every list fits its slot, so that linking never grows the
// adjacency's side table (which threads linking at once could not share).
bool lists_fit_slots(const HnswConfig& config) {
  return config.m_max0 <= Adjacency::kMaxSlotCapacity && config.m <= Adjacency::kMaxSlotCapacity;
}

}  // namespace

std::vector<DistanceId> select_neighbors_heuristic(const HnswIndex& index,
                                                   std::span<const DistanceId> candidates,
                                                   uint64_t m) {
  return select_neighbors(index, candidates, m).neighbors;
}

NeighborSelection select_neighbors(const HnswIndex& index, std::span<const DistanceId> candidates,
                                   uint64_t m) {
  SelectionScratch& scratch = selection_scratch();
  if (index.has_raw_vectors()) {
    return select_diverse(RawVectors{index, scratch.kept_raw, scratch.kept_norms}, scratch,
                          candidates, m);
  }
  return select_diverse(CodedVectors{index, scratch.kept_codes}, scratch, candidates, m);
}

NeighborSelection reselect_neighbors(const HnswIndex& index, std::span<const DistanceId> candidates,
                                     std::size_t kept_before,
                                     std::span<const uint8_t> rejectors_before, uint64_t m) {
  SelectionScratch& scratch = selection_scratch();
  std::optional<NeighborSelection> selection =
      index.has_raw_vectors()
          ? select_after_adding(RawVectors{index, scratch.kept_raw, scratch.kept_norms}, scratch,
                                candidates, kept_before, rejectors_before, m)
          : select_after_adding(CodedVectors{index, scratch.kept_codes}, scratch, candidates,
                                kept_before, rejectors_before, m);
  return selection ? *std::move(selection) : select_neighbors(index, candidates, m);
}

void HnswIndex::insert(uint32_t id, std::span<const float> embedding, QuantizedVector quantized) {
  const uint64_t level = random_level(config.m, config.level_cap);
  append_node(*this, id, embedding, quantized, level, /*with_derived=*/true);
  link_node(*this, id, embedding, nullptr);
}

void HnswIndex::insert_batch(std::span<const std::span<const float>> embeddings,
                             std::span<const QuantizedVector> quantized, Executor& executor) {
  const std::size_t count = embeddings.size();
  if (quantized.size() != count) fatal("graph batch with unmatched vectors and codes");
  if (count == 0) return;
  if (count > UINT32_MAX - node_count) fatal("graph batch beyond 2^32 nodes");
  const uint32_t first = node_count;
  const std::size_t d = dimension;
  // Room for the whole batch first: nothing may move while threads link.
  reserve_more(vector_data, count * d);
  reserve_more(vector_min, count);
  reserve_more(vector_scale, count);
  if (config.store_raw_vectors) reserve_more(raw_vectors, count * d);
  neighbors.reserve(count);
  reserve_more(layers, count);
  reserve_more(deleted, count);
  // The levels are drawn in node order, as one insert after another draws them.
  for (std::size_t i = 0; i < count; ++i) {
    append_node(*this, first + static_cast<uint32_t>(i), embeddings[i], quantized[i],
                random_level(config.m, config.level_cap), /*with_derived=*/false);
  }
  // The derived values, each node's own, side by side.
  const bool norms = config.distance_metric == DistanceMetric::Cosine && code_norms.size() == first;
  const bool stats = code_stats.size() == first;
  if (norms) code_norms.resize(node_count);
  if (stats) code_stats.resize(node_count);
  const std::size_t pq_width = pq_codebook ? pq_codebook->num_subspaces : 0;
  if (pq_codebook) pq_codes.resize(std::size_t{node_count} * pq_width);
  executor.parallel_for(
      count,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const uint32_t id = first + static_cast<uint32_t>(i);
          if (norms) code_norms[id] = decoded_norm_sq(quantized_view(id));
          if (stats) code_stats[id] = code_stats_of(quantized_view(id));
          if (pq_codebook) {
            const auto codes = pq_codebook->encode(embeddings[i]);
            std::copy(codes.begin(), codes.end(), pq_codes.begin() + std::size_t{id} * pq_width);
          }
        }
      },
      /*min_chunk=*/64);  // a node's values take far less than handing them to another thread

  std::size_t next = 0;
  if (!entry_point) link_node(*this, first + static_cast<uint32_t>(next++), embeddings[0], nullptr);
  if (executor.size() == 1 || !lists_fit_slots(config)) {
    for (; next < count; ++next) {
      link_node(*this, first + static_cast<uint32_t>(next), embeddings[next], nullptr);
    }
    return;
  }
  LinkLocks locks;
  executor.parallel_for(count - next, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = next + begin; i < next + end; ++i) {
      link_node(*this, first + static_cast<uint32_t>(i), embeddings[i], &locks);
    }
  });
}

}  // namespace tessarine
