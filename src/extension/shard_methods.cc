// The hooks a coordinator over several shards of a collection uses:
// Tessarine.term_stats and Tessarine.search_components, and the module
// function fuse, which hybrid search applies to those lists.
#include "extension/shard_methods.h"

#include <optional>
#include <string>
#include <vector>

#include "core/base/hash_map.h"
#include "core/collection/hybrid.h"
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

// Both arguments are needed: term_stats has nothing to count without a query text.
const ArgParser kTermStatsArgs("Tessarine.term_stats()", {"collection", "query_text"}, 2);
const ArgParser kVocabularyStatsArgs("Tessarine.vocabulary_stats()", {"collection"}, 1);
// There are no alpha, fusion_method or min_similarity options, because no fusion happens here. The
// slots are collection 0, embedding 1, text 2, k 3, filter 4, ef_search 5, bm25_stats 6 and
// rescore 7.
const ArgParser kComponentsArgs("Tessarine.search_components()",
                                {"collection", "query_embedding", "query_text", "k", "filter",
                                 "ef_search", "bm25_stats", "rescore"},
                                1);
const ArgParser kFuseArgs("fuse()",
                          {"vector", "keyword", "k", "fusion_method", "alpha", "min_similarity"},
                          2);

// A list argument of fuse: SearchResult objects, each document once.
bool extract_ranked_list(ModuleState* state, PyObject* object, const char* name,
                         std::vector<ScoredDocument>* out) {
  // After the usual SearchResult conversion, the ids are checked for repeats. For example, a
  // keyword list holding A, B and then A again fails on the third entry with a ValueError naming
  // the argument and the repeated id.
  if (!extract_search_results(state, object, name, out)) return false;
  HashSet<Uuid> seen;
  seen.reserve(out->size());
  for (const ScoredDocument& entry : *out) {
    // insert(...).second is false when the id was already in the set, which marks the second
    // occurrence.
    if (!seen.insert(entry.document->id).second) {
      raise_message(PyExc_ValueError, std::string("argument '") + name + "': document '" +
                                          format_uuid(entry.document->id) + "' appears twice");
      return false;
    }
  }
  return true;
}

// No engine is involved: both lists are converted, the options are read, and fuse runs on plain
// vectors while holding the interpreter lock.
PyObject* fuse_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = module_state(module);
  return guarded(state, [&]() -> PyObject* {
    PyObject* argv[6];
    if (!kFuseArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::vector<ScoredDocument> vector, keyword;
    if (!extract_ranked_list(state, argv[0], "vector", &vector) ||
        !extract_ranked_list(state, argv[1], "keyword", &keyword)) {
      return nullptr;
    }
    FusionOptions options;
    // Any option not passed keeps FusionOptions' default.
    if (argv[2] != nullptr && !extract_u64(argv[2], "k", &options.k)) return nullptr;
    if (argv[3] != nullptr && !extract_str(argv[3], "fusion_method", &options.fusion_method)) {
      return nullptr;
    }
    // The same double buffers both alpha and min_similarity, and each is narrowed to float only
    // after a successful read.
    double value = 0;
    if (argv[4] != nullptr) {
      if (!extract_f64(argv[4], "alpha", &value)) return nullptr;
      options.alpha = static_cast<float>(value);
    }
    // An absent or None min_similarity leaves the default, unlike alpha, where None would reach
    // extract_f64.
    if (argv[5] != nullptr && argv[5] != Py_None) {
      if (!extract_f64(argv[5], "min_similarity", &value)) return nullptr;
      options.min_similarity = static_cast<float>(value);
    }
    // fuse returns a vector of ScoredDocument, converted straight into the result list; a null
    // return from the conversion propagates as the error.
    return new_search_result_list(state, fuse(vector, keyword, options));
  });
}

// The table ends with the all-null sentinel that PyModule_AddFunctions stops at. The cast through
// void (*)() fits the fastcall signature into the PyCFunction slot.
PyMethodDef kFunctions[] = {
    {"fuse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fuse_impl)),
     METH_FASTCALL | METH_KEYWORDS,
     "fuse(vector, keyword, k=10, fusion_method=\"rrf\", alpha=0.7, min_similarity=None)\n--\n\n"
     "Fuse a vector and a keyword result list as hybrid search does.\n\n"
     "vector and keyword are lists of SearchResult, best first, each document at\n"
     "most once per list (for example the lists search_components returns,\n"
     "merged over several shards). Returns at most k SearchResult objects with\n"
     "fused scores: by descending fused score and, among equal scores, by\n"
     "ascending id. fusion_method, alpha and min_similarity mean what they mean\n"
     "for search. search(c, e, t, k=k, filter=f) equals\n"
     "fuse(**search_components(c, e, t, k=k, filter=f), k=k).\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the corpus counts for the tokenized query_text as the dict built by new_term_stats_dict,
// computed with the interpreter lock released.
PyObject* term_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[2];
    if (!kTermStatsArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection, query_text;
    if (!extract_str(argv[0], "collection", &collection) ||
        !extract_str(argv[1], "query_text", &query_text)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    Result<QueryTermStats> stats =
        without_gil([&] { return engine->term_stats(collection, query_text); });
    if (!stats.ok()) return raise_status(stats.status());
    return new_term_stats_dict(*stats);
  });
}

// Same flow and result shape as term_stats, but with no query: the counts cover the collection's
// vocabulary.
PyObject* vocabulary_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[1];
    if (!kVocabularyStatsArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    if (!extract_str(argv[0], "collection", &collection)) return nullptr;
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    Result<QueryTermStats> stats =
        without_gil([&] { return engine->vocabulary_stats(collection); });
    if (!stats.ok()) return raise_status(stats.status());
    return new_term_stats_dict(*stats);
  });
}

// Mirrors search's conversion, without the fusion options, and returns the unfused vector and
// keyword lists. As in search, the query requirement and the filter are checked only after the
// collection is found.
PyObject* search_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[8];
    if (!kComponentsArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    SearchRequest request;
    // k is converted only when given, so the request default stays otherwise.
    if (!extract_str(argv[0], "collection", &collection) ||
        !extract_search_query(argv[1], argv[2], &request) ||
        (argv[3] != nullptr && !extract_u64(argv[3], "k", &request.k)) ||
        !extract_optional_u64(argv[5], "ef_search", &request.ef_search) ||
        !parse_optional_bm25_stats(argv[6], &request.bm25_stats) ||
        !extract_optional_factor(argv[7], "rescore", &request.rescore)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr || !require_search_query(request) ||
        !parse_optional_filter(argv[4], &request.filter)) {
      return nullptr;
    }
    Result<SearchComponents> lists =
        without_gil([&] { return engine->search_components(collection, request); });
    if (!lists.ok()) return raise_status(lists.status());
    // Each list is converted on its own. If the keyword list fails, the PyRef holding the vector
    // list releases it.
    PyRef vector(new_search_result_list(module_of(self), lists->vector));
    if (vector == nullptr) return nullptr;
    PyRef keyword(new_search_result_list(module_of(self), lists->keyword));
    if (keyword == nullptr) return nullptr;
    // The "O" code takes its own reference to each list, so the dict keeps them alive after both
    // PyRefs drop theirs at scope exit. A null result from Py_BuildValue is returned as the error.
    return Py_BuildValue("{sOsO}", "vector", vector.get(), "keyword", keyword.get());
  });
}

// Returns PyModule_AddFunctions' result: 0 on success, -1 with an exception set.
int add_fuse_function(PyObject* module) { return PyModule_AddFunctions(module, kFunctions); }

}  // namespace tessarine::extension
