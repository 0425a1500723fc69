// The one queue of host changes. Requests that change the host (settings, clock, addressing, swap)
// run one at a time on a worker of their own, so that none of them holds an event-loop thread
// while it waits its turn or runs its commands; reads go on answering meanwhile. The queue is
// bounded: when it is full a new change is refused at once rather than left to pile up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trellick::api {

class HostChangeQueue {
 public:
  // `waiting`: how many changes may wait behind the one that runs.
  explicit HostChangeQueue(std::size_t waiting);
  // Stop().
  ~HostChangeQueue();
  HostChangeQueue(const HostChangeQueue&) = delete;
  HostChangeQueue& operator=(const HostChangeQueue&) = delete;

  // Queues a change; false when the queue is full (the change is not run).
  bool TryPush(std::function<void()> change);
  // Lets the change that runs finish, drops those still waiting (and what they hold), ends the
  // worker and refuses every later change. Idempotent.
  void Stop();

 private:
  void work(const std::stop_token& stop);

  const std::size_t waiting_;
  std::mutex m_;
  std::condition_variable_any queued_;
  std::deque<std::function<void()>> changes_;
  bool stopped_ = false;
  // Last: it starts once the members above exist, and is joined before they go.
  std::jthread worker_;
};

}  // namespace trellick::api
