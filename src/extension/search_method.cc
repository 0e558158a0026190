// Tessarine.search and search_batch: argument conversion, the filter and
// bm25_stats dictionaries, and turning scored documents into SearchResult
// objects.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/collection/collection_search.h"
#include "core/collection/filter.h"
#include "extension/args.h"
#include "extension/convert.h"
#include "extension/corpus_stats_convert.h"
#include "extension/document_convert.h"
#include "extension/errors.h"
#include "extension/filter_convert.h"
#include "extension/py_ref.h"
#include "extension/result_types.h"
#include "extension/search_query.h"
#include "extension/tessarine_type.h"

namespace tessarine::extension {
namespace {

// argv is filled in the order of this name list, so the fixed indexes used in search (argv[7] for
// filter, argv[10] for rescore) must move if a name is added or reordered.
const ArgParser kSearchArgs("Tessarine.search()",
                            {"collection", "query_embedding", "query_text", "k", "min_similarity",
                             "alpha", "fusion_method", "filter", "ef_search", "bm25_stats",
                             "rescore"},
                            1);
// Same options as search without query_text, so every later slot sits one lower: filter is argv[6]
// here, not argv[7].
const ArgParser kSearchBatchArgs("Tessarine.search_batch()",
                                 {"collection", "query_embeddings", "k", "min_similarity", "alpha",
                                  "fusion_method", "filter", "ef_search", "bm25_stats", "rescore"},
                                 2);

// Converts through extract_f64, so the checks and error text are those of a double, then narrows
// to float; *out is left untouched when the conversion fails.
bool extract_f32(PyObject* object, const char* name, float* out) {
  double value = 0;
  if (!extract_f64(object, name, &value)) return false;
  *out = static_cast<float>(value);
  return true;
}

// The options search and search_batch share, in this order:
// k, min_similarity, alpha, fusion_method (filter and ef_search apart). What
// is not given keeps SearchRequest's default.
bool convert_options(PyObject* const* argv, SearchRequest* request) {
  // An absent argument (nullptr) keeps the request's default. Only min_similarity treats None as
  // absent; k, alpha and fusion_method pass None on to their extractor.
  if (argv[0] != nullptr && !extract_u64(argv[0], "k", &request->k)) return false;
  // min_similarity goes through a local float so that the request field is set only after a
  // successful conversion.
  if (argv[1] != nullptr && argv[1] != Py_None) {
    float threshold = 0;
    if (!extract_f32(argv[1], "min_similarity", &threshold)) return false;
    request->min_similarity = threshold;
  }
  if (argv[2] != nullptr && !extract_f32(argv[2], "alpha", &request->alpha)) return false;
  // Absent fusion_method counts as success, leaving the default method name in place.
  return argv[3] == nullptr || extract_str(argv[3], "fusion_method", &request->fusion_method);
}

}  // namespace

// Converts every argument first, so type errors are raised before the collection is looked up. The
// check that some query was given and the filter parsing come only after the engine and collection
// are found. The search itself runs with the interpreter lock released.
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    // One slot per name in kSearchArgs; a slot stays nullptr when that argument was not passed.
    PyObject* argv[11];
    if (!kSearchArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    SearchRequest request;
    // argv + 3 hands convert_options the slots for k, min_similarity, alpha and fusion_method (3
    // to 6) as its indexes 0 to 3.
    if (!extract_str(argv[0], "collection", &collection) ||
        !extract_search_query(argv[1], argv[2], &request) || !convert_options(argv + 3, &request) ||
        !extract_optional_u64(argv[8], "ef_search", &request.ef_search) ||
        !parse_optional_bm25_stats(argv[9], &request.bm25_stats) ||
        !extract_optional_factor(argv[10], "rescore", &request.rescore)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr || !require_search_query(request) ||
        !parse_optional_filter(argv[7], &request.filter)) {
      return nullptr;
    }
    // The lambda captures collection and request by reference. Both live in this frame until the
    // call returns, so they remain valid while the lock is released.
    Result<std::vector<ScoredDocument>> found =
        without_gil([&] { return engine->search(collection, request); });
    if (!found.ok()) return raise_status(found.status());
    return new_search_result_list(module_of(self), *found);
  });
}

// Unlike search, there is no query_text. Each row must convert as an embedding, and the filter is
// parsed inline after the engine lookup rather than through parse_optional_filter.
PyObject* search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[10];
    if (!kSearchBatchArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    SearchRequest request;
    if (!extract_str(argv[0], "collection", &collection)) return nullptr;
    // A 2-D array or any sequence of vectors; each row is read like a query
    // embedding of search (numpy rows through the buffer fast path).
    PyRef rows(PySequence_Tuple(argv[1]));
    if (rows == nullptr) {
      // The conversion error from PySequence_Tuple is discarded and replaced by one naming the
      // expected type and prefixed with the argument name.
      PyErr_Clear();
      raise_cannot_convert(argv[1], "Sequence");
      prefix_pending_error("query_embeddings");
      return nullptr;
    }
    // An empty sequence gives zero queries, which are passed to search_batch as they are.
    std::vector<std::vector<float>> queries(static_cast<std::size_t>(PyTuple_GET_SIZE(rows.get())));
    for (std::size_t i = 0; i < queries.size(); ++i) {
      // The first row that fails to convert aborts the call, and its error names query_embeddings.
      if (!extract_embedding(PyTuple_GET_ITEM(rows.get(), static_cast<Py_ssize_t>(i)),
                             "query_embeddings", &queries[i])) {
        return nullptr;
      }
    }
    // argv + 2 points convert_options at k, min_similarity, alpha and fusion_method, which sit in
    // slots 2 to 5 here.
    if (!convert_options(argv + 2, &request) ||
        !extract_optional_u64(argv[7], "ef_search", &request.ef_search) ||
        !parse_optional_bm25_stats(argv[8], &request.bm25_stats) ||
        !extract_optional_factor(argv[9], "rescore", &request.rescore)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    // An absent or None filter leaves request.filter unset. Otherwise it is parsed into a local
    // and moved in only on success.
    if (argv[6] != nullptr && argv[6] != Py_None) {
      Filter filter;
      if (!parse_filter(argv[6], &filter)) return nullptr;
      request.filter = std::move(filter);
    }
    auto found =
        without_gil([&] { return engine->search_batch(collection, std::move(queries), request); });
    if (!found.ok()) return raise_status(found.status());
    // PyList_New leaves every slot NULL. If a later conversion fails, PyRef drops the partly
    // filled list, and the list tolerates the unset slots.
    PyRef lists(PyList_New(static_cast<Py_ssize_t>(found->size())));
    if (lists == nullptr) return nullptr;
    for (std::size_t i = 0; i < found->size(); ++i) {
      PyObject* list = new_search_result_list(module_of(self), (*found)[i]);
      if (list == nullptr) return nullptr;
      // PyList_SET_ITEM steals the reference to list, so it is not released here.
      PyList_SET_ITEM(lists.get(), static_cast<Py_ssize_t>(i), list);
    }
    // release hands the single owned reference to the caller, so PyRef does not drop it.
    return lists.release();
  });
}

}  // namespace tessarine::extension
