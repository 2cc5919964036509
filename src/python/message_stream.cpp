#include "python/message_stream.h"

#include <string>

#include "core/channel/read_step.h"
#include "core/util/text.h"
#include "python/args.h"
#include "python/asyncio_bridge.h"
#include "python/borrow.h"

namespace runbelt::py {
namespace {

struct MessageStreamObject {
  PyObject_HEAD
  MessageHandle* handle;
  BorrowState* borrow;
};

PyTypeObject* g_stream_type = nullptr;

PyObject* stream_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for MessageStream");
  return nullptr;
}

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<MessageStreamObject*>(self);
  delete obj->handle;
  delete obj->borrow;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* stream_aiter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Runs on a worker: turns one read's outcome into the future's result.
void deliver(PendingFuture& future, channel::ReadResult<ParsedItem>& result) {
  if (std::holds_alternative<channel::Cancelled>(result)) return;
  // Render before taking the interpreter lock; it needs no Python.
  std::string text;
  std::string error;
  if (auto* item = std::get_if<channel::Item<ParsedItem>>(&result)) {
    text.reserve(128);
    auto json = append_envelope_json(text, (*item)->message);
    if (!json) error = "internal error: message cannot be rendered as JSON: " + json.error().message();
  } else if (auto* lag = std::get_if<channel::Lagged>(&result)) {
    error = text::format("Lagged({})", lag->missed);
  } else {
    error = "Stream ended unexpectedly";
  }

  Gil gil;
  if (!gil.ok()) return;
  PyRef value;
  const bool is_exception = !error.empty();
  if (is_exception) {
    value = PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", error.c_str()));
  } else {
    value = PyRef::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  if (!value) {
    PyErr_Clear();
    return;
  }
  // The future's references go with it, here, under the lock.
  complete_future(std::move(future), std::move(value), is_exception);
}

PyObject* stream_anext(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto* obj = reinterpret_cast<MessageStreamObject*>(self);
    if (!obj->borrow->try_exclusive()) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return nullptr;
    }
    BorrowGuard guard(*obj->borrow);
    MessageHandle handle = *obj->handle;

    runtime::CancelToken token;
    PendingFuture future;
    if (!create_future(token, future)) return nullptr;
    PyRef result = PyRef::borrow(future.future.get());
    channel::start_read<ParsedItem>(
        std::move(handle), token,
        [future = std::move(future)](channel::ReadResult<ParsedItem> r) mutable {
          deliver(future, r);
        });
    return result.release();
  });
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {0, nullptr},
};

PyType_Spec g_spec = {"runbelt_sdk.MessageStream", sizeof(MessageStreamObject), 0,
                      Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* create_message_stream_class() {
  PyObject* type = PyType_FromSpec(&g_spec);
  if (!type) return nullptr;
  Py_INCREF(type);  // kept for new_message_stream for the life of the process
  g_stream_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

PyObject* new_message_stream(MessageHandle handle) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_stream_type, Py_tp_alloc));
  PyObject* self = alloc(g_stream_type, 0);
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<MessageStreamObject*>(self);
  obj->handle = new MessageHandle(std::move(handle));
  obj->borrow = new BorrowState();
  return self;
}

}  // namespace runbelt::py
