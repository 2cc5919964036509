// A multi-subscriber broadcast channel over a bounded circular buffer.
//
// Every published item is one immutable object shared by all subscriptions
// (a slot holds a std::shared_ptr<const T>), so a message is never copied per
// reader. Publishing never waits for a reader and never fails: when the
// buffer is full the oldest item is overwritten, and a subscription that fell
// that far behind learns how many items it missed.
//
// An item is held only while a subscription that reads it may still want it:
// it is released as soon as every such subscription has read it or is gone.
// A channel whose readers keep up holds next to nothing, and a channel that
// nobody reads holds nothing at all, so a process with a thousand parsers
// does not keep a thousand full buffers of messages nobody will look at.
// The capacity is a bound, reached only by a reader that falls behind.
//
// Bookkeeping stays O(1) per operation: each held slot counts the reading
// subscriptions positioned on it, so the oldest item is released exactly
// when its count drops to zero and no lagging reader waits for it; nothing
// ever scans the subscriptions. Storage is a deque of held slots, so memory
// follows what is held rather than the capacity.
//
// Threading: any number of threads may publish and read. The channel's
// internal lock is held only for O(1) pointer work, never while running user
// code, allocating per waiter or waking readers, and never by a thread that
// waits for the interpreter lock; so send() from a thread holding the
// interpreter lock cannot deadlock with readers on worker threads.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Whether a subscription keeps the items it has not read yet. A subscription
// that is never read (one that only holds its place) keeps nothing; if it is
// read after all, everything released before it got there counts as missed.
enum class Retention : std::uint8_t { kUntilRead, kNone };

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
  // returns its first sender and a first subscription, which retains as
  // `first` says.
  static std::pair<Sender<T>, Subscription<T>> open(
      std::size_t capacity, Retention first = Retention::kUntilRead);

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

 private:
  friend class Sender<T>;
  friend class Subscription<T>;

  struct Slot {
    Item<T> item;
    // Retaining subscriptions whose next read is this item.
    std::uint32_t readers = 0;
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::uint64_t head() const { return tail_ - held_.size(); }
  Slot& slot(std::uint64_t seq) { return held_[static_cast<std::size_t>(seq - head())]; }

  // Counts a retaining subscription in at `seq` (head() <= seq <= tail_).
  void add_reader(std::uint64_t seq) {
    if (seq == tail_) {
      ++at_tail_;
    } else {
      ++slot(seq).readers;
    }
  }

  // Counts a retaining subscription out of its place `seq`, which may be
  // before head() (it lagged).
  void remove_reader(std::uint64_t seq) {
    if (seq < head()) {
      --lagging_;
    } else if (seq == tail_) {
      --at_tail_;
    } else {
      --slot(seq).readers;
    }
  }

  // Whether the oldest held item may go: no retaining subscription is on it,
  // and none lagged (a lagged one resumes at the oldest item held).
  bool head_is_free() const {
    return !held_.empty() && held_.front().readers == 0 && lagging_ == 0;
  }

  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<Slot> held_;           // items head()..tail_-1; guarded by mu_
  std::uint64_t tail_ = 0;          // sequence number of the next item; guarded by mu_
  std::size_t at_tail_ = 0;         // retaining subscriptions that have read everything; guarded by mu_
  std::size_t lagging_ = 0;         // retaining subscriptions behind head(); guarded by mu_
  std::size_t senders_ = 0;         // guarded by mu_
  WaitList waiters_;                // guarded by mu_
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
      Broadcast<T>& ch = *ch_;
      if (ch.held_.size() == ch.capacity_) {
        // Full: the oldest item goes whoever still wanted it; the readers on
        // it now lag and will resume at the new oldest item.
        typename Broadcast<T>::Slot& oldest = ch.held_.front();
        ch.lagging_ += oldest.readers;
        evicted = std::move(oldest.item);
        ch.held_.pop_front();
      }
      if (ch.at_tail_ > 0 || ch.lagging_ > 0) {
        ch.held_.push_back({std::move(item), static_cast<std::uint32_t>(ch.at_tail_)});
        ch.at_tail_ = 0;
      } else if (!ch.held_.empty()) {
        // Readers further back will still come to it.
        ch.held_.push_back({std::move(item), 0});
      }
      // Otherwise no subscription would ever read it: it is not kept, and
      // dies with `item` below, outside the lock.
      ++ch.tail_;
      batch = ch.waiters_.detach();
    }
    std::move(batch).fire();
    // `evicted` and an unkept `item` are destroyed here, outside the lock:
    // dropping the last reference to a large message is not free.
  }

  // Opens a subscription that sees every item published from now on.
  Subscription<T> subscribe(Retention retention = Retention::kUntilRead) const {
    return Subscription<T>(ch_, retention);
  }

  // The number of items the buffer holds at most.
  std::size_t capacity() const { return ch_->capacity_; }

  // Items held right now, at most capacity(). For memory accounting.
  std::size_t held() const {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    return ch_->held_.size();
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

// A reading position in a channel. A retaining subscription (the default)
// keeps every item it has not read yet, up to the channel's capacity; one
// opened with Retention::kNone keeps nothing.
//
// Methods are safe to call from several threads, although readers of one
// subscription normally take turns through a SubscriptionHandle.
template <class T>
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept
      : ch_(std::move(other.ch_)), next_(other.next_), retention_(other.retention_) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release();
      ch_ = std::move(other.ch_);
      next_ = other.next_;
      retention_ = other.retention_;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // Lets go of every item only this subscription still kept.
  ~Subscription() { release(); }

  // Takes the next item without waiting. Returns the item; Lagged{n} when
  // n items were released before this subscription read them (the next
  // call returns the oldest item still held); Empty when nothing new has
  // been published yet; Closed when every sender is gone and this
  // subscription has read everything left. A retaining subscription lags
  // only after falling more than the capacity behind.
  RecvResult<T> try_recv() {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    Broadcast<T>& ch = *ch_;
    if (next_ < ch.tail_) {
      const std::uint64_t head = ch.head();
      const bool retains = retention_ == Retention::kUntilRead;
      if (next_ < head) {
        const std::uint64_t missed = head - next_;
        if (retains) {
          --ch.lagging_;
          ch.add_reader(head);
        }
        next_ = head;
        return Lagged{missed};
      }
      typename Broadcast<T>::Slot& slot = ch.slot(next_);
      if (!retains) {
        ++next_;
        return slot.item;
      }
      --slot.readers;
      ch.add_reader(next_ + 1);
      if (next_++ == head && ch.head_is_free()) {
        // The last reader of the oldest item takes the channel's reference
        // along: no count to touch, nothing to free under the lock.
        Item<T> item = std::move(slot.item);
        ch.held_.pop_front();
        return item;
      }
      return slot.item;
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

  Subscription(std::shared_ptr<Broadcast<T>> ch, Retention retention)
      : ch_(std::move(ch)), retention_(retention) {
    std::lock_guard<std::mutex> lock(ch_->mu_);
    next_ = ch_->tail_;
    if (retention_ == Retention::kUntilRead) ++ch_->at_tail_;
  }

  // Counts this subscription out and releases what nobody else retains.
  // The released items die after the lock: collected first when memory
  // allows, else right there, which only costs the publisher a wait.
  void release() noexcept {
    if (!ch_) return;
    std::shared_ptr<Broadcast<T>> ch = std::move(ch_);
    if (retention_ != Retention::kUntilRead) return;
    std::vector<Item<T>> released;
    std::lock_guard<std::mutex> lock(ch->mu_);
    ch->remove_reader(next_);
    while (ch->head_is_free()) {
      Item<T>& item = ch->held_.front().item;
      try {
        released.push_back(std::move(item));
      } catch (...) {
        item.reset();
      }
      ch->held_.pop_front();
    }
    // `released` is declared before the guard, so it is destroyed after the
    // lock is let go.
  }

  std::shared_ptr<Broadcast<T>> ch_;
  std::uint64_t next_ = 0;  // sequence number of the next item; guarded by ch_->mu_
  Retention retention_ = Retention::kUntilRead;
};

template <class T>
std::pair<Sender<T>, Subscription<T>> Broadcast<T>::open(std::size_t capacity,
                                                         Retention first) {
  std::shared_ptr<Broadcast<T>> ch(new Broadcast<T>(capacity));
  ch->senders_ = 1;
  Subscription<T> sub(ch, first);
  return {Sender<T>(std::move(ch)), std::move(sub)};
}

}  // namespace runbelt::channel
