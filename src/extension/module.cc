// The extension module: multi-phase initialisation that creates the three
// classes (in order: Tessarine, SearchResult, CollectionInfo), the function
// fuse, the metric names and __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "core/distance/distance.h"
#include "core/hnsw/config.h"
#include "extension/convert.h"
#include "extension/inspect_function.h"
#include "extension/module_state.h"
#include "extension/py_ref.h"
#include "extension/result_types.h"
#include "extension/shard_methods.h"
#include "extension/tessarine_type.h"

namespace tessarine::extension {
namespace {

// Appends a public name to __all__, creating it first when missing.
int export_name(PyObject* module, const char* name) {
  // A failed lookup means __all__ does not exist yet. The error is cleared and a fresh list is
  // created.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    // PyModule_AddObjectRef does not take over `all`, so this function still owns it and releases
    // it at the end.
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const int status = text != nullptr ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  return status;
}

int add_class(PyObject* module, PyTypeObject* type, const char* name) {
  // A null type means its creator failed with an exception already set.
  if (type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) != 0) return -1;
  return export_name(module, name);
}

// _DISTANCE_METRICS: the names create_collection accepts, the default first
// (private: not among the module's public names).
int add_metric_names(PyObject* module) {
  const DistanceMetric default_metric = HnswConfig{}.distance_metric;
  std::vector<std::string> names = {std::string(metric_name(default_metric))};
  for (DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    // The loop skips only the default, so a default among the three listed metrics yields three
    // names. Example: with a Euclidean default, the order is Euclidean, Cosine, DotProduct.
    if (metric != default_metric) names.emplace_back(metric_name(metric));
  }
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (tuple == nullptr) return -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* name = new_str(names[i]);
    // Slots not yet filled stay null, and dropping the tuple through PyRef handles that.
    if (name == nullptr) return -1;
    // PyTuple_SET_ITEM takes over `name`.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
  }
  return PyModule_AddObjectRef(module, "_DISTANCE_METRICS", tuple.get());
}

int module_exec(PyObject* module) {
  // The module keeps one process-wide set of threads and locks in mind; a
  // second interpreter would share them without the interpreter lock.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "tessarine does not support subinterpreters: import it in the main "
                    "interpreter only");
    return -1;
  }
  // panic_exception is created before anything else, because guarded reads it from this state to
  // report C++ failures.
  ModuleState* state = module_state(module);
  state->panic_exception = PyErr_NewExceptionWithDoc(
      "tessarine.PanicException",
      "A broken internal invariant or a failed system call the database cannot recover from.",
      PyExc_BaseException, nullptr);
  if (state->panic_exception == nullptr) return -1;

  // Each type is stored in the state before it is added. If add_class fails, module_clear still
  // finds the type there and releases it.
  state->tessarine_type = create_tessarine_type(module);
  if (add_class(module, state->tessarine_type, "Tessarine") != 0) return -1;
  state->search_result_type = create_search_result_type(module);
  if (add_class(module, state->search_result_type, "SearchResult") != 0) return -1;
  state->collection_info_type = create_collection_info_type(module);
  if (add_class(module, state->collection_info_type, "CollectionInfo") != 0) return -1;
  // fuse is added to __all__ by hand. The functions added after it stay out of __all__.
  if (add_fuse_function(module) != 0 || export_name(module, "fuse") != 0) return -1;
  if (add_result_functions(module) != 0) return -1;
  if (add_inspect_function(module) != 0) return -1;
  return add_metric_names(module);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = module_state(module);
  // The cyclic garbage collector sees the state's references through these visits.
  Py_VISIT(state->tessarine_type);
  Py_VISIT(state->search_result_type);
  Py_VISIT(state->collection_info_type);
  Py_VISIT(state->panic_exception);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* state = module_state(module);
  // Py_CLEAR sets each slot to null. Clearing a second time, as module_free does after a clear,
  // finds nothing to release.
  Py_CLEAR(state->tessarine_type);
  Py_CLEAR(state->search_result_type);
  Py_CLEAR(state->collection_info_type);
  Py_CLEAR(state->panic_exception);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// Interpreters that know the multiple-interpreters slot refuse a subinterpreter import through it.
// The runtime check in module_exec covers the rest.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The state struct is allocated per module object. No method table is given because every function
// is added in module_exec.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_tessarine", "In-process vector database with HNSW and BM25 indexing.",
    sizeof(ModuleState),   nullptr,      kSlots,
    module_traverse,       module_clear, module_free,
};

}  // namespace
}  // namespace tessarine::extension

// Multi-phase initialisation returns only the definition. Python then creates the module and runs
// module_exec.
PyMODINIT_FUNC PyInit__tessarine() { return PyModuleDef_Init(&tessarine::extension::kModule); }
