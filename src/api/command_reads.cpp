/*
 * Runs host-command reads on a small on-demand pool, merging identical waiting reads. Submit files
 * each read under its key, either joining a pending Run or creating one and starting a worker. A
 * worker takes Runs from the front of pending_, unlinks them from both maps under m_, runs the
 * handler outside the lock and hands the one answer to every reader. Workers exit once the queue
 * is empty and leave their id in ended_ for the next startWorker to join.
 */
#include "api/command_reads.h"

#include <algorithm>
#include <system_error>

#include "api/answers.h"
#include "base/log.h"

namespace trellick::api {

// Clamping keeps a running of 0 from stalling every read; a waiting of 0 refuses every Submit.
CommandReads::CommandReads(std::size_t running, std::size_t waiting)
    : running_(std::max<std::size_t>(running, 1)), waiting_(waiting) {}

CommandReads::~CommandReads() { Stop(); }

std::optional<CommandReads::Ticket> CommandReads::Submit(const std::string& key, Handler handler,
                                                         std::shared_ptr<const Request> request,
                                                         Deliver deliver) {
  std::lock_guard lock(m_);
  // The bound counts waiting reads, not runs: with waiting 8 and eight identical reads sharing one
  // run, a ninth is refused even though it could share.
  if (stopped_ || pendingByTicket_.size() >= waiting_) return std::nullopt;
  const Ticket ticket = ++lastTicket_;
  // operator[] inserts a null entry for a new key. Because a worker erases the key once it takes
  // the run, a read arriving after that start gets a fresh run.
  auto& run = pendingByKey_[key];
  if (!run) {
    run = std::make_shared<Run>(Run{key, std::move(handler), std::move(request), {}});
    pending_.push_back(run);
    startWorker();
  }
  run->readers.emplace_back(ticket, std::move(deliver));
  pendingByTicket_.emplace(ticket, run);
  return ticket;
}

// When the last reader of a run leaves, the run is removed entirely, so its handler is never run
// for nobody.
bool CommandReads::Withdraw(Ticket ticket) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(m_);
    const auto found = pendingByTicket_.find(ticket);
    if (found == pendingByTicket_.end()) return false;
    run = std::move(found->second);
    pendingByTicket_.erase(found);
    std::erase_if(run->readers, [ticket](const auto& reader) { return reader.first == ticket; });
    if (run->readers.empty()) {
      pendingByKey_.erase(run->key);
      std::erase(pending_, run);
    }
  }
  // What the reader held goes outside the lock.
  return true;
}

void CommandReads::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(m_);
    // Set before the joins, so Submit refuses new reads while the workers finish.
    stopped_ = true;
    workers.swap(workers_);
  }
  // All threads are asked to stop before any is joined, so they wind down together. Each finishes
  // its current run and then sees the stop at its next check.
  for (auto& worker : workers) worker.request_stop();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  std::deque<std::shared_ptr<Run>> dropped;
  {
    std::lock_guard lock(m_);
    dropped.swap(pending_);
    pendingByKey_.clear();
    pendingByTicket_.clear();
  }
  // Dropped unrun, outside the lock: their requests' connections close without an answer.
}

void CommandReads::startWorker() {
  // working_ counts threads that have not yet passed their exit check in work.
  if (working_ >= running_) return;
  for (const auto id : ended_) {
    // An ended worker only returns once it has told so (under the lock): the join is short.
    const auto found = std::ranges::find(workers_, id, &std::jthread::get_id);
    if (found == workers_.end()) continue;
    found->join();
    workers_.erase(found);
  }
  ended_.clear();
  try {
    workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
    ++working_;
  } catch (const std::system_error& e) {
    // No thread to be had: the run waits for a worker at work, or its reads for their time-out.
    base::Errorf("Error starting a worker for the reads that run host commands: %s", e.what());
  }
}

// Tickets are erased before the handler runs, so from then on Withdraw returns false and the
// reader is certain to be delivered. Every reader receives the same ResponseWriter.
void CommandReads::work(const std::stop_token& stop) {
  while (true) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(m_);
      if (pending_.empty() || stop.stop_requested()) {
        --working_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      run = std::move(pending_.front());
      pending_.pop_front();
      pendingByKey_.erase(run->key);
      for (const auto& reader : run->readers) pendingByTicket_.erase(reader.first);
    }
    ResponseWriter answer;
    RunHandler(run->handler, answer, *run->request);
    for (const auto& reader : run->readers) reader.second(answer);
  }
}

}  // namespace trellick::api
