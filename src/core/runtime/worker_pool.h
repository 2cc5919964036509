// The background runtime: a small, fixed pool of worker threads.
//
// Nothing on a worker ever blocks waiting for a channel item or a lock; such
// waits are continuations that the publisher (or the lock's releaser) posts
// here. That is why a handful of threads serves any number of readers.
//
// Threading contract:
//  - post() may be called from any thread, including a thread holding the
//    Python interpreter lock and the workers themselves. It never waits for
//    a task to finish or for queue space; its only lock is held for a push.
//  - Tasks run on the workers in roughly the order they were posted (strict
//    FIFO with one thread). An exception escaping a task is swallowed.
//  - The process-wide instance() is created on first use and deliberately
//    never destroyed, so letting the process exit without shutdown() is safe
//    as far as the pool goes: no static destructor joins or frees anything
//    while workers may still run. What the tasks themselves touch at exit is
//    their owners' business.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/unique_function.h"

namespace runbelt::runtime {

class WorkerPool {
 public:
  // The process-wide pool, started on the first call with
  // default_thread_count() threads. Throws std::system_error if no thread
  // can be started; a later call then tries again.
  static WorkerPool& instance();

  // The process-wide pool if instance() has created it, else nullptr. Lets an
  // exit hook stop the pool without starting it.
  static WorkerPool* instance_if_created();

  // hardware_concurrency() bounded to [2, 4]: enough that one slow task does
  // not stall every reader, few enough to stay a small cost per process.
  static std::size_t default_thread_count();

  // Starts a private pool of `threads` workers (at least one).
  explicit WorkerPool(std::size_t threads);

  // Shuts the pool down (see shutdown()).
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. Returns false, and destroys the task unrun, once
  // shutdown() has begun.
  bool post(Task task);

  // Stops accepting tasks, lets each worker finish the task it is running,
  // and joins the workers. Tasks still queued are not run: they are handed
  // back so the caller decides where their captures are released (for
  // example after re-taking the interpreter lock).
  //
  // Joining waits for running tasks, so a caller holding a lock that a task
  // may want (the interpreter lock) must release it around this call. Called
  // from one of the pool's own tasks it stops the pool but joins nothing; a
  // later call from outside the pool joins. Further calls return an empty
  // list. A private pool must not be destroyed by one of its own tasks.
  //
  // After the process-wide pool is shut down, channel wake-ups and lock
  // hand-overs are dropped with their continuations: pending reads never
  // complete. Shut it down only when no asynchronous work matters any more.
  std::vector<Task> shutdown();

  // Number of worker threads started.
  std::size_t thread_count() const { return thread_count_; }

  // Whether the calling thread is one of this pool's workers.
  bool on_worker_thread() const;

 private:
  void run();

  const std::size_t thread_count_;
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<Task> queue_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::vector<std::thread> threads_;
  std::mutex join_mu_;  // serialises shutdown() callers around the joins
};

}  // namespace runbelt::runtime
