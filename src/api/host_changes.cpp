/*
 * One worker thread runs host changes in FIFO order. TryPush appends a change under m_ and wakes
 * the worker, which pops it under the lock and runs it outside the lock. The waiting gauge is set
 * under the lock on each push, pop and stop, so it counts only the changes not yet started.
 */
#include "api/host_changes.h"

#include <utility>

#include "base/agent_metrics.h"

namespace trellick::api {

namespace {

base::metrics::Family& waitingChanges() { return base::metrics::Agent().hostChangesWaiting; }

}  // namespace

HostChangeQueue::HostChangeQueue(std::size_t waiting)
    : waiting_(waiting), worker_([this](const std::stop_token& stop) { work(stop); }) {}

HostChangeQueue::~HostChangeQueue() { Stop(); }

void HostChangeQueue::Stop() {
  // The in-flight change completes first. The stoppable wait then returns false, and the worker
  // exits without taking the changes still queued.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    dropped.swap(changes_);
    waitingChanges().Set({}, 0);
  }
  // Dropped unrun, outside the lock: their requests' connections close without an answer.
}

bool HostChangeQueue::TryPush(std::function<void()> change) {
  {
    std::lock_guard lock(m_);
    if (stopped_ || changes_.size() >= waiting_) return false;
    changes_.push_back(std::move(change));
    waitingChanges().Set({}, static_cast<double>(changes_.size()));
  }
  queued_.notify_one();
  return true;
}

void HostChangeQueue::work(const std::stop_token& stop) {
  while (true) {
    std::function<void()> change;
    {
      std::unique_lock lock(m_);
      const bool queued = queued_.wait(lock, stop, [this] { return !changes_.empty(); });
      // The stop check also covers a wake with changes still queued, so they are dropped rather
      // than run.
      if (!queued || stop.stop_requested()) return;
      change = std::move(changes_.front());
      changes_.pop_front();
      waitingChanges().Set({}, static_cast<double>(changes_.size()));
    }
    change();
  }
}

}  // namespace trellick::api
