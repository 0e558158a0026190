// create_collection, delete_collection, list_collections and the repr.
#include <string>

#include "core/hnsw/config.h"
#include "extension/args.h"
#include "extension/convert.h"
#include "extension/errors.h"
#include "extension/tessarine_type.h"

namespace tessarine::extension {
namespace {

// Only name and dimension are required. The other five may be given by position or keyword, or
// left nullptr, which the extract_optional_* calls read as nullopt.
const ArgParser kCreateArgs("Tessarine.create_collection()",
                            {"name", "dimension", "m", "ef_construction", "ef_search",
                             "distance_metric", "store_raw_vectors"},
                            2);
const ArgParser kNameArgs("Tessarine.delete_collection()", {"name"}, 1);
// With no names, any argument is rejected and parse never writes to out, which is why nullptr is
// passed at the call.
const ArgParser kNoArgs("Tessarine.list_collections()", {}, 0);

// Nothing keeps the default metric.
bool parse_metric(const std::optional<std::string>& name, DistanceMetric* out) {
  // nullopt leaves *out untouched, so the HnswConfig default metric stands.
  if (!name) return true;
  const std::optional<DistanceMetric> metric = metric_from_name(*name);
  if (!metric) {
    raise_message(PyExc_ValueError, unknown_metric_message(*name));
    return false;
  }
  *out = *metric;
  return true;
}

}  // namespace

PyObject* create_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // The body returns a new reference or nullptr with a Python exception pending.
  return guarded(module_of(self), [&]() -> PyObject* {
    // One slot per name in kCreateArgs; parse fills all seven.
    PyObject* argv[7];
    if (!kCreateArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string name;
    uint64_t dimension = 0;
    std::optional<uint64_t> m, ef_construction, ef_search;
    std::optional<std::string> metric_name;
    std::optional<bool> store_raw_vectors;
    // Short-circuit order stops at the first failed conversion and keeps its argument-prefixed
    // exception.
    if (!extract_str(argv[0], "name", &name) || !extract_u64(argv[1], "dimension", &dimension) ||
        !extract_optional_u64(argv[2], "m", &m) ||
        !extract_optional_u64(argv[3], "ef_construction", &ef_construction) ||
        !extract_optional_u64(argv[4], "ef_search", &ef_search) ||
        !extract_optional_str(argv[5], "distance_metric", &metric_name) ||
        !extract_optional_bool(argv[6], "store_raw_vectors", &store_raw_vectors)) {
      return nullptr;
    }
    HnswConfig config;  // the defaults, for what is not given
    // m goes through set_m rather than a plain field assignment.
    if (m) config.set_m(*m);
    if (ef_construction) config.ef_construction = *ef_construction;
    if (ef_search) config.ef_search = *ef_search;
    if (store_raw_vectors) config.store_raw_vectors = *store_raw_vectors;
    // An unknown metric raises ValueError before the engine is looked up.
    if (!parse_metric(metric_name, &config.distance_metric)) return nullptr;

    std::shared_ptr<Engine> engine = engine_of(self);
    // A null engine ends the call with nullptr; the repr treats this state as closed.
    if (engine == nullptr) return nullptr;
    Status created =
        without_gil([&] { return engine->create_collection(name, dimension, config); });
    if (!created.ok()) return raise_status(created);
    Py_RETURN_NONE;
  });
}

PyObject* delete_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    PyObject* argv[1];
    if (!kNameArgs.parse(args, nargs, kwnames, argv)) return nullptr;
    std::string name;
    if (!extract_str(argv[0], "name", &name)) return nullptr;
    std::shared_ptr<Engine> engine = engine_of(self);
    if (engine == nullptr) return nullptr;
    // The core's bool is handed back as True or False.
    Result<bool> deleted = without_gil([&] { return engine->delete_collection(name); });
    if (!deleted.ok()) return raise_status(deleted.status());
    return PyBool_FromLong(*deleted);
  });
}

PyObject* list_collections(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded(module_of(self), [&]() -> PyObject* {
    if (!kNoArgs.parse(args, nargs, kwnames, nullptr)) return nullptr;
    std::shared_ptr<Engine> engine = engine_of(self);
    if (engine == nullptr) return nullptr;
    // Unlike create and delete, this core call runs with the GIL held.
    const std::vector<std::string> names = engine->list_collections();
    // PyList_New leaves null slots. PyList_SET_ITEM steals each item, so Py_DECREF(list) on
    // failure frees the items already set.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* item = new_str(names[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}

PyObject* tessarine_repr(PyObject* self) {
  return guarded(module_of(self), [&]() -> PyObject* {
    // Reads the engine slot directly instead of through engine_of, so a closed object still gets a
    // repr instead of an error.
    const std::shared_ptr<Engine>& engine = *reinterpret_cast<TessarineObject*>(self)->engine;
    if (engine == nullptr) return PyUnicode_FromString("Tessarine(closed)");
    // For example, "Tessarine(collections=3)".
    return PyUnicode_FromFormat("Tessarine(collections=%zu)", engine->collection_count());
  });
}

}  // namespace tessarine::extension
