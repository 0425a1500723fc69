// The threads that run the HTTP server's event loop, and its handlers on the loop itself.
//
// Handlers run on the loop's threads, so a quick answer costs no hand-over between threads. A
// handler may block for seconds on a host command, though, holding its thread. So when a handler
// starts while every other loop thread is inside a handler too, the pool arms a deadline `stall`
// ahead; if at that moment every thread is still held (none has come free since), one more thread
// takes up the loop, so that the other connections and the accept loop go on while the slow
// handlers wait. Again after each further stall, up to `maxThreads`, past which new work waits for
// a thread to come free (each held thread may be waiting on a child process: the ceiling bounds
// what a flood of requests can take). An added thread ends after `linger` without work, unless it
// is the last free one.
//
// Idle means idle: the core threads wait in the loop without a time-out, and the monitor that adds
// threads sleeps without one while any thread is free; nothing here wakes on a timer unless every
// thread is busy. Only added threads, while they linger, look at their deadline (once a second,
// as the event loop checks a deadline).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace trellick::api {

struct LoopThreadsOptions {
  std::size_t coreThreads = 1;
  std::size_t maxThreads = 256;
  std::chrono::milliseconds stall{5};
  std::chrono::milliseconds linger{30000};
};

class LoopThreads {
 public:
  LoopThreads(boost::asio::io_context& ioc, LoopThreadsOptions options);
  // Stop().
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Starts the core threads and the monitor.
  void Start();
  // Stops the loop and waits for every thread, including those still inside a handler.
  // Idempotent.
  void Stop();
  // The number of loop threads alive now.
  std::size_t Threads() const;

  // Marks the calling loop thread as inside a handler for the life of the object. On a thread that
  // is not one of these loop threads it does nothing.
  class InHandler {
   public:
    explicit InHandler(LoopThreads& loops);
    ~InHandler();
    InHandler(const InHandler&) = delete;
    InHandler& operator=(const InHandler&) = delete;

   private:
    LoopThreads* loops_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  // Core threads run the loop until it stops; added threads end after a linger without work.
  enum class Role { Core, Added };

  void run(Role role);
  bool mayEndLocked() const;
  void enterHandler();
  void leaveHandler();
  bool allBusyLocked() const;
  void monitor();
  void spawnLocked(Role role);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  boost::asio::io_context& ioc_;
  const LoopThreadsOptions options_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  // Everything below is guarded by m_.
  mutable std::mutex m_;
  // Wakes the monitor: every thread became busy while it slept, an added thread ended, stopping.
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  std::size_t busy_ = 0;              // loop threads inside a handler
  Clock::time_point allBusySince_{};  // when the last free thread entered a handler
  bool armed_ = false;                // the monitor will look again by itself (it has a deadline)
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> finished_;  // ended threads, joined by the monitor or by Stop()
  std::thread monitor_;
};

}  // namespace trellick::api
