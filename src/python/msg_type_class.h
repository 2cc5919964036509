// The MsgType Python class.
#pragma once

#include <optional>

#include "core/protocol/msg_type.h"
#include "python/py_ref.h"

namespace runbelt::py {

// Builds the class with one attribute per row; null with an exception set.
PyObject* create_msg_type_class();

// The family held by a MsgType instance, or nothing for any other object.
std::optional<MsgType> msg_type_of(PyObject* obj);

}  // namespace runbelt::py
