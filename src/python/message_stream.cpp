#include "python/message_stream.h"

#include <cstdint>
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
// The classes of a read's two failures, kept for the life of the process.
PyObject* g_lagged_type = nullptr;
PyObject* g_ended_type = nullptr;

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

// One read's outcome as Python will see it: the item's JSON text, or the
// text of the RuntimeError the read raises. Needs no Python.
struct Outcome {
  enum class Failure : std::uint8_t { None, Internal, Lagged, Ended };
  std::string text;
  std::string error;
  Failure failure = Failure::None;
  std::uint64_t missed = 0;
};

Outcome render_outcome(const channel::Item<ParsedItem>* item, const channel::Lagged* lag) {
  Outcome out;
  if (item) {
    out.text.reserve(128);
    auto json = append_envelope_json(out.text, (*item)->message);
    if (!json) {
      out.error = unrenderable_reason(json.error());
      out.failure = Outcome::Failure::Internal;
    }
  } else if (lag) {
    out.error = text::format("Lagged({})", lag->missed);
    out.failure = Outcome::Failure::Lagged;
    out.missed = lag->missed;
  } else {
    out.error = "Stream ended unexpectedly";
    out.failure = Outcome::Failure::Ended;
  }
  return out;
}

// The bytes, or the exception instance. Null with an exception set.
PyRef to_python(const Outcome& outcome) {
  switch (outcome.failure) {
    case Outcome::Failure::None:
      break;
    case Outcome::Failure::Internal:
      return PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", outcome.error.c_str()));
    case Outcome::Failure::Ended:
      return PyRef::steal(PyObject_CallFunction(g_ended_type, "s", outcome.error.c_str()));
    case Outcome::Failure::Lagged: {
      PyRef error = PyRef::steal(PyObject_CallFunction(g_lagged_type, "s", outcome.error.c_str()));
      PyRef missed = PyRef::steal(PyLong_FromUnsignedLongLong(outcome.missed));
      if (!error || !missed || PyObject_SetAttrString(error.get(), "missed", missed.get()) < 0) {
        return PyRef();
      }
      return error;
    }
  }
  return PyRef::steal(
      PyBytes_FromStringAndSize(outcome.text.data(), static_cast<Py_ssize_t>(outcome.text.size())));
}

// Runs on a worker: turns one read's outcome into the future's result.
void deliver(PendingFuture& future, channel::ReadResult<ParsedItem>& result) {
  if (std::holds_alternative<channel::Cancelled>(result)) return;
  // Render before taking the interpreter lock; it needs no Python.
  const Outcome outcome = render_outcome(std::get_if<channel::Item<ParsedItem>>(&result),
                                         std::get_if<channel::Lagged>(&result));
  Gil gil;
  if (!gil.ok()) return;
  PyRef value = to_python(outcome);
  if (!value) {
    PyErr_Clear();
    return;
  }
  // The future's references go with it, here, under the lock.
  complete_future(std::move(future), std::move(value), !outcome.error.empty());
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

    // When no earlier read is queued and the outcome is already there, answer
    // on this thread with a future that is already done: a background read
    // costs two thread hand-offs and a wake-up of the loop per item, which
    // held a stream with items waiting to about 25,000 items a second.
    // The future comes first, so that a call without a running loop fails
    // before it takes anything from the stream.
    if (handle->mutex.try_lock()) {
      PyRef future = new_plain_future();
      if (!future) {
        handle->mutex.unlock();
        return nullptr;
      }
      channel::RecvResult<ParsedItem> r = handle->subscription.try_recv();
      handle->mutex.unlock();
      if (!std::holds_alternative<channel::Empty>(r)) {
        const Outcome outcome = render_outcome(std::get_if<channel::Item<ParsedItem>>(&r),
                                               std::get_if<channel::Lagged>(&r));
        PyRef value = to_python(outcome);
        if (!value || !settle_future(future.get(), value.get(), !outcome.error.empty())) {
          return nullptr;
        }
        return future.release();
      }
    }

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

bool add_stream_errors(PyObject* module) {
  if (!g_lagged_type) {
    g_lagged_type = PyErr_NewExceptionWithDoc(
        "runbelt_sdk.StreamLagged",
        "A stream's reader fell behind and `missed` messages were lost; str() is \"Lagged(<missed>)\".",
        PyExc_RuntimeError, nullptr);
    if (!g_lagged_type) return false;
  }
  if (!g_ended_type) {
    g_ended_type = PyErr_NewExceptionWithDoc(
        "runbelt_sdk.StreamEnded",
        "A stream's parser is gone and no message will come; str() is \"Stream ended unexpectedly\".",
        PyExc_RuntimeError, nullptr);
    if (!g_ended_type) return false;
  }
  return PyModule_AddObjectRef(module, "StreamLagged", g_lagged_type) == 0 &&
         PyModule_AddObjectRef(module, "StreamEnded", g_ended_type) == 0;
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
