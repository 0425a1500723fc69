// The threads that run the API's handlers, away from the threads that do the network I/O.
//
// A handler may block for seconds on a host command. The pool therefore keeps its idle threads for
// reuse and starts a new thread whenever every thread is busy, so that no handler waits behind
// another; only past `maxThreads` does work queue for the first thread to come free, which bounds
// what a flood of requests can take (each busy thread may be running a child process). A thread
// left idle for `linger` ends, so a burst does not hold its threads for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace trellick::remote {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds linger);
  // Shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a pool thread. A job must not throw; anything it throws is logged and dropped.
  void Post(std::function<void()> job);
  // Waits for the running jobs to end and drops those not started. Idempotent.
  void Shutdown();
  // The number of threads alive now.
  std::size_t Threads() const;

 private:
  void work();
  void spawnLocked();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable allEnded_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> running_;
  std::vector<std::thread> finished_;  // ended threads, joined at the next opportunity
};

}  // namespace trellick::remote
