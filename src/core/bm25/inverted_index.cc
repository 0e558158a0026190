#include "core/bm25/inverted_index.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/bm25/tokenizer.h"

namespace tessarine {
namespace {

// Counts beyond 32 bits need a text of over 8 GiB; they are held at the
// largest value rather than wrapped.
uint32_t saturate_u32(std::size_t n) {
  return static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

PostingList::PostingList(std::vector<Posting> postings) : postings_(std::move(postings)) {
  refresh_bounds({});
}

PostingList::PostingList(std::vector<Posting> postings, std::span<const uint32_t> doc_lengths)
    : postings_(std::move(postings)) {
  refresh_bounds(doc_lengths);
}

PostingList::PostingList(std::initializer_list<Posting> postings)
    : PostingList(std::vector<Posting>(postings)) {}

void PostingList::append(Posting posting, uint32_t doc_length) {
  if (!postings_.empty() && posting.doc_id <= postings_.back().doc_id) ascending_ = false;
  if (postings_.size() % kPostingBlockSize == 0) {
    blocks_.push_back(PostingBlock{posting.doc_id, posting.term_freq, doc_length});
  } else {
    PostingBlock& block = blocks_.back();
    block.last_doc_id = posting.doc_id;
    block.max_term_freq = std::max(block.max_term_freq, posting.term_freq);
    block.min_doc_length = std::min(block.min_doc_length, doc_length);
  }
  postings_.push_back(posting);
  max_term_freq_ = std::max(max_term_freq_, posting.term_freq);
  min_doc_length_ = std::min(min_doc_length_, doc_length);
}

uint32_t PostingList::erase(uint32_t doc_id, std::span<const uint32_t> doc_lengths) {
  const auto by_id = [](const Posting& p, uint32_t id) { return p.doc_id < id; };
  auto it = ascending_ ? std::lower_bound(postings_.begin(), postings_.end(), doc_id, by_id)
                       : std::find_if(postings_.begin(), postings_.end(),
                                      [doc_id](const Posting& p) { return p.doc_id == doc_id; });
  if (it == postings_.end() || it->doc_id != doc_id) return 0;
  const uint32_t term_freq = it->term_freq;
  const auto position = static_cast<std::size_t>(it - postings_.begin());
  postings_.erase(it);
  if (!ascending_) {
    // Rare (only an index filled out of order): the list may have become
    // ascending, and every block is recomputed.
    refresh_bounds(doc_lengths);
    return term_freq;
  }
  // Blocks before the removed posting keep their postings; the later ones
  // shift by one and are summarised again.
  rebuild_blocks_from(position / kPostingBlockSize, doc_lengths);
  return term_freq;
}

void PostingList::erase_all(std::span<const uint32_t> ids, std::span<const uint32_t> doc_lengths,
                            std::vector<Posting>& removed) {
  if (ids.empty()) return;
  if (ids.size() == 1) {
    // One id: its posting is found by bisection and the tail moved at once.
    if (const uint32_t term_freq = erase(ids[0], doc_lengths); term_freq != 0) {
      removed.push_back({ids[0], term_freq});
    }
    return;
  }
  // An ascending list keeps the postings before the first id as they are.
  const auto by_id = [](const Posting& p, uint32_t id) { return p.doc_id < id; };
  const std::size_t start =
      ascending_ ? static_cast<std::size_t>(
                       std::lower_bound(postings_.begin(), postings_.end(), ids[0], by_id) -
                       postings_.begin())
                 : 0;
  std::size_t first_removed = postings_.size();
  std::size_t kept = start;
  for (std::size_t i = start; i < postings_.size(); ++i) {
    const Posting posting = postings_[i];
    if (std::binary_search(ids.begin(), ids.end(), posting.doc_id)) {
      removed.push_back(posting);
      first_removed = std::min(first_removed, i);
    } else {
      postings_[kept++] = posting;
    }
  }
  if (first_removed == postings_.size()) return;
  postings_.resize(kept);
  if (!ascending_) {
    refresh_bounds(doc_lengths);
    return;
  }
  rebuild_blocks_from(first_removed / kPostingBlockSize, doc_lengths);
}

void PostingList::refresh_bounds(std::span<const uint32_t> doc_lengths) {
  ascending_ = std::adjacent_find(postings_.begin(), postings_.end(),
                                  [](const Posting& a, const Posting& b) {
                                    return a.doc_id >= b.doc_id;
                                  }) == postings_.end();
  rebuild_blocks_from(0, doc_lengths);
}

void PostingList::rebuild_blocks_from(std::size_t first_block,
                                      std::span<const uint32_t> doc_lengths) {
  blocks_.resize(std::min(blocks_.size(), first_block));
  for (std::size_t start = blocks_.size() * kPostingBlockSize; start < postings_.size();
       start += kPostingBlockSize) {
    const std::size_t stop = std::min(postings_.size(), start + kPostingBlockSize);
    PostingBlock block{postings_[stop - 1].doc_id, 0, UINT32_MAX};
    for (std::size_t i = start; i < stop; ++i) {
      const uint32_t id = postings_[i].doc_id;
      block.max_term_freq = std::max(block.max_term_freq, postings_[i].term_freq);
      block.min_doc_length =
          std::min(block.min_doc_length, id < doc_lengths.size() ? doc_lengths[id] : 0u);
    }
    blocks_.push_back(block);
  }
  max_term_freq_ = 0;
  min_doc_length_ = UINT32_MAX;
  for (const PostingBlock& block : blocks_) {
    max_term_freq_ = std::max(max_term_freq_, block.max_term_freq);
    min_doc_length_ = std::min(min_doc_length_, block.min_doc_length);
  }
}

void InvertedIndex::add_document(uint32_t doc_id, std::string_view text) {
  add_tokenized(doc_id, tokenize(text));
}

void InvertedIndex::add_tokenized(uint32_t doc_id, const TokenizedText& terms) {
  // Indexing an id twice would list it twice in a posting list; the earlier
  // entry is undone first.
  if (doc_id < doc_lengths.size() && doc_lengths[doc_id] != 0) remove_document(doc_id);

  const uint32_t length = saturate_u32(terms.size());
  if (doc_lengths.size() <= doc_id) doc_lengths.resize(std::size_t{doc_id} + 1, 0);
  doc_lengths[doc_id] = length;
  ++doc_count;
  total_length += length;
  if (terms.empty()) return;

  HashMap<absl::string_view, std::size_t> counts;
  counts.reserve(terms.size());
  for (std::string_view term : terms) ++counts[as_key(term)];
  for (const auto& [term, count] : counts) {
    auto it = postings.find(term);
    if (it == postings.end()) it = postings.emplace(std::string(term), PostingList{}).first;
    it->second.append(Posting{doc_id, saturate_u32(count)}, length);
  }
}

namespace {

// Zeroes an indexed document's length and takes it out of the totals;
// returns the length it had. 0: not indexed, or indexed without terms, which
// stays counted in doc_count and is left as it is.
uint32_t take_out_of_totals(InvertedIndex& index, uint32_t doc_id) {
  if (doc_id >= index.doc_lengths.size()) return 0;
  const uint32_t length = index.doc_lengths[doc_id];
  if (length == 0) return 0;
  index.doc_lengths[doc_id] = 0;
  if (index.doc_count > 0) --index.doc_count;
  index.total_length -= std::min<uint64_t>(length, index.total_length);
  return length;
}

// Removes doc_id's posting from every list, and the terms left without one.
void remove_from_every_list(InvertedIndex& index, uint32_t doc_id) {
  for (auto it = index.postings.begin(); it != index.postings.end();) {
    it->second.erase(doc_id, index.doc_lengths);
    if (it->second.empty()) {
      index.postings.erase(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace

void InvertedIndex::remove_document(uint32_t doc_id) {
  // There is no map from a document to its terms: every list is searched
  // (by bisection, as lists are in ascending id order).
  if (take_out_of_totals(*this, doc_id) != 0) remove_from_every_list(*this, doc_id);
}

void InvertedIndex::remove_document(uint32_t doc_id, std::string_view text) {
  const std::pair<uint32_t, std::string_view> document[] = {{doc_id, text}};
  remove_documents(document);
}

void InvertedIndex::remove_documents(
    std::span<const std::pair<uint32_t, std::string_view>> documents) {
  // Per indexed document, the part of its length its terms have not yet
  // given back: its term frequencies add up to its length, so once they
  // have, no other list holds it.
  HashMap<uint32_t, int64_t> unaccounted;
  // Per term of their texts, the documents whose postings leave its list.
  HashMap<std::string, std::vector<uint32_t>> leaving;
  for (const auto& [doc_id, text] : documents) {
    const uint32_t length = take_out_of_totals(*this, doc_id);
    if (length == 0) continue;
    unaccounted[doc_id] = length;
    for (std::string_view term : tokenize(text)) {
      auto it = leaving.find(as_key(term));
      if (it == leaving.end())
        it = leaving.emplace(std::string(term), std::vector<uint32_t>{}).first;
      if (it->second.empty() || it->second.back() != doc_id) it->second.push_back(doc_id);
    }
  }
  std::vector<Posting> removed;
  for (auto& [term, ids] : leaving) {
    auto list = postings.find(term);
    if (list == postings.end()) continue;
    std::sort(ids.begin(), ids.end());
    removed.clear();
    list->second.erase_all(ids, doc_lengths, removed);
    for (const Posting& posting : removed) unaccounted[posting.doc_id] -= posting.term_freq;
    if (list->second.empty()) postings.erase(list);
  }
  // A text that was not the one indexed leaves postings elsewhere.
  for (const auto& [doc_id, left] : unaccounted) {
    if (left != 0) remove_from_every_list(*this, doc_id);
  }
}

InvertedIndex InvertedIndex::remapped(std::span<const uint32_t> new_ids, uint32_t kept) const {
  const auto new_id = [&](uint32_t id) {
    return id < new_ids.size() ? new_ids[id] : kDroppedDocument;
  };
  InvertedIndex out;
  out.doc_lengths.assign(kept, 0);
  for (uint32_t id = 0; id < new_ids.size() && id < doc_lengths.size(); ++id) {
    if (new_ids[id] != kDroppedDocument) out.doc_lengths[new_ids[id]] = doc_lengths[id];
  }
  // Indexing counts every document, even one without terms.
  out.doc_count = kept;
  for (uint32_t length : out.doc_lengths) out.total_length += length;

  out.postings.reserve(postings.size());
  std::vector<Posting> kept_postings;
  for (const auto& [term, list] : postings) {
    kept_postings.clear();
    for (const Posting& p : list) {
      if (const uint32_t id = new_id(p.doc_id); id != kDroppedDocument) {
        kept_postings.push_back({id, p.term_freq});
      }
    }
    if (kept_postings.empty()) continue;
    // Renumbering keeps the order; a list that was not ascending (an id
    // indexed again) is sorted, as indexing in id order would list it.
    if (!list.ascending()) {
      std::sort(kept_postings.begin(), kept_postings.end(),
                [](const Posting& a, const Posting& b) { return a.doc_id < b.doc_id; });
    }
    out.postings.emplace(
        term, PostingList(std::vector<Posting>(kept_postings.begin(), kept_postings.end()),
                          out.doc_lengths));
  }
  return out;
}

void InvertedIndex::refresh_bounds() {
  for (auto& [term, list] : postings) list.refresh_bounds(doc_lengths);
}

}  // namespace tessarine
