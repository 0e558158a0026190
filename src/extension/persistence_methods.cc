// save, load, compact and rebuild: argument conversion around the core
// database's checkpoints and rebuild (see core/db/engine.h for what a
// checkpoint writes and when the log is emptied).
#include <memory>
#include <optional>
#include <string>

#include "extension/args.h"
#include "extension/convert.h"
#include "extension/document_convert.h"
#include "extension/errors.h"
#include "extension/tessarine_type.h"

namespace tessarine::extension {
namespace {

// The parameter order fixes the argv slots snapshot_method reads: argv[0] is the collection or
// name, argv[1] the path, argv[2] the key, so save and load must keep this layout for the shared
// template to work.
const ArgParser kSaveArgs("Tessarine.save()", {"collection", "path", "encryption_key"}, 1);
const ArgParser kLoadArgs("Tessarine.load()", {"name", "path", "encryption_key"}, 1);
// With no parameters there are no slots to fill, so compact passes a null argv to parse.
const ArgParser kCompactArgs("Tessarine.compact()", {}, 0);
const ArgParser kRebuildArgs("Tessarine.rebuild()", {"collection"}, 1);

// The body save and load share: (name, path, encryption_key) converted, a
// path required of a database without data_dir, the key parsed; then
// `run(engine, name, path, key)` does the core work without the interpreter
// lock. Save needs the collection to exist; load creates it.
template <typename Run>
PyObject* snapshot_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const ArgParser& parser, const char* first_name,
                          bool collection_must_exist, Run&& run) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[3];
    if (!parser.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string name;
    std::optional<std::string> path, key_text;
    // Extraction stops at the first failure, and returning nullptr passes on the Python error that
    // the failing extractor left set.
    if (!extract_str(argv[0], first_name, &name) || !extract_optional_str(argv[1], "path", &path) ||
        !extract_optional_str(argv[2], "encryption_key", &key_text)) {
      return nullptr;
    }
    // A null engine from either getter already has its Python error set. Save checks the
    // collection here, before any path or key handling, so an unknown collection is the first
    // error reported.
    std::shared_ptr<Engine> engine =
        collection_must_exist ? engine_with_collection(self, name) : engine_of(self);
    if (engine == nullptr) return nullptr;
    // A missing path is accepted only when the engine has a data_dir to fall back on. This check
    // runs before the key is parsed, so a call with neither a path nor a data_dir reports that and
    // not a bad key.
    if (!path && !engine->data_dir()) {
      return raise_message(PyExc_ValueError,
                           "no path specified and Tessarine was created without data_dir");
    }
    std::shared_ptr<const EncryptionKey> key;
    // The key is parsed while the lock is still held, because a parse failure must raise a Python
    // error.
    if (!parse_key(key_text, &key)) return nullptr;
    // Inside without_gil only C++ values are touched (engine, name, path, key), never Python
    // objects. A failed Status becomes a Python exception only after the lock is back.
    Status done = without_gil([&] { return run(*engine, name, path, key); });
    if (!done.ok()) return raise_status(done);
    Py_RETURN_NONE;
  });
}

}  // namespace

// The auto parameters take whatever optional path and key types snapshot_method passes straight on
// to Engine::save.
PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return snapshot_method(self, args, nargs, kwnames, kSaveArgs, "collection",
                         /*collection_must_exist=*/true,
                         [](Engine& engine, const std::string& collection, const auto& path,
                            const auto& key) { return engine.save(collection, path, key); });
}

// Load goes through engine_of, so the name need not be an existing collection when the call is
// made.
PyObject* load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return snapshot_method(self, args, nargs, kwnames, kLoadArgs, "name",
                         /*collection_must_exist=*/false,
                         [](Engine& engine, const std::string& name, const auto& path,
                            const auto& key) { return engine.load(name, path, key); });
}

PyObject* compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    // Parsing still runs with no slots, so the usual argument checks apply even though nothing is
    // read.
    if (!kCompactArgs.parse(args, nargs, kwnames, nullptr)) return nullptr;
    std::shared_ptr<Engine> engine = engine_of(self);
    if (engine == nullptr) return nullptr;
    // Compaction runs with the lock released and returns None on success.
    Status compacted = without_gil([&] { return engine->compact(); });
    if (!compacted.ok()) return raise_status(compacted);
    Py_RETURN_NONE;
  });
}

// Rebuild uses engine_of, not engine_with_collection, so the name is not checked here and an
// unknown collection comes back as the engine's failed Status.
PyObject* rebuild(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[1];
    if (!kRebuildArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string collection;
    if (!extract_str(argv[0], "collection", &collection)) return nullptr;
    std::shared_ptr<Engine> engine = engine_of(self);
    if (engine == nullptr) return nullptr;
    Result<uint64_t> count = without_gil([&] { return engine->rebuild(collection); });
    if (!count.ok()) return raise_status(count.status());
    // The uint64_t count from the engine is returned unchanged as a Python int.
    return PyLong_FromUnsignedLongLong(*count);
  });
}

}  // namespace tessarine::extension
