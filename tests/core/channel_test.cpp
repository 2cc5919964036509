// Tests of the broadcast channel, the worker pool, the asynchronous lock and
// the read and drain loops built on them.
//
// Waits on background work use a generous deadline only as a hang guard: a
// lost wake-up shows up as a test that never finishes, and the guard turns
// that into a failure instead of a stuck build. Nothing here measures time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel/broadcast.h"
#include "core/channel/drain.h"
#include "core/channel/read_step.h"
#include "core/channel/subscription_handle.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/cancel_token.h"
#include "core/runtime/unique_function.h"
#include "core/runtime/worker_pool.h"

#include "check.h"

using runbelt::channel::Broadcast;
using runbelt::channel::Cancelled;
using runbelt::channel::Closed;
using runbelt::channel::DrainEnd;
using runbelt::channel::Empty;
using runbelt::channel::Item;
using runbelt::channel::Lagged;
using runbelt::channel::ReadResult;
using runbelt::channel::RecvResult;
using runbelt::channel::Sender;
using runbelt::channel::Subscription;
using runbelt::channel::SubscriptionHandle;
using runbelt::channel::WaitTicket;
using runbelt::runtime::AsyncMutex;
using runbelt::runtime::CancelToken;
using runbelt::runtime::Task;
using runbelt::runtime::UniqueFunction;
using runbelt::runtime::WorkerPool;

// ---------------------------------------------------------------------------
// Helpers.

// How long a wait on background work may take before the run is declared
// hung. Generous, because sanitizer builds on a loaded machine are slow.
#ifndef RB_HANG_GUARD_SECONDS
#define RB_HANG_GUARD_SECONDS 180
#endif

namespace {

constexpr std::chrono::seconds kHangGuard(RB_HANG_GUARD_SECONDS);

// Counts events from any thread; wait_for() blocks the test thread (never a
// worker) until a number is reached, with a hang guard.
class Counter {
 public:
  // Notifies under the lock: the waiter may destroy the counter as soon as
  // it sees the new count, so nothing may touch it after the unlock.
  void add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  int value() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  void wait_for(int n, const char* what) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kHangGuard, [&] { return count_ >= n; })) {
      std::fprintf(stderr, "hang guard: %s never reached %d (at %d)\n", what, n, count_);
      std::fflush(stderr);
      std::_Exit(2);  // background work may still point into this test's frame
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Spins (yielding) until `pred` holds, with the same hang guard.
template <class Pred>
void await_state(Pred pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "hang guard: %s\n", what);
      std::fflush(stderr);
      std::_Exit(2);
    }
    std::this_thread::yield();
  }
}

Item<int> make_item(int v) { return std::make_shared<const int>(v); }

// Renders a receive outcome compactly: the value, "L<n>", "empty" or "closed".
std::string show(const RecvResult<int>& r) {
  if (auto* item = std::get_if<Item<int>>(&r)) return std::to_string(**item);
  if (auto* lag = std::get_if<Lagged>(&r)) return "L" + std::to_string(lag->missed);
  if (std::holds_alternative<Empty>(r)) return "empty";
  return "closed";
}

std::string show(const ReadResult<int>& r) {
  if (auto* item = std::get_if<Item<int>>(&r)) return std::to_string(**item);
  if (auto* lag = std::get_if<Lagged>(&r)) return "L" + std::to_string(lag->missed);
  if (std::holds_alternative<Closed>(r)) return "closed";
  return "cancelled";
}

// Watches whether a closure was destroyed, and whether it ever ran.
struct Sentinel {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);

  // A task that marks `ran`; owns the only strong reference to `token`.
  Task task() {
    auto t = std::move(token);
    auto r = ran;
    return [t, r] { r->store(true); };
  }
  bool destroyed() const { return watch.expired(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Allocation accounting for the idle-memory budget. Replacing the global
// allocator would hide allocations from the sanitizers, so those builds skip
// the byte count (the slot count is still checked).

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RB_COUNT_ALLOCATIONS 0
#else
#define RB_COUNT_ALLOCATIONS 1
#endif

#if RB_COUNT_ALLOCATIONS
namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocated = 0;
}  // namespace

// GCC sees malloc/free pairs behind the replaced operators and mistakes them
// for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (t_counting) t_allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

// ---------------------------------------------------------------------------
// Broadcast: ordering, lag, close, memory.

TEST(items_arrive_in_order_through_wrap_around) {
  struct Row {
    std::size_t capacity;
    int total;
    int read_every;  // never more than capacity, so nothing lags
  };
  const Row rows[] = {{1, 10, 1},       {3, 100, 2},       {256, 1000, 200},
                      {257, 1000, 257}, {1000, 5000, 999}, {16384, 40000, 16384}};
  for (const Row& row : rows) {
    CaseScope scope("cap=" + std::to_string(row.capacity) + " total=" + std::to_string(row.total));
    auto [tx, rx] = Broadcast<int>::open(row.capacity);
    int expected = 0;
    int wrong = 0;
    for (int i = 0; i < row.total; ++i) {
      tx.send(make_item(i));
      if ((i + 1) % row.read_every == 0 || i + 1 == row.total) {
        for (;;) {
          RecvResult<int> r = rx.try_recv();
          if (std::holds_alternative<Empty>(r)) break;
          auto* item = std::get_if<Item<int>>(&r);
          if (item == nullptr || **item != expected) ++wrong;
          ++expected;
        }
      }
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(expected, row.total);
    CHECK(std::holds_alternative<Empty>(rx.try_recv()));
  }
}

TEST(subscription_sees_only_items_published_after_it_opened) {
  auto [tx, early] = Broadcast<int>::open(64);
  tx.send(make_item(0));
  tx.send(make_item(1));
  Subscription<int> late = tx.subscribe();
  tx.send(make_item(2));
  CHECK_EQ(show(early.try_recv()), std::string("0"));
  CHECK_EQ(show(late.try_recv()), std::string("2"));
  CHECK_EQ(show(late.try_recv()), std::string("empty"));
}

TEST(all_subscriptions_share_one_item_object) {
  auto [tx, a] = Broadcast<int>::open(8);
  Subscription<int> b = tx.subscribe();
  Item<int> sent = make_item(42);
  tx.send(sent);
  RecvResult<int> ra = a.try_recv();
  RecvResult<int> rb = b.try_recv();
  CHECK(std::get<Item<int>>(ra).get() == sent.get());
  CHECK(std::get<Item<int>>(rb).get() == sent.get());
}

TEST(lagging_subscription_gets_count_then_resumes_at_oldest) {
  struct Row {
    std::size_t capacity;
    int published;
    std::uint64_t missed;  // 0: no lag report expected
  };
  const Row rows[] = {{16384, 16387, 3}, {4, 4, 0}, {4, 5, 1},     {1, 10, 9},
                      {300, 1000, 700},  {256, 257, 1}, {257, 1000, 743}};
  for (const Row& row : rows) {
    CaseScope scope("cap=" + std::to_string(row.capacity) + " published=" +
                    std::to_string(row.published));
    auto [tx, rx] = Broadcast<int>::open(row.capacity);
    for (int i = 0; i < row.published; ++i) tx.send(make_item(i));
    if (row.missed != 0) {
      CHECK_EQ(show(rx.try_recv()), "L" + std::to_string(row.missed));
    }
    int wrong = 0;
    int next = static_cast<int>(row.missed);
    for (; next < row.published; ++next) {
      if (show(rx.try_recv()) != std::to_string(next)) ++wrong;
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(show(rx.try_recv()), std::string("empty"));
  }
}

TEST(lag_is_counted_again_after_resuming) {
  auto [tx, rx] = Broadcast<int>::open(4);
  for (int i = 0; i < 10; ++i) tx.send(make_item(i));
  CHECK_EQ(show(rx.try_recv()), std::string("L6"));
  CHECK_EQ(show(rx.try_recv()), std::string("6"));
  for (int i = 10; i < 20; ++i) tx.send(make_item(i));
  // Positions 7..15 were overwritten; 16..19 remain.
  CHECK_EQ(show(rx.try_recv()), std::string("L9"));
  CHECK_EQ(show(rx.try_recv()), std::string("16"));
}

TEST(channel_closes_after_last_sender_and_remaining_items_drain_first) {
  auto [tx, rx] = Broadcast<int>::open(8);
  Subscription<int> other = tx.subscribe();
  {
    Sender<int> copy = tx;
    Sender<int> assigned = copy;  // copy construction
    assigned = tx;                // copy assignment keeps the count right
    copy.send(make_item(1));
  }
  CHECK_EQ(show(rx.try_recv()), std::string("1"));
  CHECK_EQ(show(rx.try_recv()), std::string("empty"));  // `tx` is still alive
  tx.send(make_item(2));
  tx.send(make_item(3));
  { Sender<int> last = std::move(tx); }
  CHECK_EQ(show(rx.try_recv()), std::string("2"));
  CHECK_EQ(show(rx.try_recv()), std::string("3"));
  CHECK_EQ(show(rx.try_recv()), std::string("closed"));
  CHECK_EQ(show(rx.try_recv()), std::string("closed"));
  // A subscription that has not read yet still gets everything first.
  CHECK_EQ(show(other.try_recv()), std::string("1"));
  CHECK_EQ(show(other.try_recv()), std::string("2"));
  CHECK_EQ(show(other.try_recv()), std::string("3"));
  CHECK_EQ(show(other.try_recv()), std::string("closed"));
}

TEST(closed_channel_reports_lag_before_the_end) {
  Subscription<int> rx = [] {
    auto [tx, sub] = Broadcast<int>::open(2);
    for (int i = 0; i < 5; ++i) tx.send(make_item(i));
    return std::move(sub);
  }();
  CHECK_EQ(show(rx.try_recv()), std::string("L3"));
  CHECK_EQ(show(rx.try_recv()), std::string("3"));
  CHECK_EQ(show(rx.try_recv()), std::string("4"));
  CHECK_EQ(show(rx.try_recv()), std::string("closed"));
}

// How many items a channel holds after a scripted history. Each step acts on
// reader a or b (both retaining) or on the never-read placeholder p.
TEST(items_are_held_only_while_a_retaining_reader_has_not_read_them) {
  struct Row {
    const char* name;
    std::size_t capacity;
    int published;
    int a_reads;  // -1: reader a is dropped before anything is published
    int b_reads;  // -1: reader b is never opened
    std::size_t held;
  };
  const Row rows[] = {
      {"nobody retains", 16384, 40000, -1, -1, 0},
      {"one reader keeps up", 16384, 40000, 40000, -1, 0},
      {"one reader 10 behind", 16384, 40000, 39990, -1, 10},
      {"stalled reader holds the capacity", 16384, 40000, 0, -1, 16384},
      {"slowest of two decides", 300, 1000, 1000, 990, 10},
      {"fast reader does not free for a slow one", 300, 1000, 990, 1000, 10},
      {"capacity 1, stalled", 1, 10, 0, -1, 1},
  };
  for (const Row& row : rows) {
    CaseScope scope(row.name);
    auto [tx, a] = Broadcast<int>::open(row.capacity);
    Subscription<int> placeholder = tx.subscribe(runbelt::channel::Retention::kNone);
    std::optional<Subscription<int>> b;
    if (row.b_reads >= 0) b.emplace(tx.subscribe());
    if (row.a_reads < 0) { Subscription<int> gone = std::move(a); }
    int wrong = 0;
    for (int i = 0; i < row.published; ++i) {
      tx.send(make_item(i));
      // Readers read as they go, so nothing lags unless they stop.
      if (i < row.a_reads && show(a.try_recv()) != std::to_string(i)) ++wrong;
      if (b && i < row.b_reads && show(b->try_recv()) != std::to_string(i)) ++wrong;
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(tx.held(), row.held);
  }
}

TEST(read_and_dropped_items_are_destroyed_at_once) {
  auto [tx, a] = Broadcast<int>::open(64);
  Subscription<int> b = tx.subscribe();
  std::vector<std::weak_ptr<const int>> sent;
  for (int i = 0; i < 5; ++i) {
    Item<int> item = make_item(i);
    sent.push_back(item);
    tx.send(std::move(item));
  }
  auto alive = [&] {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(),
                                          [](const auto& w) { return !w.expired(); }));
  };
  CHECK_EQ(alive(), 5);
  { RecvResult<int> r = a.try_recv(); }
  CHECK_EQ(alive(), 5);  // b has not read item 0 yet
  { RecvResult<int> r = b.try_recv(); }
  CHECK_EQ(alive(), 4);
  CHECK_EQ(show(b.try_recv()), std::string("1"));
  CHECK_EQ(show(b.try_recv()), std::string("2"));
  CHECK_EQ(alive(), 4);  // a still has items 1..4 to read
  { Subscription<int> gone = std::move(b); }
  CHECK_EQ(alive(), 4);
  CHECK_EQ(show(a.try_recv()), std::string("1"));
  CHECK_EQ(alive(), 3);
  { Subscription<int> gone = std::move(a); }
  CHECK_EQ(alive(), 0);
  CHECK_EQ(tx.held(), std::size_t{0});
  // With no retaining reader left, a published item is not kept at all.
  Item<int> late = make_item(9);
  std::weak_ptr<const int> late_watch = late;
  tx.send(std::move(late));
  CHECK(late_watch.expired());
}

TEST(lag_stays_exact_while_a_faster_reader_frees_items) {
  struct Row {
    std::size_t capacity;
    int published;
    std::uint64_t missed;
  };
  const Row rows[] = {{16384, 16387, 3}, {4, 5, 1}, {300, 1000, 700}, {1, 10, 9}};
  for (const Row& row : rows) {
    CaseScope scope("cap=" + std::to_string(row.capacity) + " published=" +
                    std::to_string(row.published));
    auto [tx, slow] = Broadcast<int>::open(row.capacity);
    Subscription<int> fast = tx.subscribe();
    int wrong = 0;
    for (int i = 0; i < row.published; ++i) {
      tx.send(make_item(i));
      if (show(fast.try_recv()) != std::to_string(i)) ++wrong;
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(show(slow.try_recv()), "L" + std::to_string(row.missed));
    for (int next = static_cast<int>(row.missed); next < row.published; ++next) {
      if (show(slow.try_recv()) != std::to_string(next)) ++wrong;
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(tx.held(), std::size_t{0});
  }
}

TEST(placeholder_read_after_all_counts_released_items_as_missed) {
  auto [tx, a] = Broadcast<int>::open(64);
  Subscription<int> placeholder = tx.subscribe(runbelt::channel::Retention::kNone);
  for (int i = 0; i < 5; ++i) tx.send(make_item(i));
  CHECK_EQ(show(a.try_recv()), std::string("0"));
  CHECK_EQ(show(a.try_recv()), std::string("1"));
  // Items 0 and 1 are gone; 2..4 are still held for `a`.
  CHECK_EQ(show(placeholder.try_recv()), std::string("L2"));
  CHECK_EQ(show(placeholder.try_recv()), std::string("2"));
  CHECK_EQ(tx.held(), std::size_t{3});  // reading through the placeholder freed nothing
}

TEST(readers_opening_and_dropping_under_a_running_publisher_see_a_gapless_run) {
  // Each reader thread opens a subscription, reads a random number of items
  // (never falling a capacity behind, so it must never lag), checks they are
  // consecutive, and drops it, over and over, while the publisher runs.
  constexpr int kItems = 200000;
  constexpr int kReaders = 3;
  auto [tx, first] = Broadcast<int>::open(1024);
  { Subscription<int> gone = std::move(first); }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, lagged{0}, sessions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 7);
      while (!done.load()) {
        Subscription<int> sub = tx.subscribe();
        const int want = static_cast<int>(rng() % 2000);
        int last = -1;
        for (int got = 0; got < want && !done.load();) {
          RecvResult<int> r = sub.try_recv();
          if (auto* item = std::get_if<Item<int>>(&r)) {
            if (last >= 0 && **item != last + 1) wrong.fetch_add(1);
            last = **item;
            ++got;
          } else if (std::holds_alternative<Lagged>(r)) {
            lagged.fetch_add(1);
          } else {
            std::this_thread::yield();
          }
        }
        sessions.fetch_add(1);
      }
    });
  }
  // The publisher waits whenever held() nears the capacity, so a reader that
  // is merely descheduled is never overrun; held() is exactly what readers
  // that opened and have not caught up retain.
  for (int i = 0; i < kItems; ++i) {
    while (tx.held() > 512) std::this_thread::yield();
    tx.send(make_item(i));
  }
  done.store(true);
  for (auto& r : readers) r.join();
  CHECK_EQ(wrong.load(), 0);
  CHECK_EQ(lagged.load(), 0);
  CHECK(sessions.load() > kReaders);
  CHECK_EQ(tx.held(), std::size_t{0});
  std::fprintf(stderr, "  (%d reader sessions)\n", sessions.load());
}

TEST(idle_channel_costs_little_heap) {
#if RB_COUNT_ALLOCATIONS
  t_allocated = 0;
  t_counting = true;
  {
    auto [tx, rx] = Broadcast<int>::open(16384);
    Subscription<int> own = tx.subscribe();
    t_counting = false;
    // The whole parser must stay under 100 KiB idle; the channel's share is
    // its bookkeeping only.
    CHECK(t_allocated < 2048);
    const std::size_t idle = t_allocated;
    t_counting = true;
    tx.send(make_item(1));
    t_counting = false;
    // One block of held slots plus the item; nothing sized by the capacity.
    CHECK(t_allocated - idle < 8 * 1024);
    std::fprintf(stderr, "  (idle channel: %zu bytes; first item added %zu bytes)\n", idle,
                 t_allocated - idle);
  }
  t_counting = false;
#else
  std::fprintf(stderr, "  (byte count skipped under a sanitizer)\n");
#endif
}

// ---------------------------------------------------------------------------
// Waiting on a subscription.

TEST(wakeups_run_on_workers_never_on_the_publisher) {
  const int rows[] = {1, 4, 5, 50};  // both sides of the direct/fan-out split
  for (int waiters : rows) {
    CaseScope scope("waiters=" + std::to_string(waiters));
    auto [tx, first] = Broadcast<int>::open(16);
    std::vector<Subscription<int>> subs;
    for (int i = 0; i < waiters; ++i) subs.push_back(tx.subscribe());
    Counter done;
    std::atomic<int> off_worker{0};
    std::atomic<int> on_publisher{0};
    const auto publisher = std::this_thread::get_id();
    for (auto& s : subs) {
      s.wait([&] {
        if (!WorkerPool::instance().on_worker_thread()) off_worker.fetch_add(1);
        if (std::this_thread::get_id() == publisher) on_publisher.fetch_add(1);
        done.add();
      });
    }
    CHECK_EQ(tx.parked_waiters(), static_cast<std::size_t>(waiters));
    tx.send(make_item(7));
    done.wait_for(waiters, "wake-ups");
    CHECK_EQ(done.value(), waiters);
    CHECK_EQ(off_worker.load(), 0);
    CHECK_EQ(on_publisher.load(), 0);
    CHECK_EQ(tx.parked_waiters(), std::size_t{0});
  }
}

TEST(wait_fires_at_once_when_a_read_would_not_be_empty) {
  enum Setup { kItemWaiting, kLagged, kClosed };
  struct Row {
    const char* name;
    Setup setup;
    const char* then_read;
  };
  const Row rows[] = {{"item waiting", kItemWaiting, "1"},
                      {"lagged", kLagged, "L2"},
                      {"closed", kClosed, "closed"}};
  for (const Row& row : rows) {
    CaseScope scope(row.name);
    auto opened = Broadcast<int>::open(2);
    std::optional<Sender<int>> tx(std::move(opened.first));
    Subscription<int> rx = std::move(opened.second);
    if (row.setup == kItemWaiting) tx->send(make_item(1));
    if (row.setup == kLagged) {
      for (int i = 0; i < 4; ++i) tx->send(make_item(i));
    }
    if (row.setup == kClosed) tx.reset();
    Counter fired;
    WaitTicket ticket = rx.wait([&] { fired.add(); });
    fired.wait_for(1, "immediate wake-up");
    CHECK(!rx.cancel_wait(ticket));
    CHECK_EQ(show(rx.try_recv()), std::string(row.then_read));
  }
}

TEST(cancelled_wait_is_destroyed_unrun_and_unlinked) {
  auto [tx, rx] = Broadcast<int>::open(4);
  Sentinel s;
  WaitTicket ticket = rx.wait(s.task());
  CHECK_EQ(tx.parked_waiters(), std::size_t{1});
  CHECK(rx.cancel_wait(ticket));
  CHECK(s.destroyed());  // it can no longer run
  CHECK(!s.ran->load());
  CHECK_EQ(tx.parked_waiters(), std::size_t{0});
  CHECK(!rx.cancel_wait(ticket));  // only once

  // An idle channel with readers that keep giving up does not accumulate.
  for (int i = 0; i < 10000; ++i) {
    WaitTicket t = rx.wait([] {});
    rx.cancel_wait(t);
  }
  CHECK_EQ(tx.parked_waiters(), std::size_t{0});
}

TEST(cancel_after_fire_reports_false) {
  auto [tx, rx] = Broadcast<int>::open(4);
  Counter fired;
  WaitTicket ticket = rx.wait([&] { fired.add(); });
  tx.send(make_item(1));
  fired.wait_for(1, "wake-up");
  CHECK(!rx.cancel_wait(ticket));
  CHECK(!WaitTicket().valid());
  WaitTicket none;
  CHECK(!rx.cancel_wait(none));
}

TEST(no_wakeup_is_lost_against_a_racing_publisher) {
  // Ping-pong: the publisher sends the next item only after the reader has
  // taken the previous one, so every item lands exactly in the window where
  // the reader is between "found nothing" and "parked". A lost wake-up
  // stalls the exchange for good.
  constexpr int kRounds = 20000;
  auto [tx, rx] = Broadcast<int>::open(16);
  struct Reader {
    explicit Reader(Subscription<int> s) : sub(std::move(s)) {}
    Subscription<int> sub;
    Counter taken;
    Counter ended;
    std::atomic<int> wrong{0};
    int expected = 0;  // touched by one step at a time
    void step() {
      for (;;) {
        RecvResult<int> r = sub.try_recv();
        if (std::holds_alternative<Empty>(r)) {
          sub.wait([this] { step(); });
          return;
        }
        auto* item = std::get_if<Item<int>>(&r);
        if (item == nullptr) {
          ended.add();  // closed: the last touch of this reader
          return;
        }
        if (**item != expected) wrong.fetch_add(1);
        ++expected;
        taken.add();
      }
    }
  };
  Reader reader(std::move(rx));
  WorkerPool::instance().post([&] { reader.step(); });
  std::thread publisher([&, tx = std::move(tx)] {
    for (int i = 0; i < kRounds; ++i) {
      tx.send(make_item(i));
      reader.taken.wait_for(i + 1, "ping-pong reader");
    }
  });
  publisher.join();
  reader.ended.wait_for(1, "reader sees the end");
  CHECK_EQ(reader.taken.value(), kRounds);
  CHECK_EQ(reader.wrong.load(), 0);
}

TEST(free_running_publisher_loses_nothing) {
  constexpr int kItems = 100000;
  auto [tx, rx] = Broadcast<int>::open(kItems);
  Counter ended;
  std::vector<int> got;
  std::string end_reason;
  runbelt::channel::start_drain<int>(
      std::move(rx), [&](const Item<int>& item) { got.push_back(*item); },
      [&](DrainEnd why) {
        end_reason = std::holds_alternative<Closed>(why) ? "closed" : "lagged";
        ended.add();
      });
  std::thread publisher([tx = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) tx.send(make_item(i));
  });
  publisher.join();  // the sender dies with the thread's closure
  ended.wait_for(1, "drain end");
  CHECK_EQ(end_reason, std::string("closed"));
  CHECK_EQ(got.size(), static_cast<std::size_t>(kItems));
  bool in_order = true;
  for (int i = 0; i < static_cast<int>(got.size()); ++i) in_order = in_order && got[i] == i;
  CHECK(in_order);
}

TEST(wait_and_cancel_race_with_publish_resolves_each_wait_once) {
  // Each round parks a wait and withdraws it while another thread publishes
  // the item that fires it. Either the withdrawal wins (the continuation is
  // destroyed unrun) or the wake-up wins (it runs once); never both or neither.
  constexpr int kRounds = 5000;
  auto [tx, rx] = Broadcast<int>::open(16);
  std::atomic<int> go{0};
  std::atomic<int> sent{0};
  std::thread publisher([&, tx = std::move(tx)] {
    for (int i = 0; i < kRounds; ++i) {
      await_state([&] { return go.load() > i; }, "race round start");
      tx.send(make_item(i));
      sent.store(i + 1);
    }
  });
  std::atomic<int> ran{0};
  int cancelled = 0;
  int cancelled_yet_alive = 0;
  std::mt19937 rng(2024);
  std::atomic<unsigned> spin_sink{0};
  std::uint64_t spin_max = 1024;
  for (int i = 0; i < kRounds; ++i) {
    auto owned = std::make_shared<int>(i);
    std::weak_ptr<int> watch = owned;
    auto ran_flag = std::make_shared<std::atomic<bool>>(false);
    WaitTicket t = rx.wait([owned = std::move(owned), ran_flag, &ran] {
      ran_flag->store(true);
      ran.fetch_add(1);
    });
    go.store(i + 1);
    // A varying head start for the publisher, steered so that both outcomes
    // keep occurring whatever the machine's speed.
    const unsigned spin = static_cast<unsigned>(rng() % spin_max);
    for (unsigned k = 0; k < spin; ++k) spin_sink.fetch_add(1, std::memory_order_relaxed);
    if (rx.cancel_wait(t)) {
      ++cancelled;
      if (!watch.expired() || ran_flag->load()) ++cancelled_yet_alive;
      spin_max = std::min<std::uint64_t>(spin_max + spin_max / 8 + 16, 1u << 24);
    } else {
      spin_max = std::max<std::uint64_t>(spin_max - spin_max / 8, 16);
    }
    await_state([&] { return sent.load() > i; }, "race round send");
    while (std::holds_alternative<Item<int>>(rx.try_recv())) {
    }
  }
  publisher.join();
  const int expected_runs = kRounds - cancelled;
  await_state([&] { return ran.load() >= expected_runs; }, "fired waits");
  CHECK_EQ(ran.load(), expected_runs);
  CHECK_EQ(cancelled_yet_alive, 0);
  std::fprintf(stderr, "  (%d of %d waits withdrawn before their wake-up)\n", cancelled, kRounds);
}

TEST(a_thousand_parked_readers_cost_no_threads_and_all_wake) {
  constexpr int kReaders = 1000;
  auto [tx, rx] = Broadcast<int>::open(16);
  std::vector<Subscription<int>> subs;
  for (int i = 0; i < kReaders; ++i) subs.push_back(tx.subscribe());
  Counter woke;
  std::atomic<int> wrong{0};
  std::mutex ids_mu;
  std::set<std::thread::id> ids;
  Item<int> sent = make_item(99);
  for (auto& s : subs) {
    Subscription<int>* sub = &s;
    sub->wait([&, sub] {
      RecvResult<int> r = sub->try_recv();
      auto* item = std::get_if<Item<int>>(&r);
      if (item == nullptr || item->get() != sent.get()) wrong.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(ids_mu);
        ids.insert(std::this_thread::get_id());
      }
      woke.add();
    });
  }
  CHECK_EQ(tx.parked_waiters(), static_cast<std::size_t>(kReaders));
  tx.send(sent);
  woke.wait_for(kReaders, "1000 wake-ups");
  CHECK_EQ(wrong.load(), 0);
  CHECK(ids.size() <= WorkerPool::instance().thread_count());
  CHECK(WorkerPool::instance().thread_count() <= 4);
}

// ---------------------------------------------------------------------------
// Worker pool.

TEST(pool_size_is_small_and_bounded) {
  const std::size_t n = WorkerPool::default_thread_count();
  CHECK(n >= 2 && n <= 4);
  WorkerPool& a = WorkerPool::instance();
  CHECK(&a == &WorkerPool::instance());
  CHECK(WorkerPool::instance_if_created() == &a);
  CHECK_EQ(a.thread_count(), n);
  CHECK(!a.on_worker_thread());
}

TEST(single_worker_runs_tasks_in_posting_order) {
  WorkerPool pool(1);
  std::vector<int> order;
  Counter done;
  for (int i = 0; i < 1000; ++i) {
    CHECK(pool.post([&, i] {
      order.push_back(i);
      done.add();
    }));
  }
  done.wait_for(1000, "fifo tasks");
  bool in_order = order.size() == 1000;
  for (int i = 0; in_order && i < 1000; ++i) in_order = order[i] == i;
  CHECK(in_order);
}

TEST(exception_in_a_task_does_not_stop_the_worker) {
  WorkerPool pool(1);
  Counter done;
  pool.post([] { throw std::runtime_error("task failure"); });
  pool.post([] { throw 42; });
  pool.post([&] { done.add(); });
  done.wait_for(1, "task after throwing ones");
  CHECK_EQ(done.value(), 1);
}

TEST(tasks_may_own_move_only_state) {
  WorkerPool pool(2);
  Counter done;
  auto owned = std::make_unique<int>(5);
  std::atomic<int> seen{0};
  pool.post([p = std::move(owned), &seen, &done] {
    seen.store(*p);
    done.add();
  });
  done.wait_for(1, "move-only task");
  CHECK_EQ(seen.load(), 5);
}

TEST(shutdown_joins_and_hands_back_unrun_tasks) {
  WorkerPool pool(2);
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Counter blocked;
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      blocked.add();
      std::unique_lock<std::mutex> lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    });
  }
  blocked.wait_for(2, "both workers busy");
  std::atomic<int> ran_queued{0};
  for (int i = 0; i < 5; ++i) pool.post([&] { ran_queued.fetch_add(1); });

  std::vector<Task> unrun;
  std::thread stopper([&] { unrun = pool.shutdown(); });
  // post() starts refusing in the same step that takes the queue away; the
  // probes accepted before that are queued too.
  std::size_t probes = 0;
  await_state([&] { return !pool.post([&] { ran_queued.fetch_add(1); }) || (++probes, false); },
              "shutdown began");
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  stopper.join();
  CHECK_EQ(unrun.size(), 5 + probes);
  CHECK_EQ(ran_queued.load(), 0);
  Sentinel s;
  CHECK(!pool.post(s.task()));
  CHECK(s.destroyed());
  CHECK(!s.ran->load());
  CHECK(pool.shutdown().empty());
}

TEST(shutdown_from_inside_a_task_does_not_deadlock) {
  WorkerPool pool(2);
  Counter done;
  std::size_t handed_back = 99;
  pool.post([&] {
    handed_back = pool.shutdown().size();
    done.add();
  });
  done.wait_for(1, "shutdown from a worker");
  CHECK_EQ(handed_back, std::size_t{0});
  CHECK(!pool.post([] {}));
  pool.shutdown();  // joins from outside
}

// ---------------------------------------------------------------------------
// Cancellation token.

TEST(cancel_token_runs_each_hook_once) {
  CancelToken token;
  CancelToken copy = token;
  int runs = 0;
  CHECK(token.on_cancel([&] { ++runs; }) != 0);
  Sentinel removed;
  const CancelToken::HookId id = token.on_cancel(removed.task());
  token.remove_hook(id);
  CHECK(removed.destroyed());
  CHECK(!token.cancelled());
  copy.cancel();
  copy.cancel();
  CHECK(token.cancelled());
  CHECK_EQ(runs, 1);
  CHECK(!removed.ran->load());
  Sentinel late;
  CHECK_EQ(token.on_cancel(late.task()), CancelToken::HookId{0});
  CHECK(late.destroyed());
  CHECK(!late.ran->load());
}

// ---------------------------------------------------------------------------
// Asynchronous lock.

TEST(async_mutex_serves_waiters_in_arrival_order) {
  AsyncMutex mutex;
  CHECK(mutex.try_lock());  // the test thread holds it while the queue forms
  constexpr int kWaiters = 200;
  std::vector<int> order;
  Counter done;
  for (int i = 0; i < kWaiters; ++i) {
    mutex.lock([&, i] {
      order.push_back(i);  // exclusive: only the holder runs
      mutex.unlock();
      done.add();
    });
  }
  CHECK_EQ(done.value(), 0);
  mutex.unlock();
  done.wait_for(kWaiters, "queued lock holders");
  bool in_order = order.size() == kWaiters;
  for (int i = 0; in_order && i < kWaiters; ++i) in_order = order[i] == i;
  CHECK(in_order);
  CHECK(mutex.try_lock());
  mutex.unlock();
}

TEST(async_mutex_excludes_under_contention) {
  AsyncMutex mutex;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long plain_counter = 0;  // unsynchronised on purpose: the lock must order it
  Counter done;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        mutex.lock([&] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++plain_counter;
          inside.fetch_sub(1);
          mutex.unlock();
          done.add();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  done.wait_for(kThreads * kPerThread, "contended lock holders");
  CHECK_EQ(overlaps.load(), 0);
  CHECK_EQ(plain_counter, long{kThreads * kPerThread});
}

TEST(cancelled_lock_request_never_runs_or_holds) {
  AsyncMutex mutex;
  CHECK(mutex.try_lock());
  std::vector<std::string> order;
  Counter done;
  auto request = [&](std::string name) {
    return mutex.lock([&, name] {
      order.push_back(name);
      mutex.unlock();
      done.add();
    });
  };
  AsyncMutex::Ticket a = request("a");
  Sentinel b_watch;
  AsyncMutex::Ticket b = mutex.lock(b_watch.task());
  AsyncMutex::Ticket c = request("c");
  CHECK(mutex.cancel(b));
  CHECK(b_watch.destroyed());
  CHECK(!mutex.cancel(b));
  mutex.unlock();
  done.wait_for(2, "remaining holders");
  CHECK_EQ(order.size(), std::size_t{2});
  CHECK(order == (std::vector<std::string>{"a", "c"}));
  CHECK(!b_watch.ran->load());
  CHECK(!mutex.cancel(a));  // already granted
  CHECK(mutex.try_lock());  // and nobody was left holding it
  CHECK(!mutex.try_lock());
  mutex.unlock();
  AsyncMutex::Ticket none;
  CHECK(!mutex.cancel(none));
}

// ---------------------------------------------------------------------------
// The read step.

namespace {

// Collects read outcomes and the order they arrived in.
struct Reads {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> got;  // (read index, outcome)
  std::atomic<int> off_worker{0};
  Counter done;

  // `taken` false: the reader has gone, the outcome is not taken.
  runbelt::channel::ReadCompletion<int> completion(int index, bool taken = true) {
    return [this, index, taken](ReadResult<int>& r) {
      if (!WorkerPool::instance().on_worker_thread()) off_worker.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(mu);
        got.emplace_back(index, show(r));
      }
      done.add();
      return taken;
    };
  }
  std::string outcome(int index) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [i, s] : got) {
      if (i == index) return s;
    }
    return "none";
  }
};

std::shared_ptr<SubscriptionHandle<int>> handle_of(Subscription<int> sub) {
  return runbelt::channel::make_subscription_handle(std::move(sub));
}

}  // namespace

TEST(read_step_delivers_item_lag_and_end) {
  struct Row {
    const char* name;
    std::size_t capacity;
    int published_before;
    bool close_before;
    std::vector<std::string> expected;  // outcomes of consecutive reads
  };
  const Row rows[] = {
      {"item ready", 8, 2, false, {"0", "1"}},
      {"lag then oldest", 4, 7, false, {"L3", "3", "4", "5", "6"}},
      {"items then end", 8, 2, true, {"0", "1", "closed", "closed"}},
      {"lag then end", 2, 5, true, {"L3", "3", "4", "closed"}},
      {"16384 slots, 3 missed", 16384, 16387, false, {"L3", "3"}},
  };
  for (const Row& row : rows) {
    CaseScope scope(row.name);
    auto opened = Broadcast<int>::open(row.capacity);
    std::optional<Sender<int>> tx(std::move(opened.first));
    auto handle = handle_of(std::move(opened.second));
    for (int i = 0; i < row.published_before; ++i) tx->send(make_item(i));
    if (row.close_before) tx.reset();
    Reads reads;
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      runbelt::channel::start_read<int>(handle, CancelToken(),
                                        reads.completion(static_cast<int>(i)));
      reads.done.wait_for(static_cast<int>(i) + 1, "read outcome");
      CHECK_EQ(reads.outcome(static_cast<int>(i)), row.expected[i]);
    }
    CHECK_EQ(reads.off_worker.load(), 0);
  }
}

TEST(read_step_waits_for_the_next_item_without_a_thread) {
  auto [tx, rx] = Broadcast<int>::open(8);
  auto handle = handle_of(std::move(rx));
  Reads reads;
  runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(0));
  await_state([&] { return tx.parked_waiters() == 1; }, "read parked");
  CHECK_EQ(reads.done.value(), 0);
  tx.send(make_item(5));
  reads.done.wait_for(1, "woken read");
  CHECK_EQ(reads.outcome(0), std::string("5"));
}

TEST(an_outcome_not_taken_goes_to_the_next_read_before_anything_newer) {
  struct Row {
    const char* name;
    std::size_t capacity;
    int published_before;  // -1: the read parks, then one item comes
    std::vector<std::string> expected;  // refused, then taken by the next reads
  };
  const Row rows[] = {
      {"item ready", 8, 2, {"0", "0", "1"}},
      {"item after a wait", 8, -1, {"0", "0", "empty"}},
      {"lag", 2, 5, {"L3", "L3", "3"}},
  };
  for (const Row& row : rows) {
    CaseScope scope(row.name);
    auto [tx, rx] = Broadcast<int>::open(row.capacity);
    auto handle = handle_of(std::move(rx));
    for (int i = 0; i < row.published_before; ++i) tx.send(make_item(i));
    Reads reads;
    runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(0, false));
    if (row.published_before < 0) {
      await_state([&] { return tx.parked_waiters() == 1; }, "read parked");
      tx.send(make_item(0));
    }
    reads.done.wait_for(1, "refused outcome");
    CHECK_EQ(reads.outcome(0), row.expected[0]);
    runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(1));
    reads.done.wait_for(2, "outcome given back");
    CHECK_EQ(reads.outcome(1), row.expected[1]);
    // The read that completed may still be letting go of the handle on its worker.
    await_state([&] { return handle->mutex.try_lock(); }, "handle released");
    CHECK_EQ(show(handle->next()), row.expected[2]);
    handle->mutex.unlock();
  }
}

TEST(overlapping_reads_of_one_handle_are_served_in_order) {
  constexpr int kReads = 100;
  auto [tx, rx] = Broadcast<int>::open(256);
  auto handle = handle_of(std::move(rx));
  Reads reads;
  for (int i = 0; i < kReads; ++i) {
    runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(i));
  }
  for (int i = 0; i < kReads; ++i) tx.send(make_item(i));
  reads.done.wait_for(kReads, "overlapping reads");
  int wrong = 0;
  for (int i = 0; i < kReads; ++i) {
    if (reads.got[i].first != i || reads.got[i].second != std::to_string(i)) ++wrong;
  }
  CHECK_EQ(wrong, 0);
}

TEST(cancel_while_queued_for_the_lock_never_takes_it) {
  auto [tx, rx] = Broadcast<int>::open(8);
  auto handle = handle_of(std::move(rx));
  tx.send(make_item(1));
  CHECK(handle->mutex.try_lock());  // another reader holds the subscription
  Reads reads;
  CancelToken token;
  runbelt::channel::start_read<int>(handle, token, reads.completion(0));
  token.cancel();
  // Delivered while the lock is still held elsewhere: it did not wait for it.
  reads.done.wait_for(1, "cancelled queued read");
  CHECK_EQ(reads.outcome(0), std::string("cancelled"));
  handle->mutex.unlock();
  CHECK(handle->mutex.try_lock());  // nobody queued behind, nobody holding
  handle->mutex.unlock();
  runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(1));
  reads.done.wait_for(2, "read after cancel");
  CHECK_EQ(reads.outcome(1), std::string("1"));  // the item was not consumed
  CHECK_EQ(reads.done.value(), 2);
}

TEST(cancel_while_waiting_for_an_item_releases_the_lock) {
  auto [tx, rx] = Broadcast<int>::open(8);
  auto handle = handle_of(std::move(rx));
  Reads reads;
  CancelToken token;
  runbelt::channel::start_read<int>(handle, token, reads.completion(0));
  await_state([&] { return tx.parked_waiters() == 1; }, "read parked");
  CHECK(!handle->mutex.try_lock());  // the parked read holds it
  // A second read queues behind the parked one.
  runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(1));
  token.cancel();
  reads.done.wait_for(1, "cancelled parked read");
  CHECK_EQ(reads.outcome(0), std::string("cancelled"));
  tx.send(make_item(7));
  reads.done.wait_for(2, "read behind the cancelled one");
  CHECK_EQ(reads.outcome(1), std::string("7"));
  CHECK_EQ(tx.parked_waiters(), std::size_t{0});
}

TEST(cancel_before_start_and_after_completion) {
  auto [tx, rx] = Broadcast<int>::open(8);
  auto handle = handle_of(std::move(rx));
  tx.send(make_item(3));
  Reads reads;
  CancelToken early;
  early.cancel();
  runbelt::channel::start_read<int>(handle, early, reads.completion(0));
  reads.done.wait_for(1, "pre-cancelled read");
  CHECK_EQ(reads.outcome(0), std::string("cancelled"));
  CHECK(handle->mutex.try_lock());
  handle->mutex.unlock();

  CancelToken late;
  runbelt::channel::start_read<int>(handle, late, reads.completion(1));
  reads.done.wait_for(2, "normal read");
  late.cancel();  // nothing left to withdraw
  runbelt::channel::start_read<int>(handle, CancelToken(), reads.completion(2));
  tx.send(make_item(4));
  reads.done.wait_for(3, "read after late cancel");
  CHECK_EQ(reads.outcome(1), std::string("3"));
  CHECK_EQ(reads.outcome(2), std::string("4"));
  CHECK_EQ(reads.done.value(), 3);
}

TEST(cancelled_reads_never_lose_or_repeat_items) {
  // Reads overlap, some are cancelled at random moments, a publisher runs
  // meanwhile. Every item must reach exactly one read, in order.
  constexpr int kItems = 3000;
  constexpr int kInFlight = 8;
  auto [tx, rx] = Broadcast<int>::open(kItems);
  auto handle = handle_of(std::move(rx));
  std::thread publisher([tx = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) {
      tx.send(make_item(i));
      if (i % 7 == 0) std::this_thread::yield();
    }
  });
  Reads reads;
  std::mt19937 rng(12345);
  int started = 0;
  bool closed_seen = false;
  while (!closed_seen) {
    std::vector<CancelToken> tokens;
    const int first = started;
    for (int k = 0; k < kInFlight; ++k) {
      tokens.emplace_back();
      runbelt::channel::start_read<int>(handle, tokens.back(), reads.completion(started++));
      // Queued behind the reads already in flight: withdrawn from the lock.
      if (rng() % 4 == 0) tokens.back().cancel();
    }
    for (auto& t : tokens) {
      // Parked or mid-read by now: withdrawn from the wait, or too late.
      if (rng() % 4 == 0) t.cancel();
      if (rng() % 2 == 0) std::this_thread::yield();
    }
    reads.done.wait_for(started, "batch of reads");
    for (int i = first; i < started; ++i) closed_seen = closed_seen || reads.outcome(i) == "closed";
  }
  publisher.join();
  std::vector<std::pair<int, std::string>> got;
  {
    std::lock_guard<std::mutex> lock(reads.mu);
    got = reads.got;
  }
  std::sort(got.begin(), got.end());
  std::vector<int> items;
  int cancelled = 0;
  int other = 0;
  for (auto& [index, outcome] : got) {
    if (outcome == "cancelled") {
      ++cancelled;
    } else if (outcome == "closed") {
    } else if (!outcome.empty() && outcome[0] != 'L') {
      items.push_back(std::stoi(outcome));
    } else {
      ++other;
    }
  }
  CHECK_EQ(static_cast<int>(got.size()), started);  // each read completed once
  CHECK_EQ(other, 0);                               // no lag at this capacity
  CHECK_EQ(static_cast<int>(items.size()), kItems);
  bool exact = true;
  for (int i = 0; exact && i < static_cast<int>(items.size()); ++i) exact = items[i] == i;
  CHECK(exact);
  CHECK(cancelled > 0);
  CHECK_EQ(reads.off_worker.load(), 0);
  std::fprintf(stderr, "  (%d reads, %d cancelled)\n", started, cancelled);
}

TEST(a_thousand_pending_reads_all_complete) {
  constexpr int kReads = 1000;
  auto [tx, rx] = Broadcast<int>::open(16);
  std::vector<std::shared_ptr<SubscriptionHandle<int>>> handles;
  for (int i = 0; i < kReads; ++i) handles.push_back(handle_of(tx.subscribe()));
  Reads reads;
  for (int i = 0; i < kReads; ++i) {
    runbelt::channel::start_read<int>(handles[i], CancelToken(), reads.completion(i));
  }
  await_state([&] { return tx.parked_waiters() == kReads; }, "1000 reads parked");
  tx.send(make_item(11));
  reads.done.wait_for(kReads, "1000 reads");
  int wrong = 0;
  for (auto& [i, outcome] : reads.got) wrong += outcome != "11";
  CHECK_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// The drain loop.

TEST(drain_delivers_every_item_then_reports_the_end) {
  struct Row {
    const char* name;
    std::size_t capacity;
    int before_start;  // published before the drain starts
    int after_start;
    std::string end;
    int items;  // expected number of items delivered
  };
  const Row rows[] = {
      {"end after items", 64, 10, 20, "closed", 30},
      {"end with nothing", 64, 0, 0, "closed", 0},
      {"lag ends it", 4, 10, 0, "L6", 0},
  };
  for (const Row& row : rows) {
    CaseScope scope(row.name);
    auto opened = Broadcast<int>::open(row.capacity);
    std::optional<Sender<int>> tx(std::move(opened.first));
    for (int i = 0; i < row.before_start; ++i) tx->send(make_item(i));
    std::vector<int> got;
    std::string end;
    Counter ended;
    runbelt::channel::start_drain<int>(
        std::move(opened.second), [&](const Item<int>& item) { got.push_back(*item); },
        [&](DrainEnd why) {
          if (auto* lag = std::get_if<Lagged>(&why)) {
            end = "L" + std::to_string(lag->missed);
          } else {
            end = "closed";
          }
          ended.add();
        });
    for (int i = row.before_start; i < row.before_start + row.after_start; ++i) {
      tx->send(make_item(i));
    }
    tx.reset();
    ended.wait_for(1, "drain end");
    CHECK_EQ(end, row.end);
    CHECK_EQ(static_cast<int>(got.size()), row.items);
    bool in_order = true;
    for (int i = 0; i < static_cast<int>(got.size()); ++i) in_order = in_order && got[i] == i;
    CHECK(in_order);
  }
}

TEST(drain_survives_a_failing_callback) {
  auto [tx, rx] = Broadcast<int>::open(16);
  std::vector<int> got;
  Counter ended;
  runbelt::channel::start_drain<int>(std::move(rx), [&](const Item<int>& item) {
    got.push_back(*item);
    if (*item == 1) throw std::runtime_error("cannot log this one");
  }, [&](DrainEnd) { ended.add(); });
  for (int i = 0; i < 4; ++i) tx.send(make_item(i));
  { Sender<int> last = std::move(tx); }
  ended.wait_for(1, "drain end");
  CHECK(got == (std::vector<int>{0, 1, 2, 3}));
}

TEST(a_thousand_drains_each_see_every_item) {
  constexpr int kDrains = 1000;
  constexpr int kItems = 5;
  auto opened = Broadcast<int>::open(64);
  std::optional<Sender<int>> tx(std::move(opened.first));
  std::vector<Item<int>> sent;
  for (int i = 0; i < kItems; ++i) sent.push_back(make_item(i));
  std::atomic<int> wrong{0};
  std::atomic<int> delivered{0};
  Counter ended;
  for (int d = 0; d < kDrains; ++d) {
    auto next = std::make_shared<int>(0);  // touched by one drain step at a time
    runbelt::channel::start_drain<int>(
        tx->subscribe(),
        [&, next](const Item<int>& item) {
          if (item.get() != sent[*next].get()) wrong.fetch_add(1);
          ++*next;
          delivered.fetch_add(1);
        },
        [&](DrainEnd why) {
          if (!std::holds_alternative<Closed>(why)) wrong.fetch_add(1);
          ended.add();
        });
  }
  for (auto& item : sent) tx->send(item);
  tx.reset();
  ended.wait_for(kDrains, "1000 drains");
  CHECK_EQ(wrong.load(), 0);
  CHECK_EQ(delivered.load(), kDrains * kItems);
}

// ---------------------------------------------------------------------------
RB_TEST_MAIN
