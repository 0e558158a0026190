// SearchResult and CollectionInfo: read-only result objects that cannot be
// constructed from Python. A SearchResult shares the found document (stored
// documents are never changed in place, only replaced) and converts its
// fields when they are read, so a search copies no text or metadata. Both
// compare equal by value, hash by value and pickle (through the private
// module functions _search_result and _collection_info), so they can cross
// process boundaries.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/collection/document.h"
#include "core/collection/scored_document.h"
#include "extension/module_state.h"

namespace tessarine::extension {

PyTypeObject* create_search_result_type(PyObject* module);
PyTypeObject* create_collection_info_type(PyObject* module);

PyObject* new_search_result(ModuleState* state, std::shared_ptr<const Document> document,
                            float score);
// A new list of SearchResult objects, in order.
PyObject* new_search_result_list(ModuleState* state, const std::vector<ScoredDocument>& found);
// The document and score a SearchResult holds; false with TypeError set
// when `object` is not a SearchResult.
bool search_result_parts(ModuleState* state, PyObject* object, ScoredDocument* out);
PyObject* new_collection_info(ModuleState* state, std::string name, uint64_t dimension,
                              uint64_t document_count, uint64_t estimated_memory_bytes);

// The SearchResult objects of a sequence, in order; false with TypeError set,
// prefixed with "argument '{name}': ", when `object` is no sequence or holds
// anything else.
bool extract_search_results(ModuleState* state, PyObject* object, const char* name,
                            std::vector<ScoredDocument>* out);

// Adds the functions pickle rebuilds the result objects with, and the pair
// that packs a list of them into bytes and back.
int add_result_functions(PyObject* module);

// The repr of a score: fixed-point with four decimals, NaN, inf or -inf.
std::string format_score(float score);
// The text as shown by SearchResult's repr: at most 50 bytes, cut on a
// character boundary and followed by "..." when longer.
std::string truncate_for_repr(const std::string& text);

}  // namespace tessarine::extension
