#include "remote/worker_pool.h"

#include <exception>
#include <system_error>
#include <utility>

#include "util/log.h"

namespace trellick::remote {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds linger)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), linger_(linger) {}

WorkerPool::~WorkerPool() { Shutdown(); }

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(m_);
  return running_.size();
}

void WorkerPool::Post(std::function<void()> job) {
  std::unique_lock lock(m_);
  if (stopping_) return;
  joinFinished(lock);
  jobs_.push_back(std::move(job));
  // Idle threads may already have been woken for earlier jobs; start a thread unless there are
  // enough of them for everything queued.
  if (idle_ < jobs_.size() && running_.size() < maxThreads_) {
    spawnLocked();
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::spawnLocked() {
  try {
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    running_.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    // Out of threads: the job waits for a thread that is already running.
    util::Errorf("http: cannot start a handler thread: %s", e.what());
    wake_.notify_one();
  }
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  auto ended = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : ended) t.join();
  lock.lock();
}

void WorkerPool::work() {
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, linger_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ || !woken) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      util::Errorf("http: handler job failed: %s", e.what());
    } catch (...) {
      util::Errorf("http: handler job failed");
    }
    job = nullptr;  // whatever the job held is released outside the lock
    lock.lock();
  }
  // This thread ends: hand its handle to whoever joins next.
  auto self = running_.extract(std::this_thread::get_id());
  finished_.push_back(std::move(self.mapped()));
  if (running_.empty()) allEnded_.notify_all();
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(m_);
  stopping_ = true;
  auto dropped = std::move(jobs_);
  jobs_.clear();
  wake_.notify_all();
  allEnded_.wait(lock, [this] { return running_.empty(); });
  auto ended = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : ended) t.join();
  dropped.clear();
}

}  // namespace trellick::remote
