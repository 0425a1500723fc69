// Running a program from an end-to-end test: posix_spawn with pipes for its standard streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trellick::e2e {

struct ProgramResult {
  int exitStatus = -1;  // 128 + signal number when a signal ended it, -1 when it could not start
  std::string out;
  std::string err;

  bool ok() const { return exitStatus == 0; }
};

// Runs argv[0] (looked up on the PATH) with the test's environment, feeds it `input` on its
// standard input and waits for it to end, collecting both output streams.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::string_view input = {});

// The argv as one line for failure messages.
std::string Describe(const std::vector<std::string>& argv);

// What a failed program said (its standard error, else its output, trimmed), or its exit status.
std::string FailureText(const ProgramResult& r);

// The names of what a test process makes for itself (sandboxes, containers): "e2e-PID-N", unique
// on this machine while the process runs.
std::string NewTestId();
// The names under `dir` (one entry each) that a test process made and left behind when it ended.
std::vector<std::string> AbandonedTestIds(const std::string& dir);

}  // namespace trellick::e2e
