#include "python/asyncio_bridge.h"

#include <unordered_map>
#include <vector>

#include "python/args.h"

namespace runbelt::py {
namespace {

struct Completion {
  PyRef future;
  PyRef value;
  bool is_exception;
};

// Outcomes waiting for their loop, per loop. Touched only with the
// interpreter lock held, which is what guards it. Never destroyed: a static
// destructor would release Python objects after the interpreter is gone.
struct LoopQueue {
  PyRef loop;
  std::vector<Completion> items;
};
std::unordered_map<PyObject*, LoopQueue>& g_queues = *new std::unordered_map<PyObject*, LoopQueue>;

PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop, kept for the process

bool is_true_method(PyObject* obj, const char* name) {
  PyRef res = PyRef::steal(PyObject_CallMethod(obj, name, nullptr));
  const int truth = res ? PyObject_IsTrue(res.get()) : -1;
  if (truth < 0) set_aside_exception();
  return truth == 1;
}

// Runs on the loop's thread: completes everything queued for that loop. An
// interrupt raised meanwhile (a SIGINT handler runs in whatever Python code
// set_result reaches) is raised to the loop once every future is settled.
PyObject* drain_loop_queue(PyObject* loop, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto it = g_queues.find(loop);
    if (it == g_queues.end()) Py_RETURN_NONE;
    std::vector<Completion> items = std::move(it->second.items);
    g_queues.erase(it);
    for (Completion& c : items) {
      // done() covers cancellation and anything else that settled it meanwhile.
      if (is_true_method(c.future.get(), "done")) continue;
      // ObjArgs, not a format: a tuple result must stay one argument.
      PyRef method = PyRef::steal(PyObject_GetAttrString(
          c.future.get(), c.is_exception ? "set_exception" : "set_result"));
      PyRef res = method ? PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), c.value.get(), nullptr)) : PyRef();
      if (!res) set_aside_exception();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_drain_def = {"_runbelt_complete", drain_loop_queue, METH_NOARGS, nullptr};

// The future's done-callback: signals cancellation to the background step.
PyObject* fire_cancel_token(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    auto* token =
        static_cast<runtime::CancelToken*>(PyCapsule_GetPointer(capsule, "runbelt.cancel"));
    if (!token) return nullptr;
    if (is_true_method(future, "cancelled")) token->cancel();
    Py_RETURN_NONE;
  });
}

PyMethodDef g_cancel_def = {"_runbelt_cancel", fire_cancel_token, METH_O, nullptr};

void delete_token(PyObject* capsule) {
  delete static_cast<runtime::CancelToken*>(PyCapsule_GetPointer(capsule, "runbelt.cancel"));
}

}  // namespace

void AnyThreadRef::reset() {
  if (!obj_) return;
  Gil gil;
  if (gil.ok()) Py_DECREF(obj_);
  obj_ = nullptr;
}

namespace {

// A new future of the calling thread's running loop, and the loop.
bool new_loop_future(PyRef& loop, PyRef& future) {
  if (!g_get_running_loop) {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    PyObject* fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!fn) return false;
    if (g_get_running_loop) {
      Py_DECREF(fn);  // the import let another thread get here first
    } else {
      g_get_running_loop = fn;
    }
  }
  loop = PyRef::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!loop) return false;
  future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  return static_cast<bool>(future);
}

}  // namespace

PyRef new_plain_future() {
  PyRef loop, future;
  if (!new_loop_future(loop, future)) return PyRef();
  return future;
}

bool settle_future(PyObject* future, PyObject* value, bool is_exception) {
  PyRef method = PyRef::steal(
      PyObject_GetAttrString(future, is_exception ? "set_exception" : "set_result"));
  if (!method) return false;
  PyRef res = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), value, nullptr));
  return static_cast<bool>(res);
}

bool create_future(runtime::CancelToken token, PendingFuture& out) {
  PyRef loop, future;
  if (!new_loop_future(loop, future)) return false;

  PyRef capsule = PyRef::steal(PyCapsule_New(new runtime::CancelToken(std::move(token)),
                                             "runbelt.cancel", delete_token));
  if (!capsule) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&g_cancel_def, capsule.get()));
  if (!hook) return false;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", hook.get()));
  if (!added) return false;

  out.loop = AnyThreadRef(std::move(loop));
  out.future = AnyThreadRef(std::move(future));
  return true;
}

bool future_pending(const PendingFuture& pending) {
  return pending.future.get() && !is_true_method(pending.future.get(), "done");
}

void complete_future(PendingFuture pending, PyRef value, bool is_exception) {
  PyObject* loop = pending.loop.get();
  PyObject* future = pending.future.get();
  if (!loop || !future || is_true_method(future, "cancelled")) return;

  auto [it, fresh] = g_queues.try_emplace(loop);
  if (fresh) it->second.loop = PyRef::borrow(loop);
  it->second.items.push_back({PyRef::borrow(future), std::move(value), is_exception});
  if (!fresh) return;  // a wake-up of this loop is already on its way

  PyRef drain = PyRef::steal(PyCFunction_New(&g_drain_def, loop));
  PyRef res = drain ? PyRef::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", drain.get()))
                    : PyRef();
  if (!res) {
    // The loop is closed: nobody will ever complete these futures.
    set_aside_exception();
    g_queues.erase(loop);
  }
}

}  // namespace runbelt::py
