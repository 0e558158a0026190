// insert, batch_insert, delete, collection_info and total_memory_bytes, and
// the bodies that insert and upsert (and their batch forms) share.
// Every method converts its arguments, then hands C++ values to the core
// database (which checks, logs and applies) with the interpreter lock
// released, then builds its result.
#include <string>
#include <utility>
#include <vector>

#include "extension/args.h"
#include "extension/convert.h"
#include "extension/document_convert.h"
#include "extension/errors.h"
#include "extension/result_types.h"
#include "extension/tessarine_type.h"

namespace tessarine::extension {
namespace {

// Each parser's name list fixes the size of the argv array its method passes to parse(). The
// number after the list is the count of leading arguments the call must supply. For insert, that
// is collection, text and embedding; metadata and id may be left out.
const ArgParser kInsertArgs("Tessarine.insert()",
                            {"collection", "text", "embedding", "metadata", "id"}, 3);
const ArgParser kBatchArgs("Tessarine.batch_insert()", {"collection", "documents"}, 2);
const ArgParser kDeleteArgs("Tessarine.delete()", {"collection", "id"}, 2);
const ArgParser kInfoArgs("Tessarine.collection_info()", {"name"}, 1);
const ArgParser kTotalArgs("Tessarine.total_memory_bytes()", {}, 0);

}  // namespace

// Checking order decides which error the caller sees. Type checks on all five arguments come
// first. The collection is resolved next. Metadata conversion and id parsing come last. For
// example, a call naming a missing collection with a malformed id raises KeyError, not ValueError.
PyObject* write_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const ArgParser& parser, DocumentWrite write) {
  return guarded(module_of(self), [&]() -> PyObject* {
    // Five slots, one per name in the insert and upsert parsers.
    PyObject* argv[5];
    if (!parser.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection, text;
    std::vector<float> embedding;
    std::optional<std::string> id_text;
    // Metadata is only type-checked here, so a non-dict fails as a TypeError before the collection
    // is looked up. Its contents are converted later, in build_document.
    if (!extract_str(argv[0], "collection", &collection) || !extract_str(argv[1], "text", &text) ||
        !extract_embedding(argv[2], "embedding", &embedding) ||
        !check_dict_or_none(argv[3], "metadata") ||
        !extract_optional_str(argv[4], "id", &id_text)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    Document document;
    if (!build_document(std::move(text), argv[3], id_text, &document)) return nullptr;
    // The document and embedding are moved into the core call, so neither can be used after this
    // line.
    Result<Uuid> written = without_gil(
        [&] { return ((*engine).*write)(collection, std::move(document), std::move(embedding)); });
    if (!written.ok()) return raise_status(written.status());
    // On success the result is the new or given id as a str.
    return new_str(format_uuid(*written));
  });
}

// Every item in the list is converted before anything is written. A bad item therefore leaves the
// collection untouched.
PyObject* write_documents(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const ArgParser& parser, BatchWrite write) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[2];
    if (!parser.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    if (!extract_str(argv[0], "collection", &collection)) return nullptr;
    // Only a list is accepted; a tuple or other sequence is rejected. The pending conversion error
    // is rewritten with "argument 'documents': " in front, keeping its type.
    if (!PyList_Check(argv[1])) {
      raise_cannot_convert(argv[1], "PyList");
      prefix_pending_error("documents");
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    std::vector<DocumentAndEmbedding> pairs;
    // convert_batch stops at the first item that fails and leaves that item's exception set.
    if (!convert_batch(argv[1], &pairs)) return nullptr;
    Result<std::vector<Uuid>> written =
        without_gil([&] { return ((*engine).*write)(collection, std::move(pairs)); });
    if (!written.ok()) return raise_status(written.status());
    // The ids come back as a list of str.
    return new_uuid_list(*written);
  });
}

// insert and upsert share write_document and differ only in the parser and the Engine member
// passed to it.
PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_document(self, args, nargs, kwnames, kInsertArgs, &Engine::insert);
}

PyObject* batch_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_documents(self, args, nargs, kwnames, kBatchArgs, &Engine::batch_insert);
}

// The trailing underscore keeps the name apart from the C++ keyword.
PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[2];
    if (!kDeleteArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection, id_text;
    if (!extract_str(argv[0], "collection", &collection) || !extract_str(argv[1], "id", &id_text)) {
      return nullptr;
    }
    std::shared_ptr<Engine> engine = engine_with_collection(self, collection);
    if (engine == nullptr) return nullptr;
    // The id is parsed after the collection check, matching write_document's order. An unknown
    // collection is reported before a malformed id.
    Uuid id;
    if (!parse_id(id_text, &id)) return nullptr;
    Result<bool> deleted = without_gil([&] { return engine->delete_document(collection, id); });
    if (!deleted.ok()) return raise_status(deleted.status());
    // The core's bool becomes True or False.
    return PyBool_FromLong(*deleted);
  });
}

// There is no separate collection check here. An unknown name reaches the core, and the core's
// status is turned into the exception through raise_status.
PyObject* collection_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[1];
    if (!kInfoArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string name;
    if (!extract_str(argv[0], "name", &name)) return nullptr;
    std::shared_ptr<Engine> engine = engine_of(self);
    if (engine == nullptr) return nullptr;
    Result<CollectionSummary> info = without_gil([&] { return engine->collection_info(name); });
    if (!info.ok()) return raise_status(info.status());
    return new_collection_info(module_of(self), std::move(info->name), info->dimension,
                               info->document_count, info->memory_bytes);
  });
}

PyObject* total_memory_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    // The parser gets no argv because it has no parameters. It serves only to reject any
    // positional or keyword argument.
    if (!kTotalArgs.parse(args, nargs, kwnames, nullptr)) return nullptr;
    std::shared_ptr<Engine> engine = engine_of(self);
    if (engine == nullptr) return nullptr;
    const uint64_t total = without_gil([&] { return engine->total_memory_bytes(); });
    // The unsigned conversion keeps totals at or above 2^63 positive instead of wrapping negative.
    return PyLong_FromUnsignedLongLong(total);
  });
}

}  // namespace tessarine::extension
