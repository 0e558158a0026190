/*
 * Reports the figures an index scores a query with, either for the query's own terms or for its
 * whole vocabulary, and checks figures a caller supplies in their place. Both reports copy the
 * index's document count and total length and pair each term with its posting-list size.
 */
#include "core/bm25/corpus_stats.h"

#include <algorithm>

#include "core/bm25/tokenizer.h"

namespace tessarine {

QueryTermStats query_term_stats(const InvertedIndex& index, std::string_view query) {
  QueryTermStats out;
  out.documents = index.doc_count;
  out.total_length = index.total_length;
  const TokenizedText terms = tokenize(query);
  HashSet<std::string> seen;
  for (std::string_view term : terms) {
    // A repeated term is reported once, where it first appears: "a b a" gives entries for a and b
    // only.
    if (!seen.emplace(term).second) continue;
    const auto found = index.postings.find(as_key(term));
    out.terms.emplace_back(std::string(term),
                           found == index.postings.end() ? 0 : found->second.size());
  }
  return out;
}

QueryTermStats vocabulary_term_stats(const InvertedIndex& index) {
  QueryTermStats out;
  out.documents = index.doc_count;
  out.total_length = index.total_length;
  out.terms.reserve(index.postings.size());
  for (const auto& [term, postings] : index.postings) {
    // A term left with an empty list is skipped, since no document holds it.
    if (!postings.empty()) out.terms.emplace_back(term, postings.size());
  }
  return out;
}

Status check_corpus_stats(const CorpusStats& stats, std::string_view query) {
  if (stats.documents == 0 && stats.total_length != 0) {
    return Status::InvalidArgument("bm25_stats: total_length is " +
                                   std::to_string(stats.total_length) + " but documents is 0");
  }
  // Each document holding a term adds at least 1 to the total length, so with 10 documents and
  // total length 4, any frequency above 4 is rejected.
  const uint64_t most = std::min(stats.documents, stats.total_length);
  for (const auto& [term, df] : stats.document_frequency) {
    if (df > most) {
      return Status::InvalidArgument("bm25_stats: term '" + term + "' is in " + std::to_string(df) +
                                     " documents, more than documents (" +
                                     std::to_string(stats.documents) + ") or total_length (" +
                                     std::to_string(stats.total_length) + ") allow");
    }
  }
  // The query is tokenized as in query_term_stats, so the checked terms match the ones scored.
  for (std::string_view term : tokenize(query)) {
    if (!stats.document_frequency.contains(as_key(term))) {
      return Status::InvalidArgument("bm25_stats: no document frequency for the query term '" +
                                     std::string(term) + "'");
    }
  }
  return Status::Ok();
}

}  // namespace tessarine
