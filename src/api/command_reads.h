// The reads that run host commands (the clock reads, the status reads, the ping) take
// turns: at most a few run at once, each on a worker of its own, so that a flood of reads cannot
// keep hundreds of shells running on a board that also records video, and so that none of them
// holds an event-loop thread while it waits.
//
// Identical reads (same method and target) that wait at the same time share one run, and each gets
// its answer. A run starts only once every read it serves has arrived, so no read is answered with
// what the host looked like before it was asked. The waiting reads are bounded: beyond them a read
// is refused at once; and a read that waits too long is taken back by its connection
// (Withdraw) and answered that the agent is busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/http.h"

namespace trellick::api {

class CommandReads {
 public:
  using Ticket = std::uint64_t;
  // Hands the answer of a run to one read that waited for it. Called on the worker; it must not
  // block (the session posts the answer to its connection).
  using Deliver = std::function<void(const ResponseWriter& answer)>;

  // `running`: reads that run at once (at least one); `waiting`: reads that may wait for a turn.
  CommandReads(std::size_t running, std::size_t waiting);
  // Stop().
  ~CommandReads();
  CommandReads(const CommandReads&) = delete;
  CommandReads& operator=(const CommandReads&) = delete;

  // Queues a read: `handler` runs once for every read of `key` that waits with it, given the first
  // one's request. Nothing when `waiting` reads already wait (the read is not run).
  std::optional<Ticket> Submit(const std::string& key, Handler handler,
                               std::shared_ptr<const Request> request, Deliver deliver);
  // Takes back a read whose run has not started; false once it has (its answer will come).
  bool Withdraw(Ticket ticket);
  // Lets the runs that have started finish, drops the reads still waiting, ends the workers and
  // refuses every later read. Idempotent.
  void Stop();

 private:
  struct Run {
    std::string key;
    Handler handler;
    std::shared_ptr<const Request> request;
    std::vector<std::pair<Ticket, Deliver>> readers;
  };

  void work(const std::stop_token& stop);
  // Starts a worker when fewer than `running_` are at work; the workers that ended are joined
  // first. Called with `m_` held.
  void startWorker();

  const std::size_t running_;
  const std::size_t waiting_;
  std::mutex m_;
  // Runs that have not started, in the order their first read came; and the same by key and by
  // the tickets of their reads.
  std::deque<std::shared_ptr<Run>> pending_;
  std::unordered_map<std::string, std::shared_ptr<Run>> pendingByKey_;
  std::unordered_map<Ticket, std::shared_ptr<Run>> pendingByTicket_;
  Ticket lastTicket_ = 0;
  bool stopped_ = false;
  // The workers at work, and those that ended and are not yet joined.
  std::size_t working_ = 0;
  std::vector<std::thread::id> ended_;
  // Last: they start once the members above exist, and are joined before they go.
  std::vector<std::jthread> workers_;
};

}  // namespace trellick::api
