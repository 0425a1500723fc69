// The appliance's time service: the first start carries systemd-timesyncd's settings over to
// chrony, and chrony serves the cameras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChronyRestart =
    "Executing command: sudo systemctl enable chrony && sudo systemctl restart chrony";

// The lines of chrony.conf the agent rewrites; every other line must stay as it was.
bool managedLine(const std::string& line) {
  for (const char* prefix : {"server", "pool", "makestep", "maxdistance", "allow", "local "}) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// chrony's own parser on a copy of the file (parse and print only; no daemon is started).
std::string chronyParse(const std::string& content) {
  if (::access("/usr/sbin/chronyd", X_OK) != 0) return "chronyd is not installed";
  std::string path = "/tmp/trellick-chrony-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  const ProgramResult parsed = RunProgram({"/usr/sbin/chronyd", "-p", "-f", path});
  ::unlink(path.c_str());
  return parsed.ok() ? "" : parsed.err + "\n" + parsed.out;
}

class ChronyMigrationTest : public ApplianceTest {
 protected:
  // The start is past its chrony steps once chrony has been restarted `times` times: by the
  // migration (first start only) and by the camera-server step (every start).
  bool WaitForChronyRestarts(std::size_t times) {
    return sandbox().WaitForLogCount(kChronyRestart, times, 90s);
  }
};

TEST_F(ChronyMigrationTest, FirstStartMovesTimesyncdSettingsToChronyOnce) {
  const auto original = sandbox().ReadFile("/etc/chrony/chrony.conf");
  ASSERT_TRUE(original.has_value());
  ASSERT_TRUE(sandbox().WriteFile("/etc/systemd/timesyncd.conf",
                                  "[Time]\nNTP=ntp1.example.net ntp2.example.net\n"
                                  "PollIntervalMinSec=64\n"));
  ASSERT_FALSE(sandbox().ReadFile("/opt/trellick/migrated_to_chrony").has_value());

  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(WaitForChronyRestarts(2)) << sandbox().Log();

  // The distribution's other lines stay, in order; the sources, makestep and maxdistance are the
  // former service's, and chrony serves any client with its own clock as fallback.
  std::string expected;
  std::istringstream lines(*original);
  for (std::string line; std::getline(lines, line);) {
    if (!managedLine(line)) expected += line + "\n";
  }
  expected +=
      "server ntp1.example.net minpoll 6 maxpoll 6\n"
      "server ntp2.example.net minpoll 6 maxpoll 6\n"
      "makestep 1 -1\n"
      "maxdistance 16.0\n"
      "allow\n"
      "local stratum 10\n";
  const auto conf = sandbox().ReadFile("/etc/chrony/chrony.conf");
  ASSERT_TRUE(conf.has_value());
  EXPECT_EQ(*conf, expected);
  EXPECT_EQ(chronyParse(*conf), "");

  EXPECT_EQ(sandbox().ReadFile("/opt/trellick/migrated_to_chrony"), std::optional<std::string>(""));
  const auto journal = sandbox().Journal();
  EXPECT_THAT(journal, Contains("systemctl mask systemd-timesyncd"));
  EXPECT_THAT(journal, Contains(HasSubstr("systemctl restart chrony")));

  // The second start finds the marker: systemd-timesyncd is not read again and the file keeps its
  // content, the camera-server lines being rewritten as they were.
  sandbox().StopAgent();
  sandbox().ClearJournal();
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(WaitForChronyRestarts(1)) << sandbox().Log();
  EXPECT_THAT(sandbox().LogMessages(), Not(Contains(HasSubstr("timedatectl status"))));
  EXPECT_THAT(sandbox().Journal(), Not(Contains(HasSubstr("timedatectl status"))));
  EXPECT_EQ(sandbox().ReadFile("/etc/chrony/chrony.conf"), conf);
}

}  // namespace
}  // namespace trellick::e2e
