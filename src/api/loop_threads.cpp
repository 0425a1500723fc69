#include "api/loop_threads.h"

#include <system_error>
#include <utility>

#include "base/log.h"

namespace trellick::api {

namespace {

// The pool whose loop the calling thread runs, if any.
thread_local const LoopThreads* tLoopsOfThisThread = nullptr;

LoopThreadsOptions normalized(LoopThreadsOptions o) {
  if (o.coreThreads == 0) o.coreThreads = 1;
  if (o.maxThreads < o.coreThreads) o.maxThreads = o.coreThreads;
  return o;
}

}  // namespace

LoopThreads::LoopThreads(boost::asio::io_context& ioc, LoopThreadsOptions options)
    : ioc_(ioc), options_(normalized(options)) {}

LoopThreads::~LoopThreads() { Stop(); }

void LoopThreads::Start() {
  std::lock_guard lock(m_);
  if (started_ || stopping_) return;
  started_ = true;
  // The loop keeps running while it has nothing to do.
  work_.emplace(ioc_.get_executor());
  for (std::size_t i = 0; i < options_.coreThreads; ++i) spawnLocked(Role::Core);
  monitor_ = std::thread([this] { monitor(); });
}

std::size_t LoopThreads::Threads() const {
  std::lock_guard lock(m_);
  return workers_.size();
}

void LoopThreads::spawnLocked(Role role) {
  try {
    std::thread t([this, role] { run(role); });
    const auto id = t.get_id();
    workers_.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    // Out of threads for now: try again after another stall.
    base::Errorf("http: cannot start a server thread: %s", e.what());
    allBusySince_ = Clock::now();
  }
}

void LoopThreads::run(Role role) {
  tLoopsOfThisThread = this;
  if (role == Role::Core) {
    // No deadline: an idle core thread sleeps until there is work.
    ioc_.run();
    tLoopsOfThisThread = nullptr;
    return;
  }
  for (;;) {
    const std::size_t ran = ioc_.run_for(options_.linger);
    if (ioc_.stopped()) break;
    if (ran > 0) continue;
    std::lock_guard lock(m_);
    if (!mayEndLocked()) continue;
    // Nothing to do for a whole linger: this added thread ends, and the monitor joins it.
    auto self = workers_.extract(std::this_thread::get_id());
    finished_.push_back(std::move(self.mapped()));
    cv_.notify_all();
    break;
  }
  tLoopsOfThisThread = nullptr;
}

// An added thread may end unless the server is stopping (Stop() joins it) or it is the last thread
// free to run the loop: with it gone, no thread would take new work until a handler ends.
bool LoopThreads::mayEndLocked() const { return !stopping_ && busy_ + 1 < workers_.size(); }

LoopThreads::InHandler::InHandler(LoopThreads& loops)
    : loops_(tLoopsOfThisThread == &loops ? &loops : nullptr) {
  if (loops_ != nullptr) loops_->enterHandler();
}

LoopThreads::InHandler::~InHandler() {
  if (loops_ != nullptr) loops_->leaveHandler();
}

bool LoopThreads::allBusyLocked() const { return !workers_.empty() && busy_ >= workers_.size(); }

void LoopThreads::enterHandler() {
  {
    std::lock_guard lock(m_);
    ++busy_;
    if (!allBusyLocked()) return;
    // The last free thread has just been taken: the stall is counted from now.
    allBusySince_ = Clock::now();
    if (armed_ || workers_.size() >= options_.maxThreads) return;
    armed_ = true;
  }
  // Outside the lock, so that the monitor does not wake only to wait for it.
  cv_.notify_one();
}

void LoopThreads::leaveHandler() {
  std::lock_guard lock(m_);
  --busy_;
  // A monitor with a deadline finds the thread free when it looks; nothing to wake it for.
}

void LoopThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  auto ended = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : ended) t.join();
  lock.lock();
}

void LoopThreads::monitor() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    joinFinished(lock);
    if (stopping_) break;
    if (!allBusyLocked() || workers_.size() >= options_.maxThreads) {
      // A thread is free (or none may be added): sleep until a handler takes the last free one.
      armed_ = false;
      cv_.wait(lock);
      continue;
    }
    armed_ = true;
    const Clock::time_point due = allBusySince_ + options_.stall;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    // Every thread has been held for a whole stall: one more takes up the loop.
    spawnLocked(Role::Added);
  }
}

void LoopThreads::Stop() {
  std::unique_lock lock(m_);
  if (stopping_) return;
  stopping_ = true;
  cv_.notify_all();
  lock.unlock();
  if (monitor_.joinable()) monitor_.join();
  ioc_.stop();
  lock.lock();
  std::vector<std::thread> all = std::move(finished_);
  finished_.clear();
  for (auto& [id, thread] : workers_) all.push_back(std::move(thread));
  lock.unlock();
  // Threads inside a handler end once the handler returns.
  for (auto& t : all) t.join();
  lock.lock();
  workers_.clear();
  work_.reset();
}

}  // namespace trellick::api
