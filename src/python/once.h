// One-time creation of process-wide objects from threads that hold the
// interpreter lock.
//
// A plain function-local static is not enough: its constructor may log, which
// calls into Python, which may let another thread run; if that thread then
// waited for the same static while holding the lock, neither could go on.
// Here the lock is released while waiting, and taken back to create.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "python/py_ref.h"

namespace runbelt::py {

template <class T>
class LazyGlobal {
 public:
  // The object, created by `make()` (returning T*) on first use; never freed.
  template <class Make>
  T& get(Make&& make) {
    if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
    PyThreadState* ts = PyEval_SaveThread();
    try {
      std::call_once(once_, [&] {
        PyEval_RestoreThread(ts);
        T* made = nullptr;
        std::exception_ptr failure;
        try {
          made = make();
        } catch (...) {
          failure = std::current_exception();
        }
        ts = PyEval_SaveThread();
        if (failure) std::rethrow_exception(failure);  // leaves the flag unset
        ptr_.store(made, std::memory_order_release);
      });
    } catch (...) {
      // Not after a forced unwind (the interpreter stopping this thread at
      // exit, the one exception without an object): Python is gone for it.
      if (std::current_exception()) PyEval_RestoreThread(ts);
      throw;
    }
    PyEval_RestoreThread(ts);
    return *ptr_.load(std::memory_order_acquire);
  }

  // The object if it has been created, else null.
  T* get_if_created() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace runbelt::py
