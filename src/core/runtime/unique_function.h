// A move-only, type-erased callable.
//
// std::function insists on copyable targets, but the continuations handed
// around by the runtime own things that must not be duplicated (a reference to
// a Python future is released exactly once, on a thread of the owner's
// choosing). This wrapper only ever moves its target, so such owners can be
// captured by value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace runbelt::runtime {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  // An empty function; calling it is undefined.
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}  // NOLINT: implicit like std::function

  // Wraps any callable with a matching signature, copyable or not.
  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                     std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f)  // NOLINT: implicit like std::function
      : target_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  // Whether a target is held.
  explicit operator bool() const { return target_ != nullptr; }

  // Calls the target. The function must not be empty.
  R operator()(Args... args) { return target_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    R call(Args... args) override { return std::invoke(fn, std::forward<Args>(args)...); }
    F fn;
  };

  std::unique_ptr<Concept> target_;
};

// A unit of work for the worker pool.
using Task = UniqueFunction<void()>;

}  // namespace runbelt::runtime
