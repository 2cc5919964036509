// Module-level functions (vectorcall signatures).
#pragma once

#include "python/py_ref.h"

namespace runbelt::py {

// Ignores its second parameter. Returns a new str, or null with an exception set.
PyObject* get_sdk_version(PyObject* module, PyObject* unused);
PyObject* get_device_info(PyObject* module, PyObject* unused);
// Takes one byte-sequence argument, by position or keyword. Returns new bytes, or null with an
// exception set.
PyObject* encrypt(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decrypt(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* wrap_message(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);

}  // namespace runbelt::py
