// The threads that run the HTTP server's event loop, and its handlers on the loop itself.
//
// Handlers run on the loop's threads, so a quick answer costs no hand-over between threads. A
// handler may block for seconds on a host command, though, holding its thread. A monitor therefore
// watches the threads: when every one of them has been inside a handler for `stall`, it adds a
// thread, so that the other connections and the accept loop go on while the slow handlers wait;
// and again after each further stall, up to `maxThreads`, past which new work waits for a thread
// to come free (each held thread may be waiting on a child process: the ceiling bounds what a
// flood of requests can take). Added threads end after `linger` without work.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

  // Marks the calling loop thread as inside a handler for the life of the object.
  class InHandler {
   public:
    explicit InHandler(LoopThreads& loops);
    ~InHandler();
    InHandler(const InHandler&) = delete;
    InHandler& operator=(const InHandler&) = delete;

   private:
    LoopThreads& loops_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  // What the monitor knows of one thread: since when it has been inside a handler (0: it is not).
  struct Slot {
    std::atomic<std::int64_t> since{0};
  };
  struct Worker {
    std::thread thread;
    std::unique_ptr<Slot> slot;
  };

  static std::int64_t now();
  void run(Slot* slot);
  void monitor();
  void spawnLocked();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  boost::asio::io_context& ioc_;
  const LoopThreadsOptions options_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  mutable std::mutex m_;
  std::condition_variable cv_;  // the monitor: a handler started after a quiet time, or stopping
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<int> active_{0};  // handlers running
  std::atomic<bool> monitorAsleep_{false};
  std::map<std::thread::id, Worker> workers_;
  std::vector<std::thread> finished_;  // ended threads, joined at the next opportunity
  std::thread monitor_;
};

}  // namespace trellick::api
