/*
 * Defines a Python heap type, built from a spec, whose instances each hold one MsgType value.
 * create_msg_type_class makes the type, attaches one prebuilt instance per entry of kAllMsgTypes
 * as a class attribute named by msg_type_name, and only then stores the type in g_type, which
 * msg_type_of relies on to recognise instances. Construction from Python goes through
 * msg_type_new, which accepts any object with __index__ and rejects values that
 * msg_type_from_value does not know. Instances compare by numeric value with each other and with
 * ints from 0 to 255, cannot be hashed, and convert with int().
 */
#include "python/msg_type_class.h"

#include <string>

#include "python/args.h"

namespace runbelt::py {
namespace {

struct MsgTypeObject {
  PyObject_HEAD
  MsgType value;
};

// Owned by the module for the life of the process.
PyTypeObject* g_type = nullptr;

// The allocator is looked up through PyType_GetSlot because the type comes from a spec; the value
// is written only when allocation succeeded, otherwise null returns with the allocator's error
// pending.
PyObject* make_instance(PyTypeObject* type, MsgType value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj) reinterpret_cast<MsgTypeObject*>(obj)->value = value;
  return obj;
}

MsgType value_of(PyObject* self) { return reinterpret_cast<MsgTypeObject*>(self)->value; }

PyObject* msg_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* value = nullptr;
    if (!parse_tuple_args("MsgType", {"value"}, args, kwargs, &value)) return nullptr;

    // PyNumber_Index takes ints and objects with __index__ but not floats or strings; on failure
    // the pending error goes through prefix_pending_error with the argument name.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
      prefix_pending_error("value");
      return nullptr;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a legal value, so only PyErr_Occurred marks a real failure.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // A value beyond long long sets overflow without raising, so it is not looked up; 2**70 ends
    // in the same ValueError as an unknown small value.
    const auto row = overflow ? std::nullopt : msg_type_from_value(v);
    if (!row) {
      PyErr_SetString(PyExc_ValueError, "Invalid value for enum MsgType");
      return nullptr;
    }
    return make_instance(type, *row);
  });
}

PyObject* msg_type_repr(PyObject* self) {
  const auto text = msg_type_repr(value_of(self));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* msg_type_int(PyObject* self) {
  return PyLong_FromLong(static_cast<long>(value_of(self)));
}

PyObject* msg_type_int_value(PyObject* self, void*) { return msg_type_int(self); }

PyObject* msg_type_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering returns NotImplemented, so Python raises TypeError for < or >.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long rhs;
  if (auto t = msg_type_of(other)) {
    rhs = static_cast<long>(*t);
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // No value here lies outside 0..255; returning NotImplemented lets Python fall back, so
    // MsgType == 300 ends as False.
    if (overflow || v < 0 || v > 255) Py_RETURN_NOTIMPLEMENTED;
    rhs = static_cast<long>(v);
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = static_cast<long>(value_of(self)) == rhs;
  // Gives equal for == and its negation for !=.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// The type is read before freeing, since self is gone afterwards; a heap type's instances hold a
// reference to it, dropped last.
void msg_type_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyGetSetDef g_getset[] = {
    {"int_value", msg_type_int_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hashing raises TypeError, so instances that equal ints cannot sit in sets or dict keys beside
// them with a mismatched hash.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("MsgType(value)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(msg_type_new)},
    {Py_tp_repr, reinterpret_cast<void*>(msg_type_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(msg_type_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(msg_type_int)},
    {Py_tp_getset, g_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(msg_type_dealloc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"runbelt_sdk.MsgType", sizeof(MsgTypeObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* create_msg_type_class() {
  PyRef type = PyRef::steal(PyType_FromSpec(&g_spec));
  if (!type) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  // Each attribute is its own instance, so MsgType(v) == MsgType.NAME holds by value, not
  // identity.
  for (MsgType row : kAllMsgTypes) {
    PyRef inst = PyRef::steal(make_instance(t, row));
    // An early return drops the half-built type through the PyRef and leaves g_type null.
    if (!inst) return nullptr;
    const std::string name(msg_type_name(row));
    if (PyObject_SetAttrString(type.get(), name.c_str(), inst.get()) < 0) return nullptr;
  }
  // Set only after every attribute was added; the extra reference keeps the type alive for
  // msg_type_of even if the module lets go of it.
  g_type = t;
  Py_INCREF(type.get());  // the process keeps one reference for msg_type_of
  return type.release();
}

std::optional<MsgType> msg_type_of(PyObject* obj) {
  if (!g_type || !PyObject_TypeCheck(obj, g_type)) return std::nullopt;
  return value_of(obj);
}

}  // namespace runbelt::py
