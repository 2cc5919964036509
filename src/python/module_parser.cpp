#include "python/module_parser.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <pthread.h>
#include <vector>

#include "core/frame/msg_parser.h"
#include "python/args.h"
#include "python/callbacks.h"
#include "python/once.h"

namespace runbelt::py {
namespace {

// The parser behind did_receive_data. One thread at a time runs it, for the
// whole call, callbacks included.
//
// The claim is made and given back with the interpreter lock held, which is
// what orders it: an uncontended call pays no lock of its own. A thread that
// finds the parser taken (its owner let the interpreter lock go inside a
// callback) waits on `freed` without the interpreter lock and tries again
// after each release. Meanwhile the owner may go on calling, as with a plain
// mutex, which keeps contended calls cheap; but once threads have waited
// kTurn, the parser is kept for them when it is given back, so that a thread
// calling in a loop cannot starve them. The fields are atomics (all relaxed)
// only because a thread the interpreter stops at exit unwinds through the
// release without the interpreter lock.
struct ModuleParser {
  std::optional<MsgParser> parser{std::in_place, "treadmill-device", MsgType::Treadmill,
                                  python_payload_handler()};
  // Set in a forked child whose parser was inside a call that never ends
  // there: its buffer is mid-chunk, so the child's first call starts afresh.
  std::atomic<bool> stale{false};
  // The thread inside the parser, so that a callback feeding it again is
  // recognised; its bytes wait in `deferred` until the outer call is done.
  std::atomic<std::thread::id> owner{};
  std::atomic<int> waiting{0};
  // When the threads now waiting were last passed over: the first began to
  // wait, or one of them took its turn.
  std::atomic<std::int64_t> waiting_since{0};
  // Given back after the waiters had waited kTurn: the next owner is one of them.
  std::atomic<bool> reserved{false};
  std::deque<std::vector<std::uint8_t>> deferred;

  std::mutex mu;
  std::condition_variable freed;
  std::uint64_t releases = 0;  // guarded by mu
};

LazyGlobal<ModuleParser> g_module_parser;

constexpr auto kRelaxed = std::memory_order_relaxed;
// How long waiting threads let the owner go on: the interpreter's own
// default switch interval.
constexpr std::chrono::nanoseconds kTurn = std::chrono::milliseconds(5);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Called with the interpreter lock held; returns with it held, after the
// parser has been given back at least once.
[[gnu::noinline]] void wait_turn(ModuleParser& mp) {
  std::unique_lock<std::mutex> lock(mp.mu);
  const std::uint64_t seen = mp.releases;
  Py_BEGIN_ALLOW_THREADS;
  mp.freed.wait(lock, [&] { return mp.releases != seen; });
  lock.unlock();
  Py_END_ALLOW_THREADS;
}

[[gnu::noinline]] void wake_waiters(ModuleParser& mp) {
  {
    std::lock_guard<std::mutex> lock(mp.mu);
    ++mp.releases;
  }
  mp.freed.notify_all();
}

void claim(ModuleParser& mp, std::thread::id self) {
  if (mp.owner.load(kRelaxed) == std::thread::id{} && !mp.reserved.load(kRelaxed)) {
    mp.owner.store(self, kRelaxed);
    return;
  }
  if (mp.waiting.fetch_add(1, kRelaxed) == 0) mp.waiting_since.store(now_ns(), kRelaxed);
  // Whatever ends the wait, this thread stops waiting; if it unwinds
  // without taking a parser kept for the waiters, the turn passes on.
  struct Leave {
    ModuleParser& mp;
    bool claimed = false;
    ~Leave() {
      const int left = mp.waiting.fetch_sub(1, kRelaxed) - 1;
      if (claimed || mp.owner.load(kRelaxed) != std::thread::id{} ||
          !mp.reserved.load(kRelaxed)) {
        return;
      }
      if (left > 0) {
        wake_waiters(mp);
      } else {
        mp.reserved.store(false, kRelaxed);
      }
    }
  } leave{mp};
  for (;;) {
    wait_turn(mp);
    if (mp.owner.load(kRelaxed) == std::thread::id{}) break;
  }
  mp.reserved.store(false, kRelaxed);
  mp.owner.store(self, kRelaxed);
  mp.waiting_since.store(now_ns(), kRelaxed);  // the others' turn starts again
  leave.claimed = true;
}

// A forked child has only the thread that forked. A claim held or awaited by
// any other thread would never be given back there, and `mu` may have been
// held by one of them: the child starts with the parser free, and with a new
// one if the old was in the middle of a call. The bytes that a vanished call
// deferred go with it. No Python here (nor a new parser, whose creation may
// log): the interpreter is not yet fit for use in the child when this runs.
void reset_claim_in_child() {
  ModuleParser* mp = g_module_parser.get_if_created();
  if (!mp) return;
  const std::thread::id self = std::this_thread::get_id();
  const std::thread::id owner = mp->owner.load(kRelaxed);
  if (owner != self && owner != std::thread::id{}) {
    mp->owner.store(std::thread::id{}, kRelaxed);
    mp->deferred.clear();
    mp->stale.store(true, kRelaxed);
  }
  mp->waiting.store(0, kRelaxed);
  mp->reserved.store(false, kRelaxed);
  new (&mp->mu) std::mutex;
  new (&mp->freed) std::condition_variable;
}

ModuleParser* make_module_parser() {
  auto* mp = new ModuleParser;
  pthread_atfork(nullptr, nullptr, reset_claim_in_child);
  return mp;
}

void release(ModuleParser& mp) {
  mp.owner.store(std::thread::id{}, kRelaxed);
  if (mp.waiting.load(kRelaxed) > 0) {
    if (now_ns() - mp.waiting_since.load(kRelaxed) >= kTurn.count()) {
      mp.reserved.store(true, kRelaxed);
    }
    wake_waiters(mp);
  }
}

}  // namespace

PyObject* did_receive_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* obj = nullptr;
    ByteArg data;
    if (!parse_args("did_receive_data", {"data"}, args, nargs, kwnames, &obj) ||
        !data.extract(obj, "data")) {
      return nullptr;
    }
    ModuleParser& mp = g_module_parser.get(make_module_parser);
    const auto self = std::this_thread::get_id();
    if (mp.owner.load(kRelaxed) == self) {
      // Re-entered from a callback of this very call: keep the bytes for later.
      mp.deferred.emplace_back(data.span().begin(), data.span().end());
      Py_RETURN_NONE;
    }
    claim(mp, self);
    struct Release {
      ModuleParser& mp;
      ~Release() { release(mp); }
    } release_on_exit{mp};

    if (mp.stale.load(kRelaxed)) [[unlikely]] {
      mp.stale.store(false, kRelaxed);
      mp.parser.reset();
      mp.parser.emplace("treadmill-device", MsgType::Treadmill, python_payload_handler());
    }
    mp.parser->receive_data(data.span());
    while (!mp.deferred.empty()) {
      const std::vector<std::uint8_t> chunk = std::move(mp.deferred.front());
      mp.deferred.pop_front();
      mp.parser->receive_data(chunk);
    }
    Py_RETURN_NONE;
  });
}

}  // namespace runbelt::py
