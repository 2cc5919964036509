// Futures of the running asyncio loop, completed from worker threads.
//
// A worker never waits for the event loop: it queues the outcome for the
// future's loop and, if that loop has nothing queued yet, asks it once with
// call_soon_threadsafe to complete everything queued. One wake-up of a busy
// loop thus completes many futures. A cancelled future is never touched.
#pragma once

#include <utility>

#include "core/runtime/cancel_token.h"
#include "python/gil.h"

namespace runbelt::py {

// A strong reference that may be dropped on any thread: it takes the
// interpreter lock to release, and once the interpreter is shutting down it
// leaks instead of touching Python.
class AnyThreadRef {
 public:
  AnyThreadRef() = default;
  explicit AnyThreadRef(PyRef ref) : obj_(ref.release()) {}
  AnyThreadRef(AnyThreadRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~AnyThreadRef() { reset(); }
  PyObject* get() const { return obj_; }
  void reset();

 private:
  PyObject* obj_ = nullptr;
};

// A future of the running loop and the loop itself.
struct PendingFuture {
  AnyThreadRef loop;
  AnyThreadRef future;
};

// Creates a future on the calling thread's running loop whose cancellation
// (or completion) fires `token`. Returns false with an exception set; the
// RuntimeError of get_running_loop() when no loop runs.
bool create_future(runtime::CancelToken token, PendingFuture& out);

// A plain future of the calling thread's running loop, for an outcome known
// at once. Null with an exception set; the RuntimeError of
// get_running_loop() when no loop runs.
PyRef new_plain_future();

// Sets a future's result, or its exception when `is_exception`, on the
// loop's own thread. Returns false with an exception set.
bool settle_future(PyObject* future, PyObject* value, bool is_exception);

// Whether the future still waits for its outcome (not cancelled, not
// settled). With the interpreter lock held.
bool future_pending(const PendingFuture& future);

// Hands an outcome to the future's loop. With the interpreter lock held.
// `value` is the result, or the exception instance when `is_exception`.
void complete_future(PendingFuture future, PyRef value, bool is_exception);

}  // namespace runbelt::py
