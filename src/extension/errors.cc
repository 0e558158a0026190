/*
 * Turns core Status values and pending Python errors into raised exceptions. raise_status picks
 * the exception type from the status code. prefix_pending_error rewrites an exception that is
 * already set, adding the argument name. Every raising helper returns nullptr, so callers can
 * write `return raise_status(...)` directly.
 */
#include "extension/errors.h"

namespace tessarine::extension {

PyObject* raise_message(PyObject* type, const std::string& message) {
  // The "replace" handler turns invalid UTF-8 bytes into U+FFFD rather than failing, so the core's
  // message always reaches the exception. Only a failed allocation leaves the decode error as the
  // raised exception instead.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* raise_key_error(const std::string& message) {
  // PyErr_SetObject would unpack a tuple; a plain str is passed as the one argument.
  return raise_message(PyExc_KeyError, message);
}

PyObject* raise_status(const Status& status, const std::string& prefix) {
  const std::string message = prefix + status.message();
  // Example: kNotFound with "collection 'x' not found" raises KeyError. kIo, kInvalidData, kOther
  // and kOk all fall through to RuntimeError.
  switch (status.code()) {
    case ErrorCode::kInvalidArgument:
    case ErrorCode::kAlreadyExists:
      return raise_message(PyExc_ValueError, message);
    case ErrorCode::kNotFound:
      return raise_key_error(message);
    case ErrorCode::kOk:
    case ErrorCode::kInvalidData:
    case ErrorCode::kIo:
    case ErrorCode::kOther:
      break;
  }
  return raise_message(PyExc_RuntimeError, message);
}

void prefix_pending_error(const char* argument_name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns the value into an exception instance, so that str() below gives its message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    // Without a readable message, the fallback keeps the pending type, or uses TypeError when
    // nothing was pending, and states only the argument name.
    PyErr_Format(type != nullptr ? type : PyExc_TypeError, "argument '%s': invalid value",
                 argument_name);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  // Some exception types cannot be built from one message (UnicodeEncodeError
  // takes five arguments): those are raised again as they were, unprefixed.
  PyObject* prefixed = PyUnicode_FromFormat("argument '%s': %U", argument_name, text);
  Py_DECREF(text);
  // Example: TypeError("expected str") becomes TypeError("argument 'id': expected str"). This
  // works for types that take a single message argument.
  PyObject* replacement = prefixed != nullptr ? PyObject_CallOneArg(type, prefixed) : nullptr;
  Py_XDECREF(prefixed);
  if (replacement != nullptr) {
    PyErr_SetObject(type, replacement);
    Py_DECREF(replacement);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyErr_Clear();
  // Both the prefixed text and the new instance failed, so the original exception is put back
  // unchanged.
  PyErr_Restore(type, value, traceback);
}

}  // namespace tessarine::extension
