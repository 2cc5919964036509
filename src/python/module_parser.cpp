#include "python/module_parser.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/frame/msg_parser.h"
#include "python/args.h"
#include "python/callbacks.h"
#include "python/once.h"

namespace runbelt::py {
namespace {

// The parser behind did_receive_data, guarded by a process-wide lock held
// for the whole call, callbacks included.
struct ModuleParser {
  MsgParser parser{"treadmill-device", MsgType::Treadmill, python_payload_handler()};
  std::mutex mu;
  // The thread inside the parser, so that a callback feeding it again is
  // recognised; its bytes wait in `deferred` until the outer call is done.
  std::atomic<std::thread::id> owner{};
  std::deque<std::vector<std::uint8_t>> deferred;
};

LazyGlobal<ModuleParser> g_module_parser;

// Takes the lock without holding the interpreter lock while waiting: the
// holder may be inside a callback that needs the interpreter lock back.
std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mu) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS;
    lock.lock();
    Py_END_ALLOW_THREADS;
  }
  return lock;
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
    ModuleParser& mp = g_module_parser.get([] { return new ModuleParser; });
    const auto self = std::this_thread::get_id();
    if (mp.owner.load(std::memory_order_relaxed) == self) {
      // Re-entered from a callback of this very call: keep the bytes for later.
      mp.deferred.emplace_back(data.span().begin(), data.span().end());
      Py_RETURN_NONE;
    }
    auto lock = lock_releasing_gil(mp.mu);
    mp.owner.store(self, std::memory_order_relaxed);
    struct ClearOwner {
      ModuleParser& mp;
      ~ClearOwner() { mp.owner.store(std::thread::id{}, std::memory_order_relaxed); }
    } clear_owner{mp};

    mp.parser.receive_data(data.span());
    while (!mp.deferred.empty()) {
      const std::vector<std::uint8_t> chunk = std::move(mp.deferred.front());
      mp.deferred.pop_front();
      mp.parser.receive_data(chunk);
    }
    Py_RETURN_NONE;
  });
}

}  // namespace runbelt::py
