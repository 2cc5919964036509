// The MessageParser Python class: a parser of the application's own, bound to
// one device id and one device family.
#pragma once

#include "python/py_ref.h"

namespace runbelt::py {

// Builds the class; null with an exception set.
PyObject* create_message_parser_class();

}  // namespace runbelt::py
