// A multi-subscriber broadcast channel over a bounded circular buffer.
//
// Every published item is one immutable object shared by all subscriptions
// (a slot holds a std::shared_ptr<const T>), so a message is never copied per
// reader. Publishing never waits for a reader and never fails: when the
// buffer is full the oldest item is overwritten, and a subscription that fell
// that far behind learns how many items it missed.
//
// Storage grows on demand in fixed blocks up to the capacity, so a channel
// that is created and never used costs a few hundred bytes, and publishing
// stays O(1) even while the buffer grows.
//
// Threading: any number of threads may publish and read. The channel's
// internal lock is held only for O(1) pointer work, never while running user
// code, allocating per waiter or waking readers, and never by a thread that
// waits for the interpreter lock; so send() from a thread holding the
// interpreter lock cannot deadlock with readers on worker threads.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel/wait_list.h"
#include "core/runtime/unique_function.h"
#include "core/runtime/worker_pool.h"

namespace runbelt::channel {

// A read found that the subscription fell behind by more than the buffer
// holds; `missed` items are gone and reading resumes at the oldest one left.
struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// A read found nothing new, but senders remain.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// A read found nothing new and every sender is gone: nothing will come.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

// One published item, shared by every subscription.
template <class T>
using Item = std::shared_ptr<const T>;

// Outcome of Subscription::try_recv().
template <class T>
using RecvResult = std::variant<Item<T>, Lagged, Empty, Closed>;

template <class T>
class Sender;
template <class T>
class Subscription;

// The shared state of one channel. Only reachable through its handles.
template <class T>
class Broadcast {
 public:
  // Creates a channel holding up to `capacity` items (at least 1) and
  // returns its first sender and a first subscription.
  static std::pair<Sender<T>, Subscription<T>> open(std::size_t capacity);

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

 private:
  friend class Sender<T>;
  friend class Subscription<T>;

  // Slots are allocated in blocks of this many, as the buffer first fills.
  static constexpr std::size_t kBlockSlots = 256;

  explicit Broadcast(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        blocks_((capacity_ + kBlockSlots - 1) / kBlockSlots) {}

  Item<T>& slot(std::uint64_t seq) {
    const std::size_t index = static_cast<std::size_t>(seq % capacity_);
    return blocks_[index / kBlockSlots][index % kBlockSlots];
  }

  // The slot for the next write, allocating its block on first use.
  Item<T>& slot_for_write(std::uint64_t seq) {
    const std::size_t index = static_cast<std::size_t>(seq % capacity_);
    auto& block = blocks_[index / kBlockSlots];
    if (!block) {
      const std::size_t first = index - index % kBlockSlots;
      const std::size_t len = std::min(kBlockSlots, capacity_ - first);
      block = std::make_unique<Item<T>[]>(len);
    }
    return block[index % kBlockSlots];
  }

  std::size_t allocated_slots() const {
    std::size_t n = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      if (blocks_[b]) n += std::min(kBlockSlots, capacity_ - b * kBlockSlots);
    }
    return n;
  }

  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::vector<std::unique_ptr<Item<T>[]>> blocks_;  // guarded by mu_
  std::uint64_t tail_ = 0;     // sequence number of the next item; guarded by mu_
  std::size_t senders_ = 0;    // guarded by mu_
  WaitList waiters_;           // guarded by mu_
};

// A publishing handle. Copies count as separate senders; the channel closes
// when the last one is destroyed.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : ch_(other.ch_) {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    ++ch_->senders_;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~Sender() { release(); }

  // Publishes an item (must not be null) to every subscription. Never waits
  // for a reader; wakes parked readers by posting their continuations to the
  // worker pool, never by running them here. O(1) whatever the number of
  // readers. Throws only std::bad_alloc.
  void send(Item<T> item) const {
    assert(item != nullptr);
    Item<T> evicted;
    WakeBatch batch;
    {
      std::lock_guard<std::mutex> lock(ch_->mu_);
      Item<T>& slot = ch_->slot_for_write(ch_->tail_);
      evicted = std::move(slot);
      slot = std::move(item);
      ++ch_->tail_;
      batch = ch_->waiters_.detach();
    }
    std::move(batch).fire();
    // `evicted` is destroyed here, outside the lock: dropping the last
    // reference to a large message is not free.
  }

  // Opens a subscription that sees every item published from now on.
  Subscription<T> subscribe() const { return Subscription<T>(ch_); }

  // The number of items the buffer holds at most.
  std::size_t capacity() const { return ch_->capacity_; }

  // Slots allocated so far; grows in blocks up to capacity(). For memory
  // accounting.
  std::size_t allocated_slots() const {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    return ch_->allocated_slots();
  }

  // Number of subscriptions parked in wait() right now. For diagnostics.
  std::size_t parked_waiters() const {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    return ch_->waiters_.size();
  }

 private:
  friend class Broadcast<T>;
  explicit Sender(std::shared_ptr<Broadcast<T>> ch) : ch_(std::move(ch)) {}

  void release() {
    if (!ch_) return;
    WakeBatch batch;
    {
      std::lock_guard<std::mutex> lock(ch_->mu_);
      if (--ch_->senders_ == 0) batch = ch_->waiters_.detach();
    }
    std::move(batch).fire();
    ch_.reset();
  }

  std::shared_ptr<Broadcast<T>> ch_;
};

// A reading position in a channel. It pins nothing: items stay until the
// buffer overwrites them, whether or not this subscription has read them.
//
// Methods are safe to call from several threads, although readers of one
// subscription normally take turns through a SubscriptionHandle.
template <class T>
class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Takes the next item without waiting. Returns the item; Lagged{n} when
  // n items were overwritten before this subscription read them (the next
  // call returns the oldest item still held); Empty when nothing new has
  // been published yet; Closed when every sender is gone and this
  // subscription has read everything left.
  RecvResult<T> try_recv() {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    Broadcast<T>& ch = *ch_;
    if (next_ < ch.tail_) {
      const std::uint64_t held = ch.capacity_;
      if (ch.tail_ - next_ > held) {
        const std::uint64_t oldest = ch.tail_ - held;
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Lagged{missed};
      }
      return ch.slot(next_++);
    }
    if (ch.senders_ == 0) return Closed{};
    return Empty{};
  }

  // Registers a one-shot continuation, posted to the worker pool as soon as
  // try_recv() would return something other than Empty: at once if that is
  // already so, else when the next item is published or the channel closes.
  // Registration and publishing share the channel's lock, so no wake-up is
  // lost in between. Starts the worker pool if needed and throws like
  // WorkerPool::instance() if it cannot.
  WaitTicket wait(runtime::Task on_ready) {
    runtime::WorkerPool::instance();
    {
      std::lock_guard<std::mutex> lock(ch_->mu_);
      if (next_ == ch_->tail_ && ch_->senders_ > 0) {
        return ch_->waiters_.add(std::move(on_ready));
      }
    }
    return WaitList::fire_now(std::move(on_ready));
  }

  // Withdraws a wait. Returns true if it was still pending: its continuation
  // is destroyed unrun before this returns. Returns false if it has fired
  // (its continuation runs or has run) or was withdrawn before.
  bool cancel_wait(WaitTicket& ticket) {
    runtime::Task dropped;
    std::lock_guard<std::mutex> lock(ch_->mu_);
    return ch_->waiters_.cancel(ticket, dropped);
    // `dropped` dies after the guard: its captures may own this subscription.
  }

 private:
  friend class Broadcast<T>;
  friend class Sender<T>;

  explicit Subscription(std::shared_ptr<Broadcast<T>> ch) : ch_(std::move(ch)) {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    next_ = ch_->tail_;
  }

  std::shared_ptr<Broadcast<T>> ch_;
  std::uint64_t next_ = 0;  // sequence number of the next item; guarded by ch_->mu_
};

template <class T>
std::pair<Sender<T>, Subscription<T>> Broadcast<T>::open(std::size_t capacity) {
  std::shared_ptr<Broadcast<T>> ch(new Broadcast<T>(capacity));
  ch->senders_ = 1;
  Subscription<T> sub(ch);
  return {Sender<T>(std::move(ch)), std::move(sub)};
}

}  // namespace runbelt::channel
