#include "python/gil.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace runbelt::py {

namespace detail {
constinit std::atomic<bool> g_closed{false};
constinit thread_local int t_entry_depth = 0;
}  // namespace detail

namespace {

using detail::g_closed;
using detail::t_entry_depth;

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

}  // namespace

Gil::Gil() {
  if (t_entry_depth > 0) {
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
  ++t_entry_depth;
}

Gil::~Gil() {
  if (!ensured_) return;
  --t_entry_depth;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool install_shutdown_gate() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef fn = PyRef::steal(PyCFunction_New(&g_close_gate_def, nullptr));
  if (!fn) return false;
  PyRef res = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return static_cast<bool>(res);
}

}  // namespace runbelt::py
