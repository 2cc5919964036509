/*
 * Implements a first-come, first-served asynchronous lock using a flag and a FIFO list of
 * requests, both under mu_. lock() either grants the lock at once or appends a Request, which the
 * returned Ticket shares. unlock() pops the oldest request and grants it, and cancel() unlinks one
 * that is still queued. Continuations are always posted to the WorkerPool after mu_ is released.
 */
#include "core/runtime/async_mutex.h"

#include <cassert>
#include <utility>

#include "core/runtime/worker_pool.h"

namespace runbelt::runtime {

// Shared by the Ticket and the queue, so a ticket can still be checked after its request left the
// queue.
struct AsyncMutex::Ticket::Request {
  enum class State { kQueued, kGranted, kCancelled };
  State state = State::kQueued;  // guarded by the owning mutex's mu_
  Task on_locked;                // guarded by the owning mutex's mu_
  std::list<std::shared_ptr<Request>>::iterator pos;  // valid while kQueued
};

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Ticket AsyncMutex::lock(Task on_locked) {
  // The pool is fetched before any state changes, so if it fails to start, lock() throws with the
  // mutex untouched.
  WorkerPool& pool = WorkerPool::instance();
  auto request = std::make_shared<Ticket::Request>();
  Task run_now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A non-empty queue blocks the fast path even when the lock is free, so a new caller never
    // overtakes a waiter.
    if (!locked_ && queue_.empty()) {
      locked_ = true;
      request->state = Ticket::Request::State::kGranted;
      run_now = std::move(on_locked);
    } else {
      request->on_locked = std::move(on_locked);
      request->pos = queue_.insert(queue_.end(), request);
    }
  }
  if (run_now) pool.post(std::move(run_now));
  return Ticket(std::move(request));
}

bool AsyncMutex::cancel(Ticket& ticket) {
  if (!ticket.request_) return false;
  Task dropped;
  std::lock_guard<std::mutex> lock(mu_);
  Ticket::Request& r = *ticket.request_;
  // A granted request must unlock itself, and a second cancel finds kCancelled, so both return
  // false.
  if (r.state != Ticket::Request::State::kQueued) return false;
  r.state = Ticket::Request::State::kCancelled;
  dropped = std::move(r.on_locked);
  // pos is valid here because the state is still kQueued.
  queue_.erase(r.pos);
  return true;
  // `dropped` dies after the guard: its captures may own this mutex.
}

void AsyncMutex::unlock() {
  Task next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    assert(locked_ && "unlock() of an AsyncMutex that is not held");
    if (queue_.empty()) {
      locked_ = false;
    } else {
      // The lock stays taken: it passes straight to the oldest request.
      std::shared_ptr<Ticket::Request> r = std::move(queue_.front());
      queue_.pop_front();
      r->state = Ticket::Request::State::kGranted;
      next = std::move(r->on_locked);
    }
  }
  // The handed-over lock is granted under mu_, but its continuation is posted only after mu_ is
  // released.
  if (next) WorkerPool::instance().post(std::move(next));
}

bool AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> lock(mu_);
  // Refuses while anyone is queued, keeping first-come, first-served order.
  if (locked_ || !queue_.empty()) return false;
  locked_ = true;
  return true;
}

}  // namespace runbelt::runtime
