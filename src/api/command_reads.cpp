#include "api/command_reads.h"

#include <algorithm>

#include "api/answers.h"

namespace trellick::api {

CommandReads::CommandReads(std::size_t running, std::size_t waiting) : waiting_(waiting) {
  const std::size_t workers = std::max<std::size_t>(running, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
  }
}

CommandReads::~CommandReads() { Stop(); }

std::optional<CommandReads::Ticket> CommandReads::Submit(const std::string& key, Handler handler,
                                                         std::shared_ptr<const Request> request,
                                                         Deliver deliver) {
  Ticket ticket = 0;
  {
    std::lock_guard lock(m_);
    if (stopped_ || pendingByTicket_.size() >= waiting_) return std::nullopt;
    ticket = ++lastTicket_;
    auto& run = pendingByKey_[key];
    if (!run) {
      run = std::make_shared<Run>(Run{key, std::move(handler), std::move(request), {}});
      pending_.push_back(run);
    }
    run->readers.emplace_back(ticket, std::move(deliver));
    pendingByTicket_.emplace(ticket, run);
  }
  queued_.notify_one();
  return ticket;
}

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
  for (auto& worker : workers_) worker.request_stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::deque<std::shared_ptr<Run>> dropped;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    dropped.swap(pending_);
    pendingByKey_.clear();
    pendingByTicket_.clear();
  }
  // Dropped unrun, outside the lock: their requests' connections close without an answer.
}

void CommandReads::work(const std::stop_token& stop) {
  while (true) {
    std::shared_ptr<Run> run;
    {
      std::unique_lock lock(m_);
      const bool queued = queued_.wait(lock, stop, [this] { return !pending_.empty(); });
      if (!queued || stop.stop_requested()) return;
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
