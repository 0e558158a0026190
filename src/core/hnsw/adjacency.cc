/*
 * Implements the Adjacency methods declared in the header: building from and back to the nested
 * form, adding nodes, replacing and growing lists, memory accounting and equality. All lists live
 * in the fixed-stride arrays base_ and upper_; a list longer than its slot moves to overflow_, and
 * its slot keeps the length and the side-table index. Layer-0 lists also carry per-node selection
 * data (kept count, distances, rejectors), which every plain change resets. A node must be added
 * with add_node before any of its lists is set or grown.
 */
#include "core/hnsw/adjacency.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/base/fatal.h"
#include "core/base/reserve_more.h"

namespace tessarine {
namespace {

// Marks a layer-0 distance as not known; base_distances() reports it until set_selected_list
// records a real one.
constexpr float kUnknownDistance = std::numeric_limits<float>::quiet_NaN();

// At least one id fits, so an overflowed slot has room for its side-table index.
std::size_t slot_capacity(uint64_t width) {
  // For example, a width of 0 gives 1 and a width of 1000 gives 256.
  return static_cast<std::size_t>(std::clamp<uint64_t>(width, 1, Adjacency::kMaxSlotCapacity));
}

}  // namespace

Adjacency::Adjacency(uint64_t base_width, uint64_t upper_width)
    : base_capacity_(slot_capacity(base_width)), upper_capacity_(slot_capacity(upper_width)) {}

Adjacency Adjacency::from_lists(const NeighborLists& lists, uint64_t base_width,
                                uint64_t upper_width) {
  Adjacency out(base_width, upper_width);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const uint32_t node = static_cast<uint32_t>(i);
    // Node ids are positions, so the node is added before its lists are written into its slots.
    out.add_node(lists[i].size());
    for (std::size_t l = 0; l < lists[i].size(); ++l) out.set_list(node, l, lists[i][l]);
  }
  return out;
}

NeighborLists Adjacency::to_lists() const {
  NeighborLists lists(node_count());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const uint32_t node = static_cast<uint32_t>(i);
    // A node with no lists yields an empty outer entry, even though list(node, 0) would be
    // readable.
    for (uint64_t l = 0; l < layer_counts_[i]; ++l) {
      const auto ids = list(node, l);
      lists[i].emplace_back(ids.begin(), ids.end());
    }
  }
  return lists;
}

void Adjacency::reserve(std::size_t nodes) {
  // Each slot is one word longer than its capacity because the first word holds the length.
  reserve_more(base_, nodes * (base_capacity_ + 1));
  reserve_more(upper_first_, nodes);
  reserve_more(layer_counts_, nodes);
  reserve_more(base_kept_, nodes);
  reserve_more(base_distances_, nodes * base_capacity_);
  reserve_more(base_rejectors_, nodes * base_capacity_);
}

void Adjacency::add_node(uint64_t layer_count) {
  // upper_first_ stores each node's first upper slot as a 32-bit index, so the running count of
  // upper lists must fit in it.
  if (layer_count > kMaxLists || upper_lists_ + layer_count > UINT32_MAX) {
    fatal("graph node with " + std::to_string(layer_count) + " layers");
  }
  // A zeroed slot has length 0, so every new list starts empty.
  base_.resize(base_.size() + base_capacity_ + 1, 0);
  upper_first_.push_back(static_cast<uint32_t>(upper_lists_));
  layer_counts_.push_back(static_cast<uint16_t>(layer_count));
  base_kept_.push_back(kUnknownKept);
  base_distances_.resize(base_distances_.size() + base_capacity_, kUnknownDistance);
  base_rejectors_.resize(base_rejectors_.size() + base_capacity_, 0xFF);
  if (layer_count > 1) {
    upper_lists_ += layer_count - 1;
    // Layer 0 lives in base_, so only layer_count - 1 slots are added here.
    upper_.resize(static_cast<std::size_t>(upper_lists_) * (upper_capacity_ + 1), 0);
  }
}

void Adjacency::set_selected_list(uint32_t node, uint64_t layer, std::span<const uint32_t> ids,
                                  std::size_t kept, std::span<const float> distances,
                                  std::span<const uint8_t> rejectors) {
  set_list(node, layer, ids);
  // set_list has already stored the ids and marked kept as unknown; the selection data is recorded
  // only when every size matches and the list fits its layer-0 slot.
  if (layer != 0 || kept >= kUnknownKept || kept > ids.size() || ids.size() > base_capacity_ ||
      distances.size() != ids.size() || rejectors.size() != ids.size()) {
    return;
  }
  base_kept_[node] = static_cast<uint8_t>(kept);
  std::copy(distances.begin(), distances.end(), base_distances_of(node));
  std::copy(rejectors.begin(), rejectors.end(),
            base_rejectors_.data() + std::size_t{node} * base_capacity_);
}

void Adjacency::set_list(uint32_t node, uint64_t layer, std::span<const uint32_t> ids) {
  if (layer == 0) {
    base_kept_[node] = kUnknownKept;
    std::fill_n(base_distances_of(node), base_capacity_, kUnknownDistance);
  }
  uint32_t* s = slot(node, layer);
  const std::size_t room = capacity(layer);
  // A length above the slot's room means s[1] holds an overflow_ index, not an id.
  const bool overflowed = s[0] > room;
  if (ids.size() <= room) {
    // Swapping with an empty vector frees the side list's memory; its overflow_ entry stays in
    // place.
    if (overflowed) std::vector<uint32_t>().swap(overflow_[s[1]]);
    s[0] = static_cast<uint32_t>(ids.size());
    std::copy(ids.begin(), ids.end(), s + 1);
    return;
  }
  if (!overflowed) {
    s[1] = static_cast<uint32_t>(overflow_.size());
    overflow_.emplace_back();
  }
  overflow_[s[1]].assign(ids.begin(), ids.end());
  s[0] = static_cast<uint32_t>(ids.size());
}

void Adjacency::append(uint32_t node, uint64_t layer, uint32_t id) {
  if (layer == 0) base_kept_[node] = kUnknownKept;
  uint32_t* s = slot(node, layer);
  const std::size_t room = capacity(layer);
  // With room 4: at length 3 the id goes to s[4]; at length 4 the four ids plus the new one go
  // through set_list, which moves them to overflow_; after that, further ids are pushed onto that
  // side list.
  if (s[0] < room) {
    if (layer == 0) base_distances_of(node)[s[0]] = kUnknownDistance;
    s[1 + s[0]] = id;
    ++s[0];
  } else if (s[0] > room) {
    overflow_[s[1]].push_back(id);
    ++s[0];
  } else {
    std::vector<uint32_t> ids(s + 1, s + 1 + room);
    ids.push_back(id);
    set_list(node, layer, ids);
  }
}

uint64_t Adjacency::memory_bytes() const {
  uint64_t bytes = 4 * (base_.size() + upper_.size()) + 4 * upper_first_.size() +
                   3 * layer_counts_.size() + 24 * overflow_.size() + 4 * base_distances_.size() +
                   base_rejectors_.size();
  for (const auto& ids : overflow_) bytes += 4 * ids.size();
  return bytes;
}

bool operator==(const Adjacency& a, const Adjacency& b) {
  // Only the lists are compared; slot capacities and the remembered kept counts, distances and
  // rejectors are ignored.
  if (a.layer_counts_ != b.layer_counts_) return false;
  for (std::size_t i = 0; i < a.node_count(); ++i) {
    const uint32_t node = static_cast<uint32_t>(i);
    for (uint64_t l = 0; l < a.layer_counts_[i]; ++l) {
      const auto x = a.list(node, l);
      const auto y = b.list(node, l);
      if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
    }
  }
  return true;
}

}  // namespace tessarine
