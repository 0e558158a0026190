/*
 * Maps vectorcall-style arguments onto a fixed, ordered list of parameter names, giving one
 * borrowed slot per name. The arguments are a positional array followed by keyword values whose
 * names sit in a tuple. parse copies the positionals, sends each keyword through place_keyword and
 * then lets check_missing test the required prefix. parse_tuple flattens a tuple/dict call into
 * the same layout and hands it to parse.
 */
#include "extension/args.h"

namespace tessarine::extension {

// Delegates with positional = names.size(), so every parameter is positional-or-keyword.
ArgParser::ArgParser(const char* display_name, std::initializer_list<const char*> names,
                     std::size_t required)
    : ArgParser(display_name, names, required, names.size()) {}

ArgParser::ArgParser(const char* display_name, std::initializer_list<const char*> names,
                     std::size_t required, std::size_t positional)
    : display_name_(display_name), names_(names), required_(required), positional_(positional) {}

namespace {

std::string plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// Searches names_ linearly. A keyword whose slot was already filled, by a positional (i <
// npositional) or an earlier keyword, is a duplicate. For example, with names {"name",
// "dimension"}, one positional and keyword name=, the error is "got multiple values for argument
// 'name'". Keyword-only slots, those at index positional_ or later, can be filled only here.
bool ArgParser::place_keyword(PyObject* key, PyObject* value, std::size_t npositional,
                              PyObject** out) const {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", display_name_.c_str());
    return false;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, names_[i]) != 0) continue;
    if (i < npositional || out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   display_name_.c_str(), names_[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", display_name_.c_str(),
               key);
  return false;
}

// Only the first required_ slots are checked; later slots may legitimately stay nullptr.
bool ArgParser::check_missing(PyObject** out) const {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required_; ++i) {
    if (out[i] == nullptr) missing.push_back(names_[i]);
  }
  if (missing.empty()) return true;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Builds CPython's list style: "'a'", then "'a' and 'b'", then "'a', 'b', and 'c'".
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "'" + std::string.
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  // Gives, for example, "Tessarine.create_collection() missing 1 required positional argument:
  // 'dimension'".
  const std::string message = display_name_ + " missing " + std::to_string(missing.size()) +
                              " required positional " +
                              plural(missing.size(), "argument", "arguments") + ": " + list;
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool ArgParser::parse(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                      PyObject** out) const {
  // PyVectorcall_NARGS masks off the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit carried in nargsf.
  const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  // Clearing first makes nullptr mean absent, which the duplicate test in place_keyword and
  // check_missing rely on. out needs at least names_.size() entries.
  for (std::size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
  // Checked before anything is copied, so out never receives more than positional_ positionals.
  // With required 2 and positional 7, eight arguments give "takes from 2 to 7 positional arguments
  // but 8 were given".
  if (nargs > positional_) {
    std::string takes = required_ == positional_ ? std::to_string(positional_)
                                                 : "from " + std::to_string(required_) + " to " +
                                                       std::to_string(positional_);
    const std::string message = display_name_ + " takes " + takes + " positional " +
                                plural(positional_, "argument", "arguments") + " but " +
                                std::to_string(nargs) + " " + plural(nargs, "was", "were") +
                                " given";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // Keyword values follow the positionals in args, so the value of the j-th name in kwnames is
      // args[nargs + j].
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + j], nargs, out)) return false;
    }
  }
  return check_missing(out);
}

bool ArgParser::parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  PyObject* kwnames = nullptr;
  // args may be null, which counts as no positionals.
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
    if (kwnames == nullptr) return false;
    Py_ssize_t pos = 0, j = 0;
    PyObject *key, *value;
    // Values are appended in the dict's iteration order, matching the order of the keys put into
    // kwnames, as the vectorcall layout needs.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so each key gets a new one; Py_XDECREF on the tuple
      // drops them all.
      PyTuple_SET_ITEM(kwnames, j++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  // The values left in out are borrowed from args and kwargs, not from flat, so they outlive this
  // vector.
  const bool ok = parse(flat.data(), nargs, kwnames, out);
  Py_XDECREF(kwnames);
  return ok;
}

}  // namespace tessarine::extension
