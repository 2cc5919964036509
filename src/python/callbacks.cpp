#include "python/callbacks.h"

#include <utility>

#include "core/frame/collector.h"
#include "core/log/log.h"
#include "core/util/text.h"
#include "python/args.h"

namespace runbelt::py {
namespace {

// One strong reference or none. Every access happens with the interpreter
// lock held, which is what guards the pointer; the call itself runs on a new
// reference taken first, so a callback may replace its own slot, or let
// another thread do so, while it runs.
class CallbackSlot {
 public:
  void set(PyObject* func) {
    Py_INCREF(func);
    PyObject* old = std::exchange(obj_, func);
    Py_XDECREF(old);  // may run arbitrary code, so after the slot is consistent
  }

  PyRef get() const { return PyRef::borrow(obj_); }

 private:
  PyObject* obj_ = nullptr;
};

CallbackSlot g_msg_resp;
CallbackSlot g_abnormal_event;
CallbackSlot g_gait_data;

PyObject* set_slot(CallbackSlot& slot, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* func = nullptr;
    if (!parse_args(fname, {"func"}, args, nargs, kwnames, &func)) return nullptr;
    slot.set(func);
    Py_RETURN_NONE;
  });
}

template <std::size_t N>
PyRef int_tuple(const std::array<std::uint32_t, N>& values) {
  PyRef tuple = PyRef::steal(PyTuple_New(N));
  if (!tuple) throw PythonErrorSet();
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* v = PyLong_FromUnsignedLong(values[i]);
    if (!v) throw PythonErrorSet();
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), v);
  }
  return tuple;
}

// "ValueError: x" for the pending exception, which is cleared.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string out;
  auto append_str = [&](PyObject* obj) {
    PyRef s = PyRef::steal(obj);
    Py_ssize_t n = 0;
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (utf8) out.append(utf8, static_cast<std::size_t>(n));
    PyErr_Clear();
  };
  if (t) append_str(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
  out.append(": ");
  if (v) append_str(PyObject_Str(v.get()));
  return out;
}

template <std::size_t N>
void call_logging_failure(CallbackSlot& slot, const std::array<std::uint32_t, N>& values) {
  PyRef func = slot.get();
  if (!func) return;
  PyRef args = int_tuple(values);
  PyRef result = PyRef::steal(PyObject_CallObject(func.get(), args.get()));
  if (!result) {
    const std::string failure = take_exception_text();
    constexpr char kTarget[] = "runbelt_sdk::python::callback";
    collect::Collector* collector = collect::current();
    const bool logged = log::enabled(log::Level::Error, kTarget);
    if (logged || collector) {
      const std::string text = text::format("Error calling callback: {}", failure);
      if (logged) log::write(log::Level::Error, kTarget, text, __FILE__, __LINE__);
      if (collector) collector->problem(collect::Problem::Callback, text, std::nullopt);
    }
  }
}

}  // namespace

PyObject* set_gait_data_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return set_slot(g_gait_data, "set_gait_data_callback", args, nargs, kwnames);
}

PyObject* set_abnormal_event_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return set_slot(g_abnormal_event, "set_abnormal_event_callback", args, nargs, kwnames);
}

PyObject* set_msg_resp_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return set_slot(g_msg_resp, "set_msg_resp_callback", args, nargs, kwnames);
}

void PythonCallbacks::message(std::string_view json) {
  PyRef func = g_msg_resp.get();
  if (!func) return;
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "replace"));
  if (!text) throw PythonErrorSet();
  // The first argument is always the empty string: made once, kept for the
  // process's life.
  static PyObject* empty = nullptr;
  if (!empty && !(empty = PyUnicode_FromStringAndSize("", 0))) throw PythonErrorSet();
  // Called once per frame: passing the arguments directly lets CPython use
  // its vectorcall path, with no argument tuple made and freed per message.
  PyRef result = PyRef::steal(
      PyObject_CallFunctionObjArgs(func.get(), empty, text.get(), nullptr));
  // This callback's failures are dropped without a record.
  if (!result) PyErr_Clear();
}

void PythonCallbacks::abnormal_event(const std::array<std::uint32_t, 4>& args) {
  call_logging_failure(g_abnormal_event, args);
}

void PythonCallbacks::gait_data(const std::array<std::uint32_t, 7>& args) {
  call_logging_failure(g_gait_data, args);
}

dispatch::PayloadHandler& python_payload_handler() {
  static PythonCallbacks callbacks;
  static dispatch::PayloadHandler handler(callbacks);
  return handler;
}

}  // namespace runbelt::py
