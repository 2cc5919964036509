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
// How many entry points and Gil scopes this thread is inside.
// constinit on the declaration: no TLS init wrapper is called on access.
extern constinit thread_local int t_entry_depth;
}  // namespace detail

// Marks the current thread as holding the interpreter lock for the scope of
// an entry point, so that Gil inside it is a no-op. Inline: every call into
// the module opens one.
class EntryScope {
 public:
  EntryScope() : depth_(util::thread_slot(detail::t_entry_depth)) { ++depth_; }
  ~EntryScope() { --depth_; }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  int& depth_;
};

// Registers the hook that closes the gate when the interpreter exits. Called
// once at import, with the lock held.
bool install_shutdown_gate();

}  // namespace runbelt::py
