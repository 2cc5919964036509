#include "core/channel/wait_list.h"

#include <utility>

#include "core/runtime/worker_pool.h"

namespace runbelt::channel {

namespace detail {

struct Waiter {
  enum State : std::uint8_t { kPending, kFired, kCancelled };
  std::atomic<std::uint8_t> state{kPending};
  // Owned by whoever moves `state` away from kPending.
  runtime::Task on_wake;
  // Guarded by the channel lock; meaningful while epoch matches the list's.
  std::uint64_t epoch = 0;
  std::list<std::shared_ptr<Waiter>>::iterator pos;

  bool claim(State to) {
    std::uint8_t expected = kPending;
    return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
};

}  // namespace detail

namespace {

// Below this many waiters the publisher posts each continuation itself;
// above it a single fan-out task does so on a worker.
constexpr std::size_t kDirectWakeLimit = 4;

void wake_all(std::list<std::shared_ptr<detail::Waiter>>& waiters) {
  runtime::WorkerPool& pool = runtime::WorkerPool::instance();
  for (auto& w : waiters) {
    if (w->claim(detail::Waiter::kFired)) pool.post(std::move(w->on_wake));
  }
}

}  // namespace

WaitTicket WaitList::add(runtime::Task on_wake) {
  auto w = std::make_shared<detail::Waiter>();
  w->on_wake = std::move(on_wake);
  w->epoch = epoch_;
  w->pos = waiters_.insert(waiters_.end(), w);
  return WaitTicket(std::move(w));
}

bool WaitList::cancel(WaitTicket& ticket, runtime::Task& dropped) {
  detail::Waiter* w = ticket.waiter_.get();
  if (w == nullptr || !w->claim(detail::Waiter::kCancelled)) return false;
  dropped = std::move(w->on_wake);
  // Still in this list (not in a detached batch): unlink so that repeated
  // cancelled waits on an idle channel do not pile up.
  if (w->epoch == epoch_) waiters_.erase(w->pos);
  return true;
}

WakeBatch WaitList::detach() {
  WakeBatch batch;
  if (waiters_.empty()) return batch;
  batch.waiters_.swap(waiters_);
  ++epoch_;
  return batch;
}

WaitTicket WaitList::fire_now(runtime::Task on_wake) {
  auto w = std::make_shared<detail::Waiter>();
  w->state.store(detail::Waiter::kFired, std::memory_order_relaxed);
  runtime::WorkerPool::instance().post(std::move(on_wake));
  return WaitTicket(std::move(w));
}

void WakeBatch::fire() && {
  if (waiters_.empty()) return;
  if (waiters_.size() <= kDirectWakeLimit) {
    wake_all(waiters_);
    waiters_.clear();
    return;
  }
  runtime::WorkerPool::instance().post(
      [waiters = std::move(waiters_)]() mutable { wake_all(waiters); });
}

}  // namespace runbelt::channel
