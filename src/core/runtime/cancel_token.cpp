#include "core/runtime/cancel_token.h"

#include <algorithm>

namespace runbelt::runtime {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::pair<HookId, Task>> hooks;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    hooks.swap(state_->hooks);
  }
  // Outside the lock: a hook may drop the last reference to something whose
  // teardown calls back into this token.
  for (auto& entry : hooks) {
    try {
      entry.second();
    } catch (...) {
      // One failing hook must not keep the others from withdrawing waits.
    }
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

CancelToken::HookId CancelToken::on_cancel(Task hook) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->cancelled) return 0;
  const HookId id = state_->next_id++;
  state_->hooks.emplace_back(id, std::move(hook));
  return id;
}

void CancelToken::remove_hook(HookId id) const {
  Task dropped;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = std::find_if(state_->hooks.begin(), state_->hooks.end(),
                         [id](const auto& entry) { return entry.first == id; });
  if (it == state_->hooks.end()) return;
  dropped = std::move(it->second);
  state_->hooks.erase(it);
  // `dropped` is destroyed after the lock guard (declared first, dies last).
}

}  // namespace runbelt::runtime
