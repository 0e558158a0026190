// The bm25_stats dictionary of search, search_batch and search_components,
// and the one term_stats returns: {"documents": N, "total_length": L,
// "terms": {term: document frequency, ...}}.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/bm25/corpus_stats.h"

namespace tessarine::extension {

// None or absent leaves `out` empty. A dict that is not of the shape above
// (a key missing or unknown, a count that is not an int from 0 to 2^64 - 1,
// a term that is not a str) raises ValueError; any other object TypeError.
// How the figures relate to each other and to the query is checked by the
// core (check_corpus_stats).
bool parse_optional_bm25_stats(PyObject* object, std::shared_ptr<const CorpusStats>* out);

PyObject* new_term_stats_dict(const QueryTermStats& stats);

}  // namespace tessarine::extension
