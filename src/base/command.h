// Running host commands: the one seam between the agent and the host's programs.
//
// Almost every host query and change is a command line run as `bash -c TEXT` through the runners
// below; a few steps start a program directly from an argv, without a shell, so that values from
// requests reach it only as separate arguments. Both go through one replaceable ProcessRunner, so
// that tests can record every command and script its outcome without touching the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trellick::base {

// The outcome of one shell command.
struct CommandResult {
  std::int64_t ErrorCode = 0;  // 0, or 1 when the command failed and the runner keeps its output
  std::string Result;          // the captured output, byte for byte
};

// What a runner gives: the result (possibly absent) and the failure (absent on success).
struct CommandOutput {
  std::optional<CommandResult> result;
  MaybeFailure err;
};

// Which of the child's output streams are captured. Standard error is discarded unless combined.
enum class Capture { Stdout, Combined };

// What running one program gave: the captured bytes, and the failure when it could not be started
// ("exec: ..."), exited non-zero ("exit status N") or was killed ("signal: killed").
struct ProcessOutcome {
  std::string output;
  MaybeFailure err;
};

// The seam to the host. The system implementation starts the program with posix_spawn (searching
// PATH), standard input from /dev/null, the agent's environment and working directory, and waits
// for it without a time-out.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessOutcome Run(const std::vector<std::string>& argv, Capture capture) = 0;
};

ProcessRunner& SystemProcessRunner();
// Installs a runner for the whole process and returns the one it replaces (nullptr installs the
// system runner). Tests do this through testing::FakeRunner.
ProcessRunner* ReplaceProcessRunner(ProcessRunner* runner);

// Logs "Executing command: " and the command, runs it through bash, captures standard output.
CommandOutput RunCommand(std::string_view command);
// The same without the "Executing command: " line; for frequent read-only queries.
CommandOutput RunCommandWoLog(std::string_view command);
// Logs the command, captures standard output and standard error together, and always gives a
// result: ErrorCode 1 with the output on failure.
CommandOutput RunCommandCombinedOutput(std::string_view command);

// `bash -c command` without any of the runners' log lines.
ProcessOutcome RunShell(std::string_view command, Capture capture = Capture::Stdout);
// A program started directly (found through PATH), without a shell and without log lines.
ProcessOutcome RunProgram(const std::vector<std::string>& argv, Capture capture = Capture::Stdout);
// The same, logged the way RunCommand logs: "Executing command: " and the argv joined with blanks
// first, "Error: %s" on failure.
MaybeFailure RunProgramLogged(const std::vector<std::string>& argv);

}  // namespace trellick::base
