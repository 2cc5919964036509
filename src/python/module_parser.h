// did_receive_data and the module-level parser behind it.
#pragma once

#include "python/py_ref.h"

namespace runbelt::py {

PyObject* did_receive_data(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

}  // namespace runbelt::py
