// Running host commands: the one seam between the agent and the host's programs.
//
// Almost every host query and change is a command line run as `bash -c TEXT` through the runners
// below; a few steps start a program directly from an argv, without a shell, so that values from
// requests reach it only as separate arguments. Both go through one replaceable ProcessRunner, so
// that tests can record every command and script its outcome without touching the host.
#pragma once

#include <chrono>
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

// What RunCommandCombinedOutput gives: always the output, and the failure (absent on success).
struct CombinedOutput {
  CommandResult result;
  MaybeFailure err;
};

// Which of the child's output streams are captured. Standard error is discarded unless combined.
enum class Capture { Stdout, Combined };

// What running one program gave: the bytes captured (also those before a failure), and the failure
// when it could not be started ("exec: ...", NotStarted), exited non-zero ("exit status N",
// ExitStatus) or was killed ("signal: killed", Signal).
struct ProcessOutcome {
  std::string output;
  MaybeFailure err;
};

// How long a host command may run before it and every process it started are killed: long enough
// for any of the agent's commands on a busy board, short enough that one hung tool cannot hold up
// its caller for ever.
inline constexpr std::chrono::seconds kCommandTimeout{60};

// One program to run: its argv (argv[0] searched through PATH), which output streams to capture,
// what it reads on its standard input (/dev/null when absent), and how long it may run.
struct ProcessSpec {
  std::vector<std::string> argv;
  Capture capture = Capture::Stdout;
  std::optional<std::string> input;
  std::chrono::seconds timeout = kCommandTimeout;
};

// The seam to the host. The system implementation starts the program with posix_spawn in a process
// group of its own, with the agent's environment and working directory, and waits for it; past its
// time-out the whole group is killed and the failure reads "timed out after N s".
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessOutcome Run(const ProcessSpec& request) = 0;
};

ProcessRunner& SystemProcessRunner();
// Installs a runner for the whole process and returns the one it replaces (nullptr installs the
// system runner). Tests do this through testing::FakeRunner.
ProcessRunner* ReplaceProcessRunner(ProcessRunner* runner);

// Logs "Executing command: " and the command, runs it through bash, captures standard output.
// Gives the output (ErrorCode 0), or the failure after logging "Error: %s"; output captured
// before a failure is dropped.
Result<CommandResult> RunCommand(std::string_view command,
                                 std::chrono::seconds timeout = kCommandTimeout);
// The same without the "Executing command: " line; for frequent read-only queries.
Result<CommandResult> RunCommandWoLog(std::string_view command);
// Logs the command, captures standard output and standard error together, and always gives the
// output: ErrorCode 1 and the failure when the command failed.
CombinedOutput RunCommandCombinedOutput(std::string_view command,
                                        std::chrono::seconds timeout = kCommandTimeout);

// `bash -c command` without any of the runners' log lines.
ProcessOutcome RunShell(std::string_view command, Capture capture = Capture::Stdout,
                        std::chrono::seconds timeout = kCommandTimeout);
// A program started directly (found through PATH), without a shell and without log lines.
ProcessOutcome RunProgram(const std::vector<std::string>& argv, Capture capture = Capture::Stdout);
// A program started directly that reads `input` on its standard input: content handed to a
// privileged writer as data, so that none of it passes through a shell. No log lines.
ProcessOutcome RunProgramWithInput(const std::vector<std::string>& argv, std::string input,
                                   Capture capture = Capture::Stdout);
// Replaces the content of a host file through privileged programs started directly, the content
// handed as data on standard input so that none of it passes through a shell: the content goes to
// a temporary file beside the target (PATH.tmp, made with the target's owner and mode, root's 0644
// for a new file), flushed to storage, which is then renamed over the target. A kill or crash at
// any moment leaves the old file or the new one. A path that is a link is followed: the file it
// leads to is replaced, the link kept. Each step is logged the way RunCommand logs.
MaybeFailure WriteHostFile(const std::string& path, std::string content);
// A program started directly that reads `input`, logged the way RunCommand logs.
MaybeFailure RunProgramWithInputLogged(const std::vector<std::string>& argv, std::string input);
// A program started directly, logged the way RunCommand logs: "Executing command: " and the argv
// joined with blanks first, "Error: %s" on failure.
MaybeFailure RunProgramLogged(const std::vector<std::string>& argv);

}  // namespace trellick::base
