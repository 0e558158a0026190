// The query part of search and search_components: an embedding, a text, or
// both.
#pragma once

#include <Python.h>

#include "core/collection/collection_search.h"

namespace tessarine::extension {

// Reads the embedding (absent or None: none) and the text (likewise) into
// `request`; false with a Python exception set when either is malformed.
bool extract_search_query(PyObject* embedding, PyObject* text, SearchRequest* request);

// False, with ValueError set, when `request` has neither an embedding nor a
// text.
bool require_search_query(const SearchRequest& request);

}  // namespace tessarine::extension
