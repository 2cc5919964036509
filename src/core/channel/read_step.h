// One cancellable asynchronous read of a shared subscription: the background
// half of an async iterator's "next" step.
//
// start_read() returns at once. The read then queues for the handle's lock,
// waits for the next item without occupying a thread, delivers the outcome
// and releases the lock. Every wait is a continuation posted by whoever ends
// it (the previous lock holder, the publisher, or the canceller).
//
// Contract:
//  - `done` is called exactly once, always on a worker thread, never on the
//    thread that calls start_read() or cancel(); it is destroyed on that
//    worker right after it returns, so it should release anything that needs
//    a particular lock (Python references: under the interpreter lock) inside
//    the call. It is destroyed without being called only if start_read()
//    throws (on the caller's thread), if memory runs out while the read
//    parks, or if the worker pool has been shut down.
//  - For an item, Lagged or Closed, `done` runs while the read still holds
//    the handle's lock, and the lock is released right after `done` returns
//    (also if it throws). Outcomes of reads of one handle are therefore
//    delivered in the order the reads queued. `done` returns whether the
//    outcome was taken: when its reader has gone meanwhile (a cancellation
//    that has not reached the token yet), false leaves the outcome on the
//    handle for the next read. What `done` returns for Cancelled is ignored.
//  - Cancelling the token withdraws the read wherever it waits: a queued lock
//    request is removed (the lock is never taken), a parked wait is withdrawn
//    and the lock released at once; `done` then receives Cancelled. A
//    cancelled read never consumes an item, except when cancel() races with
//    an item already taken: that item is still delivered, and the receiver
//    decides whether anyone still wants it. Cancelling after completion does
//    nothing.
//  - start_read() and CancelToken::cancel() never block on the read and may
//    be called with the interpreter lock held.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "core/channel/broadcast.h"
#include "core/channel/subscription_handle.h"
#include "core/channel/wait_list.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/cancel_token.h"
#include "core/runtime/unique_function.h"
#include "core/runtime/worker_pool.h"

namespace runbelt::channel {

// The read was withdrawn by its cancellation token.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

// Outcome of one read: the item, a lag report (the next read continues with
// the oldest item held), the end of the channel, or cancellation.
template <class T>
using ReadResult = std::variant<Item<T>, Lagged, Closed, Cancelled>;

// Receives the outcome of a read; returns whether it was taken.
template <class T>
using ReadCompletion = runtime::UniqueFunction<bool(ReadResult<T>&)>;

namespace detail {

template <class T>
class ReadOp : public std::enable_shared_from_this<ReadOp<T>> {
 public:
  ReadOp(std::shared_ptr<SubscriptionHandle<T>> handle, runtime::CancelToken token,
         ReadCompletion<T> done)
      : handle_(std::move(handle)), token_(std::move(token)), done_(std::move(done)) {}

  void start() {
    auto self = this->shared_from_this();
    std::weak_ptr<ReadOp> weak = self;
    // A weak reference: the token may outlive the read by far (it lives as
    // long as the caller's future) and must not keep the handle alive.
    const runtime::CancelToken::HookId hook = token_.on_cancel([weak] {
      if (auto op = weak.lock()) op->on_cancel();
    });
    std::unique_lock<std::mutex> lock(mu_);
    hook_ = hook;
    if (hook == 0) {
      stage_ = Stage::kDone;
      lock.unlock();
      post_cancelled(false);
      return;
    }
    stage_ = Stage::kLockWait;
    lock_ticket_ = handle_->mutex.lock([self] { self->on_locked(); });
    // A cancel() that ran before kLockWait was set found nothing to withdraw.
    if (token_.cancelled() && handle_->mutex.cancel(lock_ticket_)) {
      stage_ = Stage::kDone;
      lock.unlock();
      post_cancelled(false);
    }
  }

 private:
  enum class Stage { kIdle, kLockWait, kItemWait, kDone };

  // Runs on a worker, holding the handle's lock.
  void on_locked() {
    if (finish_if_cancelled()) return;
    poll();
  }

  // Runs on a worker, holding the handle's lock, after a parked wait fired.
  // The token is checked before reading: a cancelled read leaves the item
  // to the next reader.
  void on_wake() {
    if (finish_if_cancelled()) return;
    poll();
  }

  // Moves on to (or stays in) the item stage unless the token is cancelled,
  // in which case the read ends with Cancelled and releases the lock.
  bool finish_if_cancelled() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      wait_ticket_ = WaitTicket();
      if (!token_.cancelled()) {
        stage_ = Stage::kItemWait;
        return false;
      }
      stage_ = Stage::kDone;
    }
    deliver_and_unlock(Cancelled{});
    return true;
  }

  // Runs on a worker, holding the handle's lock: read, or park a wait.
  void poll() {
    RecvResult<T> r = handle_->next();
    if (!std::holds_alternative<Empty>(r)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stage_ = Stage::kDone;
      }
      deliver_and_unlock(to_read_result(std::move(r)));
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (token_.cancelled()) {
      stage_ = Stage::kDone;
      lock.unlock();
      deliver_and_unlock(Cancelled{});
      return;
    }
    auto self = this->shared_from_this();
    try {
      wait_ticket_ = handle_->subscription.wait([self] { self->on_wake(); });
    } catch (...) {
      // Out of memory: give up this read, but never leave the handle locked.
      stage_ = Stage::kDone;
      lock.unlock();
      handle_->mutex.unlock();
      throw;
    }
  }

  // Runs on the cancelling thread: withdraws whatever the read waits in.
  void on_cancel() {
    std::unique_lock<std::mutex> lock(mu_);
    if (stage_ == Stage::kLockWait) {
      if (!handle_->mutex.cancel(lock_ticket_)) return;  // granted: on_locked sees the token
      stage_ = Stage::kDone;
      lock.unlock();
      post_cancelled(false);
    } else if (stage_ == Stage::kItemWait) {
      if (!wait_ticket_.valid() || !handle_->subscription.cancel_wait(wait_ticket_)) {
        return;  // not parked, or the wake-up is under way: it sees the token
      }
      stage_ = Stage::kDone;
      lock.unlock();
      // The read held the lock while parked; hand it on now rather than
      // making the next reader wait for this completion to run.
      post_cancelled(true);
    }
  }

  static ReadResult<T> to_read_result(RecvResult<T>&& r) {
    if (auto* item = std::get_if<Item<T>>(&r)) return std::move(*item);
    if (auto* lag = std::get_if<Lagged>(&r)) return *lag;
    return Closed{};
  }

  static RecvResult<T> to_recv_result(ReadResult<T>&& r) {
    if (auto* item = std::get_if<Item<T>>(&r)) return std::move(*item);
    if (auto* lag = std::get_if<Lagged>(&r)) return *lag;
    return Closed{};
  }

  void post_cancelled(bool holds_lock) {
    auto self = this->shared_from_this();
    if (holds_lock) handle_->mutex.unlock();
    runtime::WorkerPool::instance().post([self] {
      ReadResult<T> cancelled = Cancelled{};
      self->deliver(cancelled);
    });
  }

  void deliver_and_unlock(ReadResult<T> result) {
    struct Unlock {
      runtime::AsyncMutex& m;
      ~Unlock() { m.unlock(); }
    } unlock{handle_->mutex};
    // Still under the handle's lock: nothing newer can have been read.
    if (!deliver(result) && !std::holds_alternative<Cancelled>(result)) {
      handle_->returned = to_recv_result(std::move(result));
    }
  }

  bool deliver(ReadResult<T>& result) {
    runtime::CancelToken::HookId hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = hook_;
    }
    if (hook != 0) token_.remove_hook(hook);
    ReadCompletion<T> done = std::move(done_);
    return done(result);
  }

  const std::shared_ptr<SubscriptionHandle<T>> handle_;
  const runtime::CancelToken token_;
  std::mutex mu_;
  Stage stage_ = Stage::kIdle;               // guarded by mu_
  runtime::CancelToken::HookId hook_ = 0;    // guarded by mu_
  runtime::AsyncMutex::Ticket lock_ticket_;  // guarded by mu_
  WaitTicket wait_ticket_;                   // guarded by mu_
  ReadCompletion<T> done_;                   // used once, by whoever set kDone
};

}  // namespace detail

// Starts one read of `handle` (see the contract above). Starts the worker
// pool if needed; throws like WorkerPool::instance() if it cannot.
template <class T>
void start_read(std::shared_ptr<SubscriptionHandle<T>> handle, runtime::CancelToken token,
                ReadCompletion<T> done) {
  auto op = std::make_shared<detail::ReadOp<T>>(std::move(handle), std::move(token),
                                                std::move(done));
  op->start();
}

}  // namespace runbelt::channel
