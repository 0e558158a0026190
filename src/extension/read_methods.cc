// get, get_many, find and count: reads by id and by filter.
#include <optional>
#include <string>
#include <vector>

#include "extension/args.h"
#include "extension/convert.h"
#include "extension/document_convert.h"
#include "extension/errors.h"
#include "extension/filter_convert.h"
#include "extension/py_ref.h"
#include "extension/tessarine_type.h"

namespace tessarine::extension {
namespace {

// The last constructor argument matches how many leading slots each method treats as required, for
// example collection and id for get, and the order of the names fixes the argv indices read below.
const ArgParser kGetArgs("Tessarine.get()", {"collection", "id", "include_embedding"}, 2);
const ArgParser kGetManyArgs("Tessarine.get_many()", {"collection", "ids", "include_embedding"}, 2);
const ArgParser kFindArgs("Tessarine.find()",
                          {"collection", "filter", "limit", "offset", "include_embedding", "after"},
                          1);
const ArgParser kCountArgs("Tessarine.count()", {"collection", "filter"}, 1);

// An empty optional from extract_optional_bool becomes false, so include_embedding is off unless
// it is given as true.
bool extract_flag(PyObject* object, const char* name, bool* out) {
  std::optional<bool> value;
  if (!extract_optional_bool(object, name, &value)) return false;
  *out = value.value_or(false);
  return true;
}

// A list of id strings, each parsed.
bool extract_ids(PyObject* object, const char* name, std::vector<Uuid>* out) {
  // PyList_Check accepts a list or a list subclass; a tuple or other sequence gets the
  // cannot-convert error with the parameter name put in front.
  if (!PyList_Check(object)) {
    raise_cannot_convert(object, "PyList");
    prefix_pending_error(name);
    return false;
  }
  // The tuple copy fixes the length and holds a reference to every item for the loop, so the items
  // stay alive while extract_str and parse_id run.
  PyRef items(PySequence_Tuple(object));
  if (items == nullptr) return false;
  out->reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    std::string text;
    // The first item that is not a string or not a valid id ends the loop with its error set; ids
    // already pushed are dropped along with the caller's local vector.
    if (!extract_str(PyTuple_GET_ITEM(items.get(), i), name, &text)) return false;
    Uuid id;
    if (!parse_id(text, &id)) return false;
    out->push_back(id);
  }
  return true;
}

PyObject* new_stored_dict(const StoredDocument& stored, bool include_embedding) {
  // The embedding pointer is passed only when include_embedding was requested; otherwise
  // new_document_dict gets a null pointer.
  return new_document_dict(*stored.document, include_embedding ? &stored.embedding : nullptr);
}

}  // namespace

// Get goes through get_many with a one-element id list, so found->front() is the only slot, and an
// empty slot becomes a KeyError that quotes the id text exactly as the caller passed it.
PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[3];
    if (!kGetArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection, id_text;
    bool include_embedding = false;
    if (!extract_str(argv[0], "collection", &collection) || !extract_str(argv[1], "id", &id_text) ||
        !extract_flag(argv[2], "include_embedding", &include_embedding)) {
      return nullptr;
    }
    // The collection is checked before the id is parsed, so an unknown collection is reported
    // ahead of a malformed id.
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    Uuid id;
    if (!parse_id(id_text, &id)) return nullptr;
    auto found = without_gil([&] { return engine->get_many(collection, {id}, include_embedding); });
    if (!found.ok()) return raise_status(found.status());
    const std::optional<StoredDocument>& stored = found->front();
    if (!stored) return raise_key_error("document '" + id_text + "' not found");
    return new_stored_dict(*stored, include_embedding);
  });
}

PyObject* get_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[3];
    if (!kGetManyArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    bool include_embedding = false;
    if (!extract_str(argv[0], "collection", &collection) ||
        !extract_flag(argv[2], "include_embedding", &include_embedding)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    std::vector<Uuid> ids;
    if (!extract_ids(argv[1], "ids", &ids)) return nullptr;
    // The engine call runs with the lock released and captures only C++ values.
    auto found = without_gil([&] { return engine->get_many(collection, ids, include_embedding); });
    if (!found.ok()) return raise_status(found.status());
    // The list is made at full size and each slot is filled with PyList_SET_ITEM, which takes over
    // the item's reference. If an item fails, the PyRef drops the partly filled list, and its
    // unset slots are still null.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(found->size())));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < found->size(); ++i) {
      const std::optional<StoredDocument>& stored = (*found)[i];
      // An empty slot becomes None in the same position, so the list keeps the engine's order and
      // length.
      PyObject* item = stored ? new_stored_dict(*stored, include_embedding) : Py_NewRef(Py_None);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

// Find turns an absent offset into 0 and passes limit on as an optional; `after` is an id string
// that is parsed only when given.
PyObject* find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[6];
    if (!kFindArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    std::optional<uint64_t> limit, offset;
    std::optional<std::string> after_text;
    bool include_embedding = false;
    if (!extract_str(argv[0], "collection", &collection) ||
        !extract_optional_u64(argv[2], "limit", &limit) ||
        !extract_optional_u64(argv[3], "offset", &offset) ||
        !extract_flag(argv[4], "include_embedding", &include_embedding) ||
        !extract_optional_str(argv[5], "after", &after_text)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    std::optional<Uuid> after;
    if (after_text) {
      // emplace creates the Uuid first, so parse_id can write straight into the optional's value.
      after.emplace();
      if (!parse_id(*after_text, &*after)) return nullptr;
    }
    std::optional<Filter> filter;
    // The filter is parsed last, after the collection and the after id have been checked.
    if (!parse_optional_filter(argv[1], &filter)) return nullptr;
    auto found = without_gil([&] {
      return engine->find(collection, filter, offset.value_or(0), limit, include_embedding, after);
    });
    if (!found.ok()) return raise_status(found.status());
    PyRef list(PyList_New(static_cast<Py_ssize_t>(found->size())));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < found->size(); ++i) {
      // Find's results are plain StoredDocuments with no missing slots, so every item becomes a
      // dict and none becomes None.
      PyObject* item = new_stored_dict((*found)[i], include_embedding);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

// Count parses the same optional filter as find and returns the engine's uint64_t count as a
// Python int.
PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[2];
    if (!kCountArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    if (!extract_str(argv[0], "collection", &collection)) return nullptr;
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    std::optional<Filter> filter;
    if (!parse_optional_filter(argv[1], &filter)) return nullptr;
    auto counted = without_gil([&] { return engine->count(collection, filter); });
    if (!counted.ok()) return raise_status(counted.status());
    return PyLong_FromUnsignedLongLong(*counted);
  });
}

}  // namespace tessarine::extension
