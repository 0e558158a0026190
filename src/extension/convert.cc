/*
 * Converts between Python objects and core values: strings, 64-bit integers, multipliers, floats,
 * embeddings, metadata maps and hex keys. Failure is a false (or null) return with a Python
 * exception pending, usually prefixed with the argument name through prefix_pending_error.
 * Embeddings try a contiguous float buffer first and otherwise read a tuple copy of a sequence.
 * Metadata is walked over a snapshot of the dict's items, so Python code run during conversion
 * cannot disturb the walk.
 */
#include "extension/convert.h"

#include <cstring>

#include "extension/errors.h"
#include "extension/py_ref.h"

namespace tessarine::extension {

void raise_cannot_convert(PyObject* object, const char* expected) {
  // tp_name is the type's C name, e.g. "'list' object cannot be converted to 'PyString'".
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(object)->tp_name,
               expected);
}

namespace {

// TypeError "argument '{name}': '{type}' object cannot be converted to '{kind}'".
bool fail_convert(PyObject* object, const char* name, const char* expected) {
  raise_cannot_convert(object, expected);
  // A null name leaves the message unprefixed for callers that add their own context.
  if (name != nullptr) prefix_pending_error(name);
  return false;
}

bool utf8_of(PyObject* str, std::string* out) {
  Py_ssize_t size = 0;
  // The pointer refers to UTF-8 data held by the str itself, so it is copied into *out at once.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;  // e.g. lone surrogates
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

PyObject* new_str(const std::string& text) {
  // "replace" turns invalid bytes into U+FFFD, so a bad core string yields a str instead of
  // UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool extract_str(PyObject* object, const char* name, std::string* out) {
  // str subclasses also pass PyUnicode_Check.
  if (!PyUnicode_Check(object)) return fail_convert(object, name, "PyString");
  if (!utf8_of(object, out)) {
    // utf8_of has already set the exception; only the prefix is added.
    if (name != nullptr) prefix_pending_error(name);
    return false;
  }
  return true;
}

bool extract_optional_str(PyObject* object, const char* name, std::optional<std::string>* out) {
  // nullptr is how parse marks an argument that was not passed.
  if (object == nullptr || object == Py_None) {
    out->reset();
    return true;
  }
  std::string value;
  if (!extract_str(object, name, &value)) return false;
  *out = std::move(value);
  return true;
}

bool extract_u64(PyObject* object, const char* name, uint64_t* out) {
  // PyNumber_Index accepts int and __index__ objects and refuses float with TypeError. bool passes
  // as an int, so True reads as 1. name is handed to prefix_pending_error without a null check.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // -1 is also the valid result 2^64 - 1, so PyErr_Occurred separates it from an error such as the
  // OverflowError for a negative value.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  *out = value;
  return true;
}

bool extract_optional_u64(PyObject* object, const char* name, std::optional<uint64_t>* out) {
  if (object == nullptr || object == Py_None) {
    out->reset();
    return true;
  }
  uint64_t value = 0;
  if (!extract_u64(object, name, &value)) return false;
  *out = value;
  return true;
}

bool extract_optional_bool(PyObject* object, const char* name, std::optional<bool>* out) {
  if (object == nullptr || object == Py_None) {
    out->reset();
    return true;
  }
  // Only True and False pass; 0 and 1 are refused with TypeError.
  if (!PyBool_Check(object)) return fail_convert(object, name, "PyBool");
  *out = object == Py_True;
  return true;
}

bool extract_optional_factor(PyObject* object, const char* name, std::optional<uint64_t>* out) {
  if (object == nullptr || object == Py_None) {
    out->reset();
    return true;
  }
  // Refused explicitly because bool is an int subclass and would pass PyNumber_Index.
  if (PyBool_Check(object)) return fail_convert(object, name, "int");
  PyRef index(PyNumber_Index(object));
  if (index == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  int overflow = 0;
  // Out of range, the call returns -1 with overflow set to +1 (above LLONG_MAX) or -1 (below
  // LLONG_MIN) rather than raising.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && overflow == 0 && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  // Both zero and values below LLONG_MIN fail here, e.g. 0 gives "argument 'k': must be an integer
  // >= 1, not 0".
  if (overflow < 0 || (overflow == 0 && value < 1)) {
    PyRef text(PyObject_Repr(index.get()));
    if (text == nullptr) return false;
    PyErr_Format(PyExc_ValueError, "argument '%s': must be an integer >= 1, not %U", name,
                 text.get());
    return false;
  }
  *out = overflow > 0 ? UINT64_MAX : static_cast<uint64_t>(value);
  return true;
}

bool extract_f64(PyObject* object, const char* name, double* out) {
  // PyFloat_AsDouble falls back to __index__ when __float__ is absent, so ints are accepted.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    if (name != nullptr) prefix_pending_error(name);
    return false;
  }
  *out = value;
  return true;
}

namespace {

// The fast path: a one-dimensional, contiguous buffer of float32 or float64.
// Returns 1 when read, 0 when the object is not such a buffer (no error
// set), -1 on error.
int read_float_buffer(PyObject* object, std::vector<float>* out) {
  if (!PyObject_CheckBuffer(object)) return 0;
  Py_buffer view;
  // A buffer that cannot be given as C-contiguous is not an error here; it falls back to the
  // sequence path.
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();  // not contiguous: the generic sequence path reads it
    return 0;
  }
  // A null format means unsigned bytes under the buffer protocol, which then fails both float
  // tests.
  const char* format = view.format != nullptr ? view.format : "B";
  // Only native and little-endian prefixes are stripped; a '>' or '!' buffer fails the match and
  // is read as a sequence.
  if (format[0] == '<' || format[0] == '=' || format[0] == '@') ++format;
  const bool is_f32 = std::strcmp(format, "f") == 0 && view.itemsize == 4;
  const bool is_f64 = std::strcmp(format, "d") == 0 && view.itemsize == 8;
  if ((!is_f32 && !is_f64) || view.ndim > 1) {
    PyBuffer_Release(&view);
    return 0;
  }
  // len counts bytes, so 12 bytes of float32 give 3 elements.
  const std::size_t count = static_cast<std::size_t>(view.len / view.itemsize);
  out->resize(count);
  if (is_f32) {
    std::memcpy(out->data(), view.buf, count * sizeof(float));
  } else {
    const auto* source = static_cast<const double*>(view.buf);
    // float64 is narrowed element by element; float32 is copied as raw bytes above.
    for (std::size_t i = 0; i < count; ++i) (*out)[i] = static_cast<float>(source[i]);
  }
  PyBuffer_Release(&view);
  return 1;
}

}  // namespace

bool extract_embedding(PyObject* object, const char* name, std::vector<float>* out) {
  out->clear();
  // A str passes PySequence_Check, so it must be refused before the sequence path.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not a sequence of floats");
    prefix_pending_error(name);
    return false;
  }
  const int buffer = read_float_buffer(object, out);
  if (buffer < 0) {
    prefix_pending_error(name);
    return false;
  }
  // 0 means the object was not a suitable buffer; the sequence path below handles it.
  if (buffer > 0) return true;
  if (!PySequence_Check(object)) return fail_convert(object, name, "Sequence");

  // Read through a tuple copy: an item's __float__ may change the original
  // list, and the copy keeps every item alive and the length fixed.
  PyObject* items = PySequence_Tuple(object);
  if (items == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(items);
  out->reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Each item is read as a double and then narrowed to float, e.g. 0.1 is stored at single
    // precision.
    const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(items, i));
    if (value == -1.0 && PyErr_Occurred()) {
      Py_DECREF(items);
      prefix_pending_error(name);
      return false;
    }
    out->push_back(static_cast<float>(value));
  }
  Py_DECREF(items);
  return true;
}

bool py_dict_to_metadata(PyObject* dict, Metadata* out) {
  // Filled locally and moved into *out only at the end, so *out is untouched on any failure.
  Metadata metadata;
  // Iterate over a snapshot of the items so a dict changed by a hostile
  // __eq__/__hash__ or a str subclass cannot invalidate the walk.
  PyObject* items = PyDict_Items(dict);
  if (items == nullptr) return false;
  // PyDict_Items returns a new list of (key, value) 2-tuples.
  const Py_ssize_t size = PyList_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    std::string key_text;
    if (!PyUnicode_Check(key)) {
      raise_cannot_convert(key, "PyString");
      Py_DECREF(items);
      return false;
    }
    if (!utf8_of(key, &key_text)) {
      Py_DECREF(items);
      return false;
    }
    MetadataValue converted;
    // bool is tested before int because bool is an int subclass.
    if (PyBool_Check(value)) {
      converted = value == Py_True;
    } else if (PyLong_Check(value)) {
      // An int outside the signed 64-bit range raises OverflowError here.
      const long long number = PyLong_AsLongLong(value);
      if (number == -1 && PyErr_Occurred()) {
        Py_DECREF(items);
        return false;
      }
      converted = static_cast<int64_t>(number);
    } else if (PyFloat_Check(value)) {
      converted = PyFloat_AS_DOUBLE(value);
    } else if (PyUnicode_Check(value)) {
      std::string text;
      if (!utf8_of(value, &text)) {
        Py_DECREF(items);
        return false;
      }
      converted = std::move(text);
    } else {
      Py_DECREF(items);
      PyErr_SetString(PyExc_ValueError, "metadata values must be bool, int, float, or str");
      return false;
    }
    // insert_or_assign means a later entry with the same UTF-8 text overwrites an earlier one.
    metadata.insert_or_assign(std::move(key_text), std::move(converted));
  }
  Py_DECREF(items);
  *out = std::move(metadata);
  return true;
}

PyObject* metadata_to_py_dict(const Metadata& metadata) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, value] : metadata) {
    PyObject* py_value = nullptr;
    // Dispatches on the variant's index; any index other than bool, int or float is read as the
    // string alternative.
    switch (value.index()) {
      case kBool:
        py_value = PyBool_FromLong(std::get<bool>(value));
        break;
      case kInt:
        py_value = PyLong_FromLongLong(std::get<int64_t>(value));
        break;
      case kFloat:
        py_value = PyFloat_FromDouble(std::get<double>(value));
        break;
      default:
        py_value = new_str(std::get<std::string>(value));
        break;
    }
    // The key is built only if the value succeeded; Py_XDECREF below handles whichever of the two
    // is null.
    PyObject* py_key = py_value != nullptr ? new_str(key) : nullptr;
    // PyDict_SetItem does not steal, so both references are released after insertion.
    if (py_key == nullptr || PyDict_SetItem(dict, py_key, py_value) != 0) {
      Py_XDECREF(py_key);
      Py_XDECREF(py_value);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(py_key);
    Py_DECREF(py_value);
  }
  return dict;
}

bool parse_key(const std::optional<std::string>& hex, std::shared_ptr<const EncryptionKey>* out) {
  // No text leaves *out as it was.
  if (!hex) return true;
  auto parsed = EncryptionKey::from_hex(*hex);
  if (!parsed.ok()) {
    raise_message(PyExc_ValueError, parsed.status().message());
    return false;
  }
  *out = *parsed;
  return true;
}

}  // namespace tessarine::extension
