// Borrow state of Python objects whose methods must not overlap (a callback
// re-entering the object that is calling it).
#pragma once

namespace runbelt::py {

// Only touched with the interpreter lock held, so a plain counter does:
// -1 exclusive, n > 0 shared.
class BorrowState {
 public:
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  bool try_shared() {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  void release() { state_ = state_ < 0 ? 0 : state_ - 1; }

 private:
  int state_ = 0;
};

// Releases a borrow when the scope ends, however it ends.
class BorrowGuard {
 public:
  explicit BorrowGuard(BorrowState& state) : state_(state) {}
  ~BorrowGuard() { state_.release(); }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  BorrowState& state_;
};

}  // namespace runbelt::py
