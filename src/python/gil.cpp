#include "python/gil.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <pthread.h>

namespace runbelt::py {

namespace detail {
constinit std::atomic<bool> g_closed{false};
constinit thread_local ThreadEntry t_entry;
}  // namespace detail

namespace {

using detail::g_closed;
using detail::t_entry;

// Threads that passed the gate and may be waiting for or holding the lock.
std::atomic<int> g_inside{0};

// Runs from atexit, before the interpreter tears down, on the main thread
// with the lock held. Closes the gate, then lets the threads already inside
// finish (they need the lock, so it is released while waiting).
PyObject* close_gate(PyObject*, PyObject*) {
  g_closed.store(true, std::memory_order_seq_cst);
  Py_BEGIN_ALLOW_THREADS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_inside.load(std::memory_order_seq_cst) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_runbelt_close_gate", close_gate, METH_NOARGS, nullptr};

// A forked child has only the thread that forked: the threads counted inside
// stayed behind, and the gate would wait for them at exit. What remains is
// that thread's own scope, if it is in one (the one scope that is not an
// entry point).
void recount_in_child() {
  g_inside.store(t_entry.depth - t_entry.calls, std::memory_order_seq_cst);
}

}  // namespace

Gil::Gil() {
  if (t_entry.depth > 0) {
    ok_ = true;
    return;
  }
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (g_closed.load(std::memory_order_seq_cst)) {
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  state_ = PyGILState_Ensure();
  ensured_ = ok_ = true;
  ++t_entry.depth;
}

Gil::~Gil() {
  if (!ensured_) return;
  --t_entry.depth;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {

// Ctrl-C by other means: a real SIGINT sent to the main thread, which also
// cuts short a wait it is blocked in. PyErr_SetInterrupt alone would be seen
// only when that thread next runs Python code, which a loop idle in select()
// may not do for a long time.
void interrupt_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                         : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  PyRef signal = ident ? PyRef::steal(PyImport_ImportModule("signal")) : PyRef();
  PyRef sigint = signal ? PyRef::steal(PyObject_GetAttrString(signal.get(), "SIGINT")) : PyRef();
  PyRef sent = sigint ? PyRef::steal(PyObject_CallMethod(signal.get(), "pthread_kill", "OO",
                                                         ident.get(), sigint.get()))
                      : PyRef();
  if (!sent) {
    PyErr_Clear();
    PyErr_SetInterrupt();
  }
}

}  // namespace

bool interrupt_raised() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit);
}

void set_aside_exception() {
  if (!interrupt_raised()) {
    PyErr_Clear();
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  if (!v) return;
  if (b) PyException_SetTraceback(v.get(), b.get());
  if (t_entry.calls > 0) {
    if (!t_entry.interrupt) t_entry.interrupt = v.release();
    return;
  }
  if (PyErr_GivenExceptionMatches(v.get(), PyExc_KeyboardInterrupt)) interrupt_main_thread();
}

PyObject* raise_kept_interrupt(PyObject* result) {
  Py_XDECREF(result);
  PyObject* exc = std::exchange(t_entry.interrupt, nullptr);
  // A failure of the call itself gives way: the program is stopping.
  PyErr_Clear();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
  return nullptr;
}

bool install_shutdown_gate() {
  if (pthread_atfork(nullptr, nullptr, recount_in_child) != 0) {
    PyErr_SetString(PyExc_ImportError, "cannot register a fork handler");
    return false;
  }
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef fn = PyRef::steal(PyCFunction_New(&g_close_gate_def, nullptr));
  if (!fn) return false;
  PyRef res = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return static_cast<bool>(res);
}

}  // namespace runbelt::py
