// Taking the interpreter lock from threads that may not hold it.
//
// Worker threads and log records from any thread go through Gil. Once the
// interpreter has begun to shut down, Gil refuses (ok() is false) instead of
// touching Python: a thread that asks for the lock during finalisation would
// otherwise hang or be torn down in the middle of C++ code.
#pragma once

#include "core/util/thread_slot.h"
#include "python/py_ref.h"

namespace runbelt::py {

class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

  // Whether the lock is held and Python may be used in this scope.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool ensured_ = false;
  PyGILState_STATE state_{};
};

namespace detail {
// What this thread is inside of the module, and what it owes its caller.
struct ThreadEntry {
  int depth = 0;  // entry points and Gil scopes
  int calls = 0;  // entry points only: calls that return to Python on this thread
  // An interrupt (KeyboardInterrupt, SystemExit) raised by Python code the
  // module called, to be raised to the caller when the call returns. A
  // strong reference to the exception instance.
  PyObject* interrupt = nullptr;
};
// constinit on the declaration: no TLS init wrapper is called on access.
extern constinit thread_local ThreadEntry t_entry;
}  // namespace detail

// Marks the current thread as holding the interpreter lock for the scope of
// an entry point, so that Gil inside it is a no-op. Inline: every call into
// the module opens one.
class EntryScope {
 public:
  EntryScope() : entry_(util::thread_slot(detail::t_entry)) {
    ++entry_.depth;
    ++entry_.calls;
  }
  ~EntryScope() {
    --entry_.calls;
    --entry_.depth;
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

  // Whether Python code called during this scope raised an interrupt that
  // is still owed to the caller.
  bool interrupted() const { return entry_.interrupt != nullptr; }

 private:
  detail::ThreadEntry& entry_;
};

// With an exception set: whether it is one that asks the program to stop
// (KeyboardInterrupt, SystemExit) rather than reporting a failure.
bool interrupt_raised();

// For a failure of Python code that the module calls and must not be
// disturbed by (callbacks, log handlers, asyncio methods). With the lock held
// and an exception set, clears it; an interrupt is kept instead, to be raised
// when the thread's call into the module returns (the first one wins). On a
// thread that is not inside such a call (a worker), a KeyboardInterrupt is
// passed on as if SIGINT had arrived, so the program's own SIGINT handling
// sees it; a SystemExit ends nothing there, as in any thread but the main one.
void set_aside_exception();

// Raises the interrupt kept for this thread in place of `result` (whose
// reference is dropped), and returns null. Called at every entry point's
// exit through guarded().
PyObject* raise_kept_interrupt(PyObject* result);

// Registers the hook that closes the gate when the interpreter exits. Called
// once at import, with the lock held.
bool install_shutdown_gate();

}  // namespace runbelt::py
