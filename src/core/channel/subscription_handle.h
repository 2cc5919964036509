// A subscription shared by several asynchronous readers.
//
// Reads through one handle take turns in the order they asked (the lock is
// first-come, first-served), so two overlapping reads of one stream never
// see the same item or skip one.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/channel/broadcast.h"
#include "core/runtime/async_mutex.h"

namespace runbelt::channel {

// A subscription plus the lock its readers take turns on; shared by
// std::shared_ptr between the object that owns the stream and its reads.
template <class T>
struct SubscriptionHandle {
  // Takes over `sub`.
  explicit SubscriptionHandle(Subscription<T> sub) : subscription(std::move(sub)) {}

  // Serialises readers of `subscription`; hold it across a whole read.
  runtime::AsyncMutex mutex;
  // The reading position the readers share.
  Subscription<T> subscription;
  // An outcome that a read took but whose reader had gone meanwhile: the
  // next read gets it before anything newer. Only touched with `mutex` held.
  std::optional<RecvResult<T>> returned;

  // The next outcome for a reader holding `mutex`: what a read gave back,
  // else the subscription's own.
  RecvResult<T> next() {
    if (!returned) return subscription.try_recv();
    RecvResult<T> r = std::move(*returned);
    returned.reset();
    return r;
  }
};

// Wraps a subscription in a new shared handle.
template <class T>
std::shared_ptr<SubscriptionHandle<T>> make_subscription_handle(Subscription<T> sub) {
  return std::make_shared<SubscriptionHandle<T>>(std::move(sub));
}

}  // namespace runbelt::channel
