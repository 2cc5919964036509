// An asynchronous mutual-exclusion lock with strictly first-come,
// first-served hand-over.
//
// No thread ever blocks on it: lock() queues a continuation and returns, and
// the continuation is posted to the worker pool once the lock belongs to it.
// unlock() passes the lock directly to the oldest queued request, so a late
// arrival can never overtake a waiter.
//
// All methods may be called from any thread, including one holding the
// interpreter lock: each holds an internal mutex only for list updates and
// never runs a continuation inline.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "core/runtime/unique_function.h"

namespace runbelt::runtime {

class AsyncMutex {
 public:
  // Identifies one lock() request so it can be withdrawn.
  class Ticket {
   public:
    Ticket() = default;
    // Whether this ticket came from lock().
    bool valid() const { return request_ != nullptr; }

   private:
    friend class AsyncMutex;
    struct Request;
    explicit Ticket(std::shared_ptr<Request> r) : request_(std::move(r)) {}
    std::shared_ptr<Request> request_;
  };

  AsyncMutex() = default;
  // Requests still queued are destroyed unrun.
  ~AsyncMutex();

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Queues a request for the lock. `on_locked` is posted to the worker pool
  // once this request holds the lock; it (or whoever it hands the duty to)
  // must call unlock() exactly once. Starts the worker pool if needed and
  // throws like WorkerPool::instance() if it cannot.
  Ticket lock(Task on_locked);

  // Withdraws a request that is still queued: returns true, and its
  // continuation is destroyed unrun and it never holds the lock. Returns
  // false when the lock was already granted to it (its continuation runs or
  // has run, and must unlock) or when the ticket was cancelled before.
  bool cancel(Ticket& ticket);

  // Releases the lock, handing it to the oldest queued request if any. Must
  // only be called by the current holder.
  void unlock();

  // Takes the lock at once if it is free and nobody is queued.
  bool try_lock();

 private:
  std::mutex mu_;
  bool locked_ = false;                                 // guarded by mu_
  std::list<std::shared_ptr<Ticket::Request>> queue_;   // guarded by mu_
};

}  // namespace runbelt::runtime
