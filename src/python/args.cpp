/*
 * Helpers for CPython extension functions. They match positional and keyword arguments to named
 * parameter slots and raise TypeErrors worded as "argument 'x': ...". They also turn an argument
 * into a span of bytes, either by copying a bytearray or by reading a sequence of integers from 0
 * to 255. Every error path leaves a Python exception set and returns false, so callers only need
 * to return NULL.
 */
#include "python/args.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace runbelt::py {
namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Joins the names English-style: {a, b} gives "'a' and 'b'", and {a, b, c} gives "'a', 'b',
    // and 'c'".
    if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::string type_name(PyObject* obj) {
  // If PyType_GetName fails, the error is cleared and the fallback is "object", so a conversion
  // message never raises a second exception.
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  // The UTF-8 buffer belongs to `name`, so it is copied into the returned string while `name` is
  // still alive.
  return s;
}

}  // namespace

void prefix_pending_error(const char* param) {
  if (interrupt_raised()) return;  // the caller is asked to stop, not told of a bad item
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The pending exception's type, value and traceback are all released. Only the value's text
  // survives, inside a TypeError for `param`; if str() fails, the generic "invalid item" text is
  // used.
  PyErr_Fetch(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  PyRef text = v ? PyRef::steal(PyObject_Str(v.get())) : PyRef();
  const char* msg = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!msg) PyErr_Clear();
  set_argument_type_error(param, msg ? msg : "invalid item");
}

namespace {

bool store_item(PyObject* item, const char* param, std::uint8_t* out) {
  const long v = PyLong_AsLong(item);
  // A result of -1 is an error only if an exception is pending. A real -1 falls through to the
  // range check.
  if (v == -1 && PyErr_Occurred()) {
    // Overflow gets a fixed OverflowError message, so a huge integer and 256 report the same text.
    // Any other failure, such as a non-integer item, becomes a TypeError for `param`.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    } else {
      prefix_pending_error(param);
    }
    return false;
  }
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<std::uint8_t>(v);
  return true;
}

}  // namespace

void set_argument_type_error(const char* param, const char* message) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", param, message);
}

// `args` holds `nargs` positional values followed by one value per entry of `kwnames`, and `out`
// needs one slot per name. Every parameter is required and slots receive borrowed references.
// Example: names {a, b, c} with one positional value and kwnames ("c",) fill a and c, then fail
// with "missing 1 required positional argument: 'b'".
bool parse_args_general(const char* fname, std::initializer_list<const char*> names,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** out) {
  const auto n = static_cast<Py_ssize_t>(names.size());
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", fname,
                 n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;

  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    const char* kname = key ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
    // A null key or a non-text key leaves the Python error from PyTuple_GetItem or
    // PyUnicode_AsUTF8AndSize pending.
    if (!kname) return false;
    Py_ssize_t slot = -1;
    Py_ssize_t i = 0;
    for (const char* name : names) {
      if (std::strcmp(name, kname) == 0) slot = i;
      ++i;
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, kname);
      return false;
    }
    // A slot already filled, positionally or by an earlier keyword, is reported as multiple
    // values.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, kname);
      return false;
    }
    out[slot] = args[nargs + k];
  }

  std::vector<const char*> missing;
  Py_ssize_t i = 0;
  for (const char* name : names) {
    if (!out[i++]) missing.push_back(name);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

// Rebuilds a tuple-and-dict call in the flat layout: positional items first, then the dict's
// values in PyDict_Next order. The key tuple uses the same order, so key k pairs with value nargs
// + k.
bool parse_tuple_args(const char* fname, std::initializer_list<const char*> names, PyObject* args,
                      PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  std::vector<PyObject*> flat;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  PyRef kwnames;
  if (kwargs && PyDict_Size(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next yields borrowed keys and PyTuple_SetItem steals one reference, so the key
      // needs its own reference.
      Py_INCREF(key);
      PyTuple_SetItem(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  return parse_args(fname, names, flat.data(), nargs, kwnames.get(), out);
}

void set_conversion_error(const char* param, PyObject* obj, const char* target) {
  const std::string msg = "'" + type_name(obj) + "' object cannot be converted to '" + target + "'";
  set_argument_type_error(param, msg.c_str());
}

// str is rejected before the sequence path, although it is itself a sequence.
bool ByteArg::extract_other(PyObject* obj, const char* param) {
  if (PyUnicode_Check(obj)) {
    set_argument_type_error(param, "Can't extract `str` to `Vec`");
    return false;
  }
  if (PyBytes_Check(obj)) return read_bytes(obj);  // a subclass of bytes
  if (PyByteArray_Check(obj)) {
    // A bytearray can change under a callback; work on a copy.
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) return false;
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    copy_.assign(data, data + static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    span_ = copy_;
    return true;
  }
  if (!PySequence_Check(obj)) {
    set_conversion_error(param, obj, "Sequence");
    return false;
  }
  const Py_ssize_t len = PySequence_Size(obj);
  if (len < 0) {
    prefix_pending_error(param);
    return false;
  }
  // A sequence's length is only its claim: grow as items really arrive.
  copy_.clear();
  copy_.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(len, 65536)));
  const bool is_list = PyList_Check(obj), is_tuple = PyTuple_Check(obj);
  for (Py_ssize_t i = 0; i < len; ++i) {
    // A strong reference: an item's __index__ may mutate the sequence.
    PyRef item = (is_list || is_tuple)
                     ? PyRef::borrow(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i))
                     : PyRef::steal(PySequence_GetItem(obj, i));
    // If an item's __index__ shrank the list, the later index fails here with an IndexError, which
    // is reported as a TypeError for `param`.
    if (!item) {
      prefix_pending_error(param);
      return false;
    }
    std::uint8_t byte = 0;
    // On a failed item, span_ is left untouched and copy_ holds only the bytes read so far.
    if (!store_item(item.get(), param, &byte)) return false;
    copy_.push_back(byte);
  }
  // span_ views copy_, so copy_ must not be modified while the span is in use.
  span_ = copy_;
  return true;
}

PyObject* to_bytes(std::span<const std::uint8_t> bytes) {
  // Returns a new bytes object, or null with a Python exception set.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace runbelt::py
