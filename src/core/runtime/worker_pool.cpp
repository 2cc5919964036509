#include "core/runtime/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include <pthread.h>

namespace runbelt::runtime {
namespace {

std::atomic<WorkerPool*> g_instance{nullptr};
// Serialises the creation of the process-wide pool.
std::mutex g_create_mu;

// Identifies the pool a worker thread belongs to, so shutdown() from inside a
// task does not try to join its own thread.
thread_local const WorkerPool* t_current_pool = nullptr;

// A forked child has only the thread that forked: the pool's workers, and
// whatever they held locked, stayed behind. The child forgets the pool (it
// is leaked, like the process-wide pool always is) and starts its own on
// first use.
void forget_pool_in_child() {
  g_instance.store(nullptr, std::memory_order_relaxed);
  new (&g_create_mu) std::mutex;
  t_current_pool = nullptr;
}

}  // namespace

WorkerPool& WorkerPool::instance() {
  if (WorkerPool* p = g_instance.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_create_mu);
  if (WorkerPool* p = g_instance.load(std::memory_order_relaxed)) return *p;
  static const bool fork_handler = [] {
    return pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
  }();
  (void)fork_handler;
  // Leaked on purpose: destroying it at exit would join threads that may be
  // inside a task while the rest of the process is being torn down. If no
  // thread can be started this throws, and a later call tries again.
  auto* p = new WorkerPool(default_thread_count());
  g_instance.store(p, std::memory_order_release);
  return *p;
}

WorkerPool* WorkerPool::instance_if_created() {
  return g_instance.load(std::memory_order_acquire);
}

std::size_t WorkerPool::default_thread_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 2, 4);
}

WorkerPool::WorkerPool(std::size_t threads) : thread_count_(std::max<std::size_t>(threads, 1)) {
  threads_.reserve(thread_count_);
  try {
    for (std::size_t i = 0; i < thread_count_; ++i) {
      threads_.emplace_back([this] { run(); });
    }
  } catch (...) {
    // Without this the started workers would outlive a pool that never
    // finished constructing.
    shutdown();
    throw;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(Task task) {
  if (!task) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  work_ready_.notify_one();
  return true;
}

std::vector<Task> WorkerPool::shutdown() {
  std::deque<Task> unrun;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    unrun.swap(queue_);
  }
  work_ready_.notify_all();

  // A worker cannot join itself, and waiting on join_mu_ here could wait for
  // a caller that is joining this very thread; the workers are joined by the
  // next shutdown() from outside the pool (or the destructor).
  if (!on_worker_thread()) {
    std::lock_guard<std::mutex> lock(join_mu_);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  return std::vector<Task>(std::make_move_iterator(unrun.begin()),
                           std::make_move_iterator(unrun.end()));
}

bool WorkerPool::on_worker_thread() const { return t_current_pool == this; }

void WorkerPool::run() {
  t_current_pool = this;
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task has nowhere to report to; losing the worker would be worse.
      // A forced unwind (the thread being cancelled) has no exception object
      // and must not be swallowed.
      if (!std::current_exception()) throw;
    }
    // Captures are released here, still inside the worker, before it sleeps.
    task = nullptr;
  }
}

}  // namespace runbelt::runtime
