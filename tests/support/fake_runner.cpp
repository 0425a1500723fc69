#include "fake_runner.h"

namespace trellick::testing {

FakeRunner::FakeRunner() : previous_(base::ReplaceProcessRunner(this)) {}

FakeRunner::~FakeRunner() { base::ReplaceProcessRunner(previous_); }

FakeRunner& FakeRunner::On(const std::string& command, Outcome outcome) {
  return OnSequence(command, {std::move(outcome)});
}

FakeRunner& FakeRunner::OnSequence(const std::string& command, std::vector<Outcome> outcomes) {
  std::lock_guard lock(m_);
  if (outcomes.empty()) outcomes.emplace_back();
  exact_[command] = Queue{std::move(outcomes), 0};
  return *this;
}

FakeRunner& FakeRunner::When(std::function<bool(const Call&)> matches, Outcome outcome) {
  std::lock_guard lock(m_);
  predicates_.emplace_back(std::move(matches), std::move(outcome));
  return *this;
}

FakeRunner& FakeRunner::Handle(std::function<std::optional<Outcome>(const Call&)> handler) {
  std::lock_guard lock(m_);
  handlers_.push_back(std::move(handler));
  return *this;
}

std::vector<Call> FakeRunner::Calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<std::string> FakeRunner::Commands() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.command);
  return out;
}

std::size_t FakeRunner::Count(const std::string& command) const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.command == command ? 1 : 0;
  return n;
}

base::ProcessOutcome FakeRunner::Run(const base::ProcessSpec& request) {
  const std::vector<std::string>& argv = request.argv;
  Call call;
  call.argv = argv;
  call.capture = request.capture;
  call.input = request.input;
  call.timeout = request.timeout;
  call.shell = argv.size() == 3 && argv[0] == "bash" && argv[1] == "-c";
  if (call.shell) {
    call.command = argv[2];
  } else {
    for (const auto& a : argv) {
      if (!call.command.empty()) call.command += ' ';
      call.command += a;
    }
  }

  Outcome outcome;
  bool found = false;
  std::vector<std::function<std::optional<Outcome>(const Call&)>> handlers;
  {
    std::lock_guard lock(m_);
    calls_.push_back(call);
    if (auto it = exact_.find(call.command); it != exact_.end()) {
      Queue& q = it->second;
      outcome = q.outcomes[std::min(q.next, q.outcomes.size() - 1)];
      ++q.next;
      found = true;
    }
    for (auto p = predicates_.begin(); !found && p != predicates_.end(); ++p) {
      if (p->first(call)) {
        outcome = p->second;
        found = true;
      }
    }
    if (!found) handlers = handlers_;
  }
  // Handlers run outside the lock, so that one may wait for a command of another task.
  for (auto h = handlers.begin(); !found && h != handlers.end(); ++h) {
    if (auto o = (*h)(call)) {
      outcome = std::move(*o);
      found = true;
    }
  }

  base::ProcessOutcome result;
  result.output = std::move(outcome.output);
  if (outcome.failure) {
    result.err = base::Fail(*outcome.failure, outcome.failureKind, outcome.failureCode);
  } else if (outcome.exitStatus != 0) {
    result.err = base::Fail("exit status " + std::to_string(outcome.exitStatus),
                            base::FailureKind::ExitStatus, outcome.exitStatus);
  }
  return result;
}

}  // namespace trellick::testing
