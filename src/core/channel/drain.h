// A background reader that hands every item of a subscription to a callback
// until the channel ends or the reader falls behind.
//
// It never occupies a thread while idle: when the subscription is empty it
// parks a continuation on the channel and returns the worker to the pool.
// A thousand drains cost a thousand small records.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "core/channel/broadcast.h"
#include "core/runtime/unique_function.h"
#include "core/runtime/worker_pool.h"

namespace runbelt::channel {

// Why a drain stopped: the channel ended, or the drain lost items.
using DrainEnd = std::variant<Closed, Lagged>;

namespace detail {

template <class T>
class Drain : public std::enable_shared_from_this<Drain<T>> {
 public:
  Drain(Subscription<T> sub, runtime::UniqueFunction<void(const Item<T>&)> on_item,
        runtime::UniqueFunction<void(DrainEnd)> on_end)
      : sub_(std::move(sub)), on_item_(std::move(on_item)), on_end_(std::move(on_end)) {}

  // Reads until empty, then parks. Only one step runs at a time: a step is
  // started only by the previous one (directly, or by the wait it parked).
  void step() {
    for (std::size_t n = 0; n < kBatch; ++n) {
      RecvResult<T> r = sub_.try_recv();
      if (auto* item = std::get_if<Item<T>>(&r)) {
        try {
          on_item_(*item);
        } catch (...) {
          // One item that cannot be handled must not end the drain.
        }
        continue;
      }
      if (std::holds_alternative<Empty>(r)) {
        auto self = this->shared_from_this();
        sub_.wait([self] { self->step(); });
        return;
      }
      end(std::holds_alternative<Closed>(r) ? DrainEnd(Closed{})
                                            : DrainEnd(std::get<Lagged>(r)));
      return;
    }
    // A busy channel would otherwise keep this worker forever; queue behind
    // the other work instead.
    auto self = this->shared_from_this();
    runtime::WorkerPool::instance().post([self] { self->step(); });
  }

 private:
  // Items handled per turn on a worker before yielding it.
  static constexpr std::size_t kBatch = 256;

  void end(DrainEnd why) {
    if (on_end_) {
      auto on_end = std::move(on_end_);
      on_end(std::move(why));
    }
  }

  Subscription<T> sub_;
  runtime::UniqueFunction<void(const Item<T>&)> on_item_;
  runtime::UniqueFunction<void(DrainEnd)> on_end_;
};

}  // namespace detail

// Starts draining `sub` on the worker pool: `on_item` is called for each item
// in order, one call at a time, on worker threads (an exception from it is
// swallowed and the drain goes on). On Closed or Lagged the drain stops and
// calls `on_end` (if given) once, on a worker. The drain owns the
// subscription and lives, independent of the caller, until then. Starts the
// worker pool if needed; throws like WorkerPool::instance() if it cannot.
template <class T>
void start_drain(Subscription<T> sub, runtime::UniqueFunction<void(const Item<T>&)> on_item,
                 runtime::UniqueFunction<void(DrainEnd)> on_end = nullptr) {
  auto drain = std::make_shared<detail::Drain<T>>(std::move(sub), std::move(on_item),
                                                  std::move(on_end));
  runtime::WorkerPool::instance().post([drain] { drain->step(); });
}

}  // namespace runbelt::channel
