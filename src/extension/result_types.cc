/*
 * Builds the two result types as heap types from specs bound to the module, so each module
 * instance gets its own type objects, which ModuleState holds and the constructors read. Instances
 * are made only from C++ through new_search_result and new_collection_info: tp_alloc gives zeroed
 * memory, placement new builds the C++ members, and dealloc<T> destroys them. A SearchResult keeps
 * a shared_ptr to its document and converts id, text and metadata into new Python objects on each
 * attribute read. __reduce__ points pickle at the module functions _search_result and
 * _collection_info, which parse the same fields back. _pack_results and _unpack_results move a
 * whole list through encode_scored_documents and decode_scored_documents as one bytes object.
 */
#include "extension/result_types.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "core/format/codec.h"
#include "extension/args.h"
#include "extension/convert.h"
#include "extension/document_convert.h"
#include "extension/errors.h"
#include "extension/py_ref.h"

namespace tessarine::extension {
namespace {

// C++ members sit after PyObject_HEAD in memory that tp_alloc zero-fills, so document must be
// placement-constructed in new_search_result before any use and destroyed explicitly in dealloc.
struct SearchResultObject {
  PyObject_HEAD std::shared_ptr<const Document> document;
  float score;
};

// The same layout rule holds here: name is a std::string that is built with placement new and
// destroyed in dealloc.
struct CollectionInfoObject {
  PyObject_HEAD std::string name;
  uint64_t dimension;
  uint64_t document_count;
  uint64_t estimated_memory_bytes;
};

template <typename T>
void dealloc(PyObject* self) {
  // The type is read before the object is freed because each instance of a heap type holds a
  // reference to its type. The order is destructor, then tp_free, then dropping the type, so the
  // type stays alive until the memory is released.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<T*>(self)->~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// The module path is stripped from tp_name, so "tessarine._tessarine.SearchResult" gives "No
// constructor defined for SearchResult".
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* dot = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : type->tp_name);
  return nullptr;
}

SearchResultObject* as_result(PyObject* self) {
  return reinterpret_cast<SearchResultObject*>(self);
}
CollectionInfoObject* as_info(PyObject* self) {
  return reinterpret_cast<CollectionInfoObject*>(self);
}

// Each getter builds a new Python object from the shared document on every access; nothing is
// cached on the result.
PyObject* result_id(PyObject* self, void*) {
  return new_str(format_uuid(as_result(self)->document->id));
}
PyObject* result_text(PyObject* self, void*) { return new_str(as_result(self)->document->text); }
PyObject* result_metadata(PyObject* self, void*) {
  return metadata_to_py_dict(as_result(self)->document->metadata);
}
PyObject* result_score(PyObject* self, void*) {
  // The stored float is widened to double, which keeps its value exactly.
  return PyFloat_FromDouble(static_cast<double>(as_result(self)->score));
}

PyObject* result_repr(PyObject* self) {
  // For text of 60 ASCII bytes, the repr shows the first 50 and then "...", and a score of 0.5
  // shows as score=0.5000.
  const SearchResultObject* r = as_result(self);
  const std::string text = "SearchResult(id='" + format_uuid(r->document->id) + "', text='" +
                           truncate_for_repr(r->document->text) +
                           "', score=" + format_score(r->score) + ")";
  return new_str(text);
}

PyObject* info_name(PyObject* self, void*) { return new_str(as_info(self)->name); }
PyObject* info_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_info(self)->dimension);
}
PyObject* info_document_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_info(self)->document_count);
}
PyObject* info_memory(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_info(self)->estimated_memory_bytes);
}

PyObject* info_repr(PyObject* self) {
  const CollectionInfoObject* c = as_info(self);
  const std::string text = "CollectionInfo(name='" + c->name +
                           "', dimension=" + std::to_string(c->dimension) +
                           ", documents=" + std::to_string(c->document_count) +
                           ", memory=" + std::to_string(c->estimated_memory_bytes) + ")";
  return new_str(text);
}

// Equality covers score, id, text and metadata. The same document found with two different scores
// gives unequal results.
bool same_result(const SearchResultObject* a, const SearchResultObject* b) {
  const Document& x = *a->document;
  const Document& y = *b->document;
  return a->score == b->score && x.id == y.id && x.text == y.text && x.metadata == y.metadata;
}

bool same_info(const CollectionInfoObject* a, const CollectionInfoObject* b) {
  return a->name == b->name && a->dimension == b->dimension &&
         a->document_count == b->document_count &&
         a->estimated_memory_bytes == b->estimated_memory_bytes;
}

// == and != by value against an object of the same type; anything else is
// left to the other operand.
template <typename T, bool (*same)(const T*, const T*)>
PyObject* compare_by_value(PyObject* self, PyObject* other, int op) {
  // Exact type equality suffices because the specs omit Py_TPFLAGS_BASETYPE, so no subclass
  // instances can exist. Ordering comparisons and other types get NotImplemented, so Python tries
  // the other operand and then falls back to identity.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = same(reinterpret_cast<const T*>(self), reinterpret_cast<const T*>(other));
  // Comparing (op == Py_EQ) with equal covers both operators: for != with equal objects it yields
  // false.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Equal objects have equal ids and scores, so these hash alike (0.0 and
// -0.0 included: Python hashes them alike).
Py_hash_t result_hash(PyObject* self) {
  // Only id and score go into the key, which is enough because equal objects agree on both. "N"
  // hands the new string's reference to the tuple, and a null string makes Py_BuildValue fail, so
  // the result is -1 with the error set.
  const SearchResultObject* r = as_result(self);
  PyRef key(
      Py_BuildValue("(Nd)", new_str(format_uuid(r->document->id)), static_cast<double>(r->score)));
  return key == nullptr ? -1 : PyObject_Hash(key.get());
}

Py_hash_t info_hash(PyObject* self) {
  const CollectionInfoObject* c = as_info(self);
  // K packs each uint64_t as an unsigned long long, so all four fields hash as Python ints.
  PyRef key(Py_BuildValue("(NKKK)", new_str(c->name), static_cast<unsigned long long>(c->dimension),
                          static_cast<unsigned long long>(c->document_count),
                          static_cast<unsigned long long>(c->estimated_memory_bytes)));
  return key == nullptr ? -1 : PyObject_Hash(key.get());
}

// (the module's restoring function, its arguments), as pickle wants.
PyObject* reduce_with(PyObject* self, const char* function, PyObject* arguments) {
  // Ownership of the argument tuple is taken first, so it is released on every return path,
  // including a failed Py_BuildValue passed in as null.
  PyRef owned_arguments(arguments);
  if (arguments == nullptr) return nullptr;
  // PyType_GetModule gives a borrowed reference to the module the type was created with, which is
  // where the restoring function is looked up.
  PyObject* module = PyType_GetModule(Py_TYPE(self));
  if (module == nullptr) return nullptr;
  PyRef restore(PyObject_GetAttrString(module, function));
  if (restore == nullptr) return nullptr;
  // PyTuple_Pack takes its own references, so restore and owned_arguments can still drop theirs.
  return PyTuple_Pack(2, restore.get(), arguments);
}

PyObject* result_reduce(PyObject* self, PyObject*) {
  const SearchResultObject* r = as_result(self);
  // The tuple order (id, text, metadata, score) must match _search_result's parameters. The float
  // score becomes a double here and a float again on restore, so it comes back unchanged.
  return reduce_with(
      self, "_search_result",
      Py_BuildValue("(NNNd)", new_str(format_uuid(r->document->id)), new_str(r->document->text),
                    metadata_to_py_dict(r->document->metadata), static_cast<double>(r->score)));
}

PyObject* info_reduce(PyObject* self, PyObject*) {
  const CollectionInfoObject* c = as_info(self);
  return reduce_with(
      self, "_collection_info",
      Py_BuildValue("(NKKK)", new_str(c->name), static_cast<unsigned long long>(c->dimension),
                    static_cast<unsigned long long>(c->document_count),
                    static_cast<unsigned long long>(c->estimated_memory_bytes)));
}

PyMethodDef result_methods[] = {
    {"__reduce__", result_reduce, METH_NOARGS, "Pickling support."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef info_methods[] = {
    {"__reduce__", info_reduce, METH_NOARGS, "Pickling support."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given for any attribute, so all of them are read-only.
PyGetSetDef result_getset[] = {
    {"id", result_id, nullptr, "The document UUID.", nullptr},
    {"text", result_text, nullptr, "The document text.", nullptr},
    {"metadata", result_metadata, nullptr, "The document metadata (a new dict on each access).",
     nullptr},
    {"score", result_score, nullptr, "The score; larger is better.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef info_getset[] = {
    {"name", info_name, nullptr, "The collection name.", nullptr},
    {"dimension", info_dimension, nullptr, "The embedding dimension.", nullptr},
    {"document_count", info_document_count, nullptr, "The number of live documents.", nullptr},
    {"estimated_memory_bytes", info_memory, nullptr, "Estimated memory use in bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A single search result with document ID, text, score, and metadata.")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<SearchResultObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_by_value<SearchResultObject, same_result>)},
    {Py_tp_hash, reinterpret_cast<void*>(result_hash)},
    {Py_tp_methods, result_methods},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};

PyType_Slot info_slots[] = {
    {Py_tp_doc, const_cast<char*>("Information about a collection.")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<CollectionInfoObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(info_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_by_value<CollectionInfoObject, same_info>)},
    {Py_tp_hash, reinterpret_cast<void*>(info_hash)},
    {Py_tp_methods, info_methods},
    {Py_tp_getset, info_getset},
    {0, nullptr},
};

// IMMUTABLETYPE stops attributes being set on the type itself, and the missing BASETYPE flag rules
// out subclasses.
PyType_Spec result_spec = {"tessarine._tessarine.SearchResult", sizeof(SearchResultObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, result_slots};
PyType_Spec info_spec = {"tessarine._tessarine.CollectionInfo", sizeof(CollectionInfoObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, info_slots};

}  // namespace

std::string format_score(float score) {
  // NaN and the infinities are handled before snprintf, so their spelling does not depend on how
  // the C library prints them; 0.87654 prints as "0.8765".
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", static_cast<double>(score));
  return buffer;
}

std::string truncate_for_repr(const std::string& text) {
  constexpr std::size_t kLimit = 50;
  if (text.size() <= kLimit) return text;
  std::size_t cut = kLimit;
  // Step back over continuation bytes so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

PyTypeObject* create_search_result_type(PyObject* module) {
  // Binding the type to the module is what lets PyType_GetModule and PyType_GetModuleState find
  // this module from an instance; the result is null on failure.
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &result_spec, nullptr));
}

PyTypeObject* create_collection_info_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &info_spec, nullptr));
}

PyObject* new_search_result(ModuleState* state, std::shared_ptr<const Document> document,
                            float score) {
  PyTypeObject* type = state->search_result_type;
  // The type comes from the module state, so results belong to the module instance that made them.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // The document pointer is moved in, so the result shares the caller's document.
  new (&as_result(self)->document) std::shared_ptr<const Document>(std::move(document));
  as_result(self)->score = score;
  return self;
}

PyObject* new_search_result_list(ModuleState* state, const std::vector<ScoredDocument>& found) {
  PyRef results(PyList_New(static_cast<Py_ssize_t>(found.size())));
  if (results == nullptr) return nullptr;
  for (std::size_t i = 0; i < found.size(); ++i) {
    PyObject* result = new_search_result(state, found[i].document, found[i].score);
    // On a failed item, returning drops the PyRef and with it the partly filled list.
    if (result == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), result);
  }
  return results.release();
}

bool extract_search_results(ModuleState* state, PyObject* object, const char* name,
                            std::vector<ScoredDocument>* out) {
  // PySequence_Fast returns a list or tuple as it is, or makes a list from another iterable. Its
  // own error is cleared and replaced by the cannot-convert message.
  PyRef items(PySequence_Fast(object, ""));
  if (items == nullptr) {
    PyErr_Clear();
    raise_cannot_convert(object, "Sequence");
    prefix_pending_error(name);
    return false;
  }
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  out->reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    ScoredDocument entry;
    // Errors from a single item also get the argument name put in front.
    if (!search_result_parts(state, PySequence_Fast_GET_ITEM(items.get(), i), &entry)) {
      prefix_pending_error(name);
      return false;
    }
    out->push_back(std::move(entry));
  }
  return true;
}

bool search_result_parts(ModuleState* state, PyObject* object, ScoredDocument* out) {
  // The check compares against this module instance's own type, so a SearchResult made by another
  // instance of the module is refused.
  if (Py_TYPE(object) != state->search_result_type) {
    raise_cannot_convert(object, "SearchResult");
    return false;
  }
  // The shared_ptr is copied, so the entry shares the document with the result object.
  out->document = as_result(object)->document;
  out->score = as_result(object)->score;
  return true;
}

PyObject* new_collection_info(ModuleState* state, std::string name, uint64_t dimension,
                              uint64_t document_count, uint64_t estimated_memory_bytes) {
  PyTypeObject* type = state->collection_info_type;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // The name is placement-constructed into the zeroed storage before the plain fields are set.
  new (&as_info(self)->name) std::string(std::move(name));
  as_info(self)->dimension = dimension;
  as_info(self)->document_count = document_count;
  as_info(self)->estimated_memory_bytes = estimated_memory_bytes;
  return self;
}

namespace {

const ArgParser kRestoreResultArgs("_search_result()", {"id", "text", "metadata", "score"}, 4);
const ArgParser kPackResultsArgs("_pack_results()", {"results"}, 1);
const ArgParser kUnpackResultsArgs("_unpack_results()", {"data"}, 1);
const ArgParser kRestoreInfoArgs("_collection_info()",
                                 {"name", "dimension", "document_count", "estimated_memory_bytes"},
                                 4);

// The id is parsed straight into the new document, and the score is read as a double and then
// narrowed to float.
PyObject* restore_search_result(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded(module_state(module), [&]() -> PyObject* {
    PyObject* argv[4];
    if (!kRestoreResultArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string id_text;
    auto document = std::make_shared<Document>();
    double score = 0;
    if (!extract_str(argv[0], "id", &id_text) || !parse_id(id_text, &document->id) ||
        !extract_str(argv[1], "text", &document->text) || !extract_f64(argv[3], "score", &score)) {
      return nullptr;
    }
    // Metadata must pass PyDict_Check, so it may be a dict or a dict subclass.
    if (!PyDict_Check(argv[2])) {
      raise_cannot_convert(argv[2], "PyDict");
      prefix_pending_error("metadata");
      return nullptr;
    }
    if (!py_dict_to_metadata(argv[2], &document->metadata)) return nullptr;
    return new_search_result(module_state(module), std::move(document), static_cast<float>(score));
  });
}

// Search results cross processes (a coordinator and its shards) as one bytes
// object: pickling each result's metadata as a dict costs far more.
PyObject* pack_results(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // The state is looked up once and used both for the guard and for the type check on each result.
  ModuleState* state = module_state(module);
  return guarded(state, [&]() -> PyObject* {
    PyObject* argv[1];
    if (!kPackResultsArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::vector<ScoredDocument> results;
    if (!extract_search_results(state, argv[0], "results", &results)) return nullptr;
    const std::vector<uint8_t> bytes = encode_scored_documents(results);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* unpack_results(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ModuleState* state = module_state(module);
  return guarded(state, [&]() -> PyObject* {
    PyObject* argv[1];
    if (!kUnpackResultsArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    Py_buffer view;
    // Any object that offers a simple buffer is accepted, not only bytes. A failure to get the
    // buffer is replaced by the cannot-convert error for data.
    if (PyObject_GetBuffer(argv[0], &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      raise_cannot_convert(argv[0], "bytes");
      prefix_pending_error("data");
      return nullptr;
    }
    Result<std::vector<ScoredDocument>> results = decode_scored_documents(
        std::span(static_cast<const uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
    // The view is released as soon as decoding returns, before the success check, so both paths
    // release it.
    PyBuffer_Release(&view);
    if (!results.ok()) {
      // A decode failure becomes a ValueError whose message starts with "packed results: ".
      return raise_message(PyExc_ValueError, "packed results: " + results.status().message());
    }
    return new_search_result_list(state, *results);
  });
}

PyObject* restore_collection_info(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded(module_state(module), [&]() -> PyObject* {
    PyObject* argv[4];
    if (!kRestoreInfoArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string name;
    uint64_t dimension = 0, document_count = 0, memory = 0;
    // Each count is read as a uint64_t, the width the instance stores.
    if (!extract_str(argv[0], "name", &name) || !extract_u64(argv[1], "dimension", &dimension) ||
        !extract_u64(argv[2], "document_count", &document_count) ||
        !extract_u64(argv[3], "estimated_memory_bytes", &memory)) {
      return nullptr;
    }
    return new_collection_info(module_state(module), std::move(name), dimension, document_count,
                               memory);
  });
}

// The cast through void(*)() turns each fastcall function into the PyCFunction the table stores,
// and the flags tell Python the real calling convention. The "name(args)\n--\n\n" start of each
// docstring supplies the signature Python shows.
PyMethodDef kResultFunctions[] = {
    {"_search_result",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(restore_search_result)),
     METH_FASTCALL | METH_KEYWORDS,
     "_search_result(id, text, metadata, score)\n--\n\n"
     "A SearchResult from its fields; what unpickling calls.\n"},
    {"_pack_results", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_results)),
     METH_FASTCALL | METH_KEYWORDS,
     "_pack_results(results)\n--\n\n"
     "A list of SearchResult objects as bytes, for _unpack_results in another\n"
     "process.\n"},
    {"_unpack_results", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpack_results)),
     METH_FASTCALL | METH_KEYWORDS,
     "_unpack_results(data)\n--\n\n"
     "The list of SearchResult objects _pack_results made data of.\n"},
    {"_collection_info",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(restore_collection_info)),
     METH_FASTCALL | METH_KEYWORDS,
     "_collection_info(name, dimension, document_count, estimated_memory_bytes)\n--\n\n"
     "A CollectionInfo from its fields; what unpickling calls.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_result_functions(PyObject* module) {
  // This returns 0 on success and -1 with an error set on failure, as PyModule_AddFunctions does.
  return PyModule_AddFunctions(module, kResultFunctions);
}

}  // namespace tessarine::extension
