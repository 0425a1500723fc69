// GoogleTest fixtures for end-to-end tests.
//
//   class TimeZoneTest : public e2e::ApplianceTest {};
//   TEST_F(TimeZoneTest, ...) {
//     sandbox().WriteFile("/etc/timezone", "Asia/Kolkata\n");  // the test's own files and state
//     ASSERT_EQ(sandbox().StartAgent(), "");
//     ...
//   }
//
// Every test gets a fresh appliance of its own (built in SetUp without the agent, removed in
// TearDown), so no test sees what another changed; ctest runs each test in a process of its own,
// and tests run in parallel. A suite that needs another board, host name or file trees overrides
// Options(). Without root or namespaces every test is skipped with the reason, except under
// CI=true, where that is a failure. When a test fails, the agent's log and the journal are printed.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"

namespace trellick::e2e {

// Skips (or, under CI, fails) a test when no sandbox can run here; for tests that manage their own
// sandboxes.
class SandboxAvailableTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

class ApplianceTest : public SandboxAvailableTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The options of the test's sandbox.
  virtual SandboxOptions Options() const { return {}; }
  Sandbox& sandbox() { return *sandbox_; }

 private:
  std::unique_ptr<Sandbox> sandbox_;
};

// The netplan document the appliance's managed interface is configured in.
inline constexpr const char* kNetplanDocument = "/etc/netplan/01-networkd.yaml";

// Where `line` first appears in `lines` at or after `from`, or -1.
std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& line,
                       std::ptrdiff_t from = 0);

}  // namespace trellick::e2e
