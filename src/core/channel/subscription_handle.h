// A subscription shared by several asynchronous readers.
//
// Reads through one handle take turns in the order they asked (the lock is
// first-come, first-served), so two overlapping reads of one stream never
// see the same item or skip one.
#pragma once

#include <memory>
#include <utility>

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
};

// Wraps a subscription in a new shared handle.
template <class T>
std::shared_ptr<SubscriptionHandle<T>> make_subscription_handle(Subscription<T> sub) {
  return std::make_shared<SubscriptionHandle<T>>(std::move(sub));
}

}  // namespace runbelt::channel
