/*
 * Parses the bm25_stats dict into a shared CorpusStats and writes QueryTermStats back in the same
 * shape. Parsing first matches every top-level key against three known names, rejecting unknown
 * and missing ones. It then converts the two counts and the terms dict, whose entries become
 * document_frequency. Bad content raises ValueError prefixed "bm25_stats: "; a top object that is
 * not a dict raises TypeError.
 */
#include "extension/corpus_stats_convert.h"

#include <string>

#include "extension/convert.h"
#include "extension/errors.h"
#include "extension/py_ref.h"

namespace tessarine::extension {
namespace {

// The order fixes the slots of values[]: 0 documents, 1 total_length, 2 terms.
constexpr const char* kKeys[] = {"documents", "total_length", "terms"};

PyObject* malformed(const std::string& message) {
  return raise_message(PyExc_ValueError, "bm25_stats: " + message);
}

// An int from 0 to 2^64 - 1 (a bool is not a count).
bool extract_count(PyObject* object, const std::string& what, uint64_t* out) {
  // bool is excluded although it subclasses int; other int subclasses are accepted.
  if (!PyLong_Check(object) || PyBool_Check(object)) {
    malformed(what + " must be an int, not " + Py_TYPE(object)->tp_name);
    return false;
  }
  PyRef zero(PyLong_FromLong(0));
  if (zero == nullptr) return false;
  // -1 means the comparison raised; that error is kept as is. A negative value gets its own
  // message before PyLong_AsUnsignedLongLong would raise OverflowError.
  const int negative = PyObject_RichCompareBool(object, zero.get(), Py_LT);
  if (negative != 0) {
    if (negative > 0) malformed(what + " must not be negative");
    return false;
  }
  *out = PyLong_AsUnsignedLongLong(object);
  if (*out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The OverflowError is replaced by the module's own ValueError.
    PyErr_Clear();
    malformed(what + " is beyond 2^64 - 1");
    return false;
  }
  return true;
}

}  // namespace

bool parse_optional_bm25_stats(PyObject* object, std::shared_ptr<const CorpusStats>* out) {
  // Reset first, so *out is empty for None and after every failure.
  out->reset();
  if (object == nullptr || object == Py_None) return true;
  if (!PyDict_Check(object)) {
    raise_cannot_convert(object, "PyDict");
    prefix_pending_error("bm25_stats");
    return false;
  }
  // A snapshot of the items, so that a hostile key cannot change the walk.
  PyRef items(PyDict_Items(object));
  if (items == nullptr) return false;
  PyObject* values[3] = {nullptr, nullptr, nullptr};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    std::size_t slot = 0;
    // A non-str key matches no slot, so {1: 0} reports "unexpected key 1".
    while (slot < 3 &&
           !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kKeys[slot]) == 0)) {
      ++slot;
    }
    if (slot == 3) {
      PyRef text(PyObject_Repr(key));
      if (text == nullptr) return false;
      const char* shown = PyUnicode_AsUTF8(text.get());
      if (shown == nullptr) return false;
      malformed(std::string("unexpected key ") + shown);
      return false;
    }
    // Borrowed from the items snapshot, which items keeps alive until the function returns.
    values[slot] = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
  }
  for (std::size_t slot = 0; slot < 3; ++slot) {
    // For example, {"documents": 1, "terms": {}} gives "bm25_stats: missing key 'total_length'".
    if (values[slot] == nullptr) {
      malformed(std::string("missing key '") + kKeys[slot] + "'");
      return false;
    }
  }
  auto stats = std::make_shared<CorpusStats>();
  if (!extract_count(values[0], "documents", &stats->documents) ||
      !extract_count(values[1], "total_length", &stats->total_length)) {
    return false;
  }
  if (!PyDict_Check(values[2])) {
    malformed(std::string("terms must be a dict, not ") + Py_TYPE(values[2])->tp_name);
    return false;
  }
  PyRef terms(PyDict_Items(values[2]));
  if (terms == nullptr) return false;
  stats->document_frequency.reserve(static_cast<std::size_t>(PyList_GET_SIZE(terms.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.get()); ++i) {
    PyObject* term = PyTuple_GET_ITEM(PyList_GET_ITEM(terms.get(), i), 0);
    PyObject* df = PyTuple_GET_ITEM(PyList_GET_ITEM(terms.get(), i), 1);
    if (!PyUnicode_Check(term)) {
      malformed(std::string("terms must have str keys, not ") + Py_TYPE(term)->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(term, &size);
    if (utf8 == nullptr) {
      // The encoding error is replaced by a bm25_stats ValueError.
      PyErr_Clear();
      malformed("a term is not valid UTF-8");
      return false;
    }
    std::string key(utf8, static_cast<std::size_t>(size));
    uint64_t count = 0;
    // The term names the failing count, e.g. "the document frequency of 'cat' must not be
    // negative".
    if (!extract_count(df, "the document frequency of '" + key + "'", &count)) return false;
    stats->document_frequency[std::move(key)] = count;
  }
  *out = std::move(stats);
  return true;
}

PyObject* new_term_stats_dict(const QueryTermStats& stats) {
  PyRef terms(PyDict_New());
  if (terms == nullptr) return nullptr;
  for (const auto& [term, df] : stats.terms) {
    PyRef key(new_str(term));
    PyRef value(PyLong_FromUnsignedLongLong(df));
    if (key == nullptr || value == nullptr ||
        PyDict_SetItem(terms.get(), key.get(), value.get()) != 0) {
      // The PyRefs release terms, key and value on this early return.
      return nullptr;
    }
  }
  // "K" takes unsigned long long. "O" adds its own reference to terms, so the result dict keeps it
  // after PyRef releases its reference.
  return Py_BuildValue("{sKsKsO}", "documents", static_cast<unsigned long long>(stats.documents),
                       "total_length", static_cast<unsigned long long>(stats.total_length), "terms",
                       terms.get());
}

}  // namespace tessarine::extension
