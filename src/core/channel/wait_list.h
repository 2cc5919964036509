// The parked readers of a broadcast channel.
//
// A reader that found nothing to read leaves a one-shot continuation here.
// The publisher detaches the whole list in O(1) under the channel's lock and
// fires it after releasing the lock, so the cost of many waiters never
// lengthens the critical section that the publishing thread shares with
// readers. Each waiter's state is decided by a single compare-and-swap, which
// makes "fire" and "cancel" race-free even once the list has left the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "core/runtime/unique_function.h"

namespace runbelt::channel {

namespace detail {
struct Waiter;
}  // namespace detail

// Identifies one registered wait so that it can be withdrawn.
class WaitTicket {
 public:
  WaitTicket() = default;
  // Whether this ticket came from a wait registration.
  bool valid() const { return waiter_ != nullptr; }

 private:
  friend class WaitList;
  explicit WaitTicket(std::shared_ptr<detail::Waiter> w) : waiter_(std::move(w)) {}
  std::shared_ptr<detail::Waiter> waiter_;
};

// Waiters detached from a WaitList, to be woken outside the channel's lock.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(WakeBatch&&) noexcept = default;
  WakeBatch& operator=(WakeBatch&&) noexcept = default;

  // Whether there is nobody to wake; an empty batch never touches the pool.
  bool empty() const { return waiters_.empty(); }

  // Posts the continuation of every waiter not cancelled meanwhile to the
  // worker pool. Never runs one inline. A large batch is handed to the pool
  // as a single task that fans out, so the caller's cost stays O(1).
  void fire() &&;

 private:
  friend class WaitList;
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
};

// The list itself. Every method requires the owning channel's lock.
class WaitList {
 public:
  // Parks a continuation. The caller must have started the worker pool
  // beforehand (outside the lock), so that the publisher's later wake-up
  // never has to create it.
  WaitTicket add(runtime::Task on_wake);

  // Withdraws a waiter that has not fired. On success returns true and moves
  // its continuation to `dropped`, which the caller destroys after releasing
  // the lock (its captures may lead back to the channel).
  bool cancel(WaitTicket& ticket, runtime::Task& dropped);

  // Detaches every waiter in O(1).
  WakeBatch detach();

  // Number of waiters parked now.
  std::size_t size() const { return waiters_.size(); }

  // Posts a continuation to the pool at once; for a wait that is already
  // satisfied when it is registered. Returns the (already fired) ticket.
  static WaitTicket fire_now(runtime::Task on_wake);

 private:
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
  // Bumped by detach(); a waiter whose epoch differs now lives in a batch
  // that the lock no longer covers, and only its state may be touched.
  std::uint64_t epoch_ = 0;
};

}  // namespace runbelt::channel
