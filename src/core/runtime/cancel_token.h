// A one-way cancellation signal shared between a requester and a background
// operation.
//
// The requester (for an asyncio future, its done-callback on the loop thread)
// calls cancel(); the operation either polls cancelled() at its steps or
// registers a hook so that a wait it is parked in is withdrawn at once rather
// than at the next wake-up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime/unique_function.h"

namespace runbelt::runtime {

class CancelToken {
 public:
  // Identifies a registered hook; 0 means "not registered".
  using HookId = std::uint64_t;

  // A fresh, uncancelled token. Copies share the same signal.
  CancelToken();

  // Raises the signal and runs the registered hooks once, on the calling
  // thread, outside the token's lock. Hooks must be short and must not block;
  // the calling thread may hold the interpreter lock. Later calls do nothing.
  void cancel() const;

  // Whether cancel() has been called.
  bool cancelled() const;

  // Registers a hook for cancel(). Returns 0, without keeping the hook, when
  // the token is already cancelled, so the caller acts on that itself.
  HookId on_cancel(Task hook) const;

  // Drops a hook that has not run yet. A hook that cancel() has already
  // taken may still be running or about to run.
  void remove_hook(HookId id) const;

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;                         // guarded by mu
    HookId next_id = 1;                             // guarded by mu
    std::vector<std::pair<HookId, Task>> hooks;     // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace runbelt::runtime
