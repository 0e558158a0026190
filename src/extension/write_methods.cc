// upsert, batch_upsert, update and delete_many: writes beyond plain inserts
// and deletes, checked, logged and applied by the core database like those.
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

// Each parser's name list sets the argv slot order the methods read, and a slot left nullptr means
// the argument was not passed, so optional slots are tested against both nullptr and Py_None.
const ArgParser kUpsertArgs("Tessarine.upsert()",
                            {"collection", "text", "embedding", "metadata", "id"}, 3);
const ArgParser kBatchUpsertArgs("Tessarine.batch_upsert()", {"collection", "documents"}, 2);
const ArgParser kUpdateArgs("Tessarine.update()",
                            {"collection", "id", "text", "embedding", "metadata"}, 2, 2);
const ArgParser kDeleteManyArgs("Tessarine.delete_many()", {"collection", "ids", "filter"}, 1);

}  // namespace

// Upsert hands argument reading, conversion and the core call to write_document; only the parser
// and the core member, Engine::upsert, are its own.
PyObject* upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_document(self, args, nargs, kwnames, kUpsertArgs, &Engine::upsert);
}

PyObject* batch_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_documents(self, args, nargs, kwnames, kBatchUpsertArgs, &Engine::batch_upsert);
}

// Builds a DocumentPatch whose text, embedding and metadata stay unset unless passed as something
// other than None, then returns the core's bool as a Python bool.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[5];
    if (!kUpdateArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection, id_text;
    DocumentPatch patch;
    // Cheap type checks come first; metadata is only checked to be a dict or None here, and is
    // converted once the collection and id have been resolved.
    if (!extract_str(argv[0], "collection", &collection) || !extract_str(argv[1], "id", &id_text) ||
        !extract_optional_str(argv[2], "text", &patch.text) ||
        !check_dict_or_none(argv[4], "metadata")) {
      return nullptr;
    }
    if (argv[3] != nullptr && argv[3] != Py_None) {
      std::vector<float> embedding;
      if (!extract_embedding(argv[3], "embedding", &embedding)) return nullptr;
      patch.embedding = std::move(embedding);
    }
    // A null engine means an error is already set, so it is passed straight on; because the id is
    // parsed only afterwards, a bad collection is reported before a bad id.
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    Uuid id;
    if (!parse_id(id_text, &id)) return nullptr;
    if (argv[4] != nullptr && argv[4] != Py_None) {
      Metadata metadata;
      if (!convert_metadata(argv[4], &metadata)) return nullptr;
      patch.metadata = std::move(metadata);
    }
    // Every Python value has been converted by now, as without_gil requires, and the patch is
    // moved into the core call.
    Result<bool> updated =
        without_gil([&] { return engine->update(collection, id, std::move(patch)); });
    if (!updated.ok()) return raise_status(updated.status());
    return PyBool_FromLong(*updated);
  });
}

PyObject* delete_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[3];
    if (!kDeleteManyArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    if (!extract_str(argv[0], "collection", &collection)) return nullptr;
    const bool has_ids = argv[1] != nullptr && argv[1] != Py_None;
    const bool has_filter = argv[2] != nullptr && argv[2] != Py_None;
    // ids must be a list itself; any other sequence is refused with a conversion error prefixed by
    // the argument name.
    if (has_ids && !PyList_Check(argv[1])) {
      raise_cannot_convert(argv[1], "PyList");
      prefix_pending_error("ids");
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    // This check follows the collection lookup, so a call with neither ids nor filter on an
    // unusable collection reports the collection.
    if (!has_ids && !has_filter) {
      return raise_message(PyExc_ValueError, "delete_many needs ids or a filter");
    }
    std::vector<Uuid> ids;
    if (has_ids) {
      // The tuple copy fixes the items for the loop, and PyRef holds its reference so the borrowed
      // items from PyTuple_GET_ITEM stay alive.
      PyRef items(PySequence_Tuple(argv[1]));
      if (items == nullptr) return nullptr;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        std::string text;
        Uuid id;
        // One non-string or unparseable id ends the call before the core is reached, so nothing is
        // deleted.
        if (!extract_str(PyTuple_GET_ITEM(items.get(), i), "ids", &text) || !parse_id(text, &id)) {
          return nullptr;
        }
        ids.push_back(id);
      }
    }
    std::optional<Filter> filter;
    if (!parse_optional_filter(argv[2], &filter)) return nullptr;
    Result<uint64_t> deleted =
        without_gil([&] { return engine->delete_many(collection, ids, filter); });
    if (!deleted.ok()) return raise_status(deleted.status());
    return PyLong_FromUnsignedLongLong(*deleted);
  });
}

}  // namespace tessarine::extension
