#include "api/loop_threads.h"

#include <system_error>
#include <utility>

#include "base/log.h"

namespace trellick::api {

namespace {
// The slot of the loop thread running on this thread, if any.
thread_local void* tCurrentSlot = nullptr;
// After this many quiet checks in a row the monitor sleeps until a handler starts.
constexpr int kQuietChecksBeforeSleep = 200;
}  // namespace

namespace {
LoopThreadsOptions normalized(LoopThreadsOptions o) {
  if (o.coreThreads == 0) o.coreThreads = 1;
  if (o.maxThreads < o.coreThreads) o.maxThreads = o.coreThreads;
  return o;
}
}  // namespace

LoopThreads::LoopThreads(boost::asio::io_context& ioc, LoopThreadsOptions options)
    : ioc_(ioc), options_(normalized(options)) {}

LoopThreads::~LoopThreads() { Stop(); }

std::int64_t LoopThreads::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void LoopThreads::Start() {
  std::lock_guard lock(m_);
  if (started_) return;
  started_ = true;
  // The loop keeps running while it has nothing to do.
  work_.emplace(ioc_.get_executor());
  for (std::size_t i = 0; i < options_.coreThreads; ++i) spawnLocked();
  monitor_ = std::thread([this] { monitor(); });
}

std::size_t LoopThreads::Threads() const {
  std::lock_guard lock(m_);
  return workers_.size();
}

void LoopThreads::spawnLocked() {
  try {
    auto slot = std::make_unique<Slot>();
    Slot* raw = slot.get();
    std::thread t([this, raw] { run(raw); });
    const auto id = t.get_id();
    workers_.emplace(id, Worker{std::move(t), std::move(slot)});
  } catch (const std::system_error& e) {
    // Out of threads for now: the monitor tries again after the next stall.
    base::Errorf("http: cannot start a server thread: %s", e.what());
  }
}

void LoopThreads::run(Slot* slot) {
  tCurrentSlot = slot;
  for (;;) {
    const std::size_t ran = ioc_.run_for(options_.linger);
    if (ioc_.stopped()) break;
    if (ran == 0) {
      std::lock_guard lock(m_);
      if (!stopping_ && workers_.size() > options_.coreThreads) {
        // Nothing to do for a whole linger: this added thread ends.
        auto self = workers_.extract(std::this_thread::get_id());
        finished_.push_back(std::move(self.mapped().thread));
        tCurrentSlot = nullptr;
        return;  // the slot went with the map node
      }
    }
  }
  tCurrentSlot = nullptr;
}

LoopThreads::InHandler::InHandler(LoopThreads& loops) : loops_(loops) {
  if (auto* slot = static_cast<Slot*>(tCurrentSlot)) slot->since.store(now());
  loops_.active_.fetch_add(1);
  if (loops_.monitorAsleep_.load()) {
    std::lock_guard lock(loops_.m_);
    loops_.cv_.notify_all();
  }
}

LoopThreads::InHandler::~InHandler() {
  if (auto* slot = static_cast<Slot*>(tCurrentSlot)) slot->since.store(0);
  loops_.active_.fetch_sub(1);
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
  const std::int64_t stall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.stall).count();
  std::unique_lock lock(m_);
  int quiet = 0;
  while (!stopping_) {
    if (quiet >= kQuietChecksBeforeSleep) {
      // No handler has run for a while: sleep until one starts instead of checking on a timer.
      monitorAsleep_.store(true);
      cv_.wait(lock, [this] { return stopping_ || active_.load() > 0; });
      monitorAsleep_.store(false);
      quiet = 0;
      continue;
    }
    cv_.wait_for(lock, options_.stall);
    if (stopping_) break;
    joinFinished(lock);
    if (active_.load() == 0) {
      ++quiet;
      continue;
    }
    quiet = 0;
    const std::int64_t t = now();
    bool allHeld = !workers_.empty();
    for (const auto& [id, worker] : workers_) {
      const std::int64_t since = worker.slot->since.load();
      if (since == 0 || t - since < stall) {
        allHeld = false;
        break;
      }
    }
    if (allHeld && workers_.size() < options_.maxThreads) spawnLocked();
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
  for (auto& [id, worker] : workers_) all.push_back(std::move(worker.thread));
  lock.unlock();
  // Threads inside a handler end once the handler returns.
  for (auto& t : all) t.join();
  lock.lock();
  workers_.clear();
  work_.reset();
}

}  // namespace trellick::api
