// Owned Python references and interpreter-lock scopes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace runbelt::py {

namespace detail {
// Set once when the interpreter begins to exit (see gil.h).
extern std::atomic<bool> g_closed;
}  // namespace detail

// Whether the interpreter is still open to this module (see gil.h). Inline:
// every reference released on the per-frame path asks.
inline bool python_alive() { return !detail::g_closed.load(std::memory_order_acquire); }

// Owns one strong reference (or none). The only place that decrements.
//
// Once the interpreter has begun to shut down, a reference is leaked rather
// than released: a daemon thread that the interpreter stops inside a
// callback is unwound through these destructors without the interpreter
// lock, and touching Python there would corrupt it.
class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (may be null).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Takes a new reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      if (old && python_alive()) Py_DECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (obj_ && python_alive()) Py_DECREF(obj_);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace runbelt::py
