// A stand-in for the host's programs. Constructing a FakeRunner installs it for the whole process;
// destroying it restores the runner it replaced. It records every command in order and answers from
// a script:
//
//   testing::FakeRunner host;
//   host.On("hostname", testing::Output("appliance\n"));
//   host.On("sudo systemctl restart chrony", testing::Exit(1));
//   ... code under test ...
//   EXPECT_THAT(host.Commands(), ElementsAre("hostname", "sudo systemctl restart chrony"));
//
// A shell command is known by its text (the argument of `bash -c`), a program started directly by
// its argv joined with single blanks. A sequence of outcomes for one command is given in turn, the
// last one repeating. Commands with no script succeed with empty output.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/command.h"

namespace trellick::testing {

struct Outcome {
  std::string output;
  int exitStatus = 0;
  std::optional<std::string> failure;  // a start failure or signal text, instead of the status
  base::FailureKind failureKind = base::FailureKind::NotStarted;  // the kind of `failure`
  int failureCode = 0;
};

inline Outcome Output(std::string text) { return Outcome{std::move(text), 0, std::nullopt}; }
inline Outcome Exit(int status, std::string output = {}) {
  return Outcome{std::move(output), status, std::nullopt};
}
inline Outcome StartFailure(std::string text) { return Outcome{{}, 0, std::move(text)}; }
// A command that ran past its time and was killed, as the system runner reports it.
inline Outcome TimedOut(int seconds = static_cast<int>(base::kCommandTimeout.count())) {
  return Outcome{{},
                 0,
                 "timed out after " + std::to_string(seconds) + " s",
                 base::FailureKind::Timeout,
                 seconds};
}

// The failure the runners give for a command that ended with `status`.
inline base::Failure ExitFailure(int status) {
  return base::Fail("exit status " + std::to_string(status), base::FailureKind::ExitStatus, status);
}

struct Call {
  std::vector<std::string> argv;
  base::Capture capture = base::Capture::Stdout;
  bool shell = false;                // run as `bash -c TEXT`
  std::string command;               // TEXT for a shell command, else the argv joined with blanks
  std::optional<std::string> input;  // what the program was given on its standard input
  std::chrono::seconds timeout{};    // how long it was allowed to run
};

class FakeRunner final : public base::ProcessRunner {
 public:
  FakeRunner();
  ~FakeRunner() override;
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Scripts the outcome of one exact command, replacing what was scripted for it before.
  FakeRunner& On(const std::string& command, Outcome outcome);
  // Scripts outcomes given in turn to successive runs of one command; the last one repeats.
  FakeRunner& OnSequence(const std::string& command, std::vector<Outcome> outcomes);
  // Scripts every command the predicate accepts (tried in order after the exact scripts).
  FakeRunner& When(std::function<bool(const Call&)> matches, Outcome outcome);
  // Computes an outcome from the call (tried after the exact scripts and predicates). Handlers run
  // outside the runner's lock: one may wait for a command that another task runs.
  FakeRunner& Handle(std::function<std::optional<Outcome>(const Call&)> handler);

  std::vector<Call> Calls() const;
  std::vector<std::string> Commands() const;
  std::size_t Count(const std::string& command) const;

  base::ProcessOutcome Run(const base::ProcessSpec& request) override;

 private:
  struct Queue {
    std::vector<Outcome> outcomes;
    std::size_t next = 0;
  };
  mutable std::mutex m_;
  std::map<std::string, Queue> exact_;
  std::vector<std::pair<std::function<bool(const Call&)>, Outcome>> predicates_;
  std::vector<std::function<std::optional<Outcome>(const Call&)>> handlers_;
  std::vector<Call> calls_;
  base::ProcessRunner* previous_;
};

}  // namespace trellick::testing
