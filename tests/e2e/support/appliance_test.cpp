/*
 * Implements the fixtures' set-up and tear-down: whether a sandbox can run is decided once per
 * process, then each ApplianceTest builds its sandbox in SetUp and drops it in TearDown, printing
 * the log and journal first when the test failed.
 */
#include "appliance_test.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

namespace trellick::e2e {

void SandboxAvailableTest::SetUp() {
  // A function-level static, so the check and the removal of abandoned sandboxes run once per test
  // process.
  static const std::optional<std::string> unavailable = [] {
    auto why = Sandbox::Unavailable();
    if (!why) Sandbox::RemoveAbandoned();
    return why;
  }();
  if (unavailable) {
    if (Sandbox::MustRun()) FAIL() << "end-to-end tests must run under CI: " << *unavailable;
    GTEST_SKIP() << "no appliance sandbox: " << *unavailable;
  }
}

void ApplianceTest::SetUp() {
  SandboxAvailableTest::SetUp();
  // A skip or failure here leaves sandbox_ empty, which TearDown takes as nothing to do.
  if (IsSkipped() || HasFailure()) return;
  sandbox_ = std::make_unique<Sandbox>();
  ASSERT_EQ(sandbox_->Start(Options()), "") << "the sandbox did not start";
}

void ApplianceTest::TearDown() {
  if (!sandbox_) return;
  if (HasFailure()) {
    std::cerr << "---- agent log (sandbox " << sandbox_->id() << ")\n"
              << sandbox_->Log() << "---- agent standard output\n"
              << sandbox_->Stdout() << "---- journal\n";
    for (const auto& line : sandbox_->Journal()) std::cerr << line << '\n';
    std::cerr << "----\n";
  }
  sandbox_.reset();
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& line,
                       std::ptrdiff_t from) {
  // from may equal the size, giving -1 without searching; e.g. {"a","b"} searched for "b" from 1
  // gives 1.
  if (from < 0 || from > static_cast<std::ptrdiff_t>(lines.size())) return -1;
  const auto it = std::find(lines.begin() + from, lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

}  // namespace trellick::e2e
