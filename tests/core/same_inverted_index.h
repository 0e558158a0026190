// Test check: two keyword indexes hold the same postings, totals and block
// summaries.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "core/bm25/inverted_index.h"

namespace tessarine::testing {

// Compares the indexes part by part rather than as one value, so a failure names the part that
// differs.
inline void expect_same_index(const InvertedIndex& actual, const InvertedIndex& expected) {
  EXPECT_EQ(actual.doc_lengths, expected.doc_lengths);
  EXPECT_EQ(actual.doc_count, expected.doc_count);
  EXPECT_EQ(actual.total_length, expected.total_length);
  // Equal sizes plus every expected term being found in actual mean both hold exactly the same
  // terms, since map keys are unique.
  ASSERT_EQ(actual.postings.size(), expected.postings.size());
  for (const auto& [term, list] : expected.postings) {
    SCOPED_TRACE(term);
    auto it = actual.postings.find(term);
    // ASSERT returns from this helper before end() could be dereferenced below.
    ASSERT_NE(it, actual.postings.end());
    const PostingList& got = it->second;
    EXPECT_EQ(got, list);
    EXPECT_EQ(got.ascending(), list.ascending());
    EXPECT_EQ(got.max_term_freq(), list.max_term_freq());
    EXPECT_EQ(got.min_doc_length(), list.min_doc_length());
    // ASSERT stops here so the loop below never indexes past the end of the shorter block list.
    ASSERT_EQ(got.blocks().size(), list.blocks().size());
    for (std::size_t b = 0; b < list.blocks().size(); ++b) {
      EXPECT_EQ(got.blocks()[b].last_doc_id, list.blocks()[b].last_doc_id);
      EXPECT_EQ(got.blocks()[b].max_term_freq, list.blocks()[b].max_term_freq);
      EXPECT_EQ(got.blocks()[b].min_doc_length, list.blocks()[b].min_doc_length);
    }
  }
}

}  // namespace tessarine::testing
