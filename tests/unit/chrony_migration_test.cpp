// The one-time move from systemd-timesyncd to chrony.
#include "time/chrony_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "cameras/camera_ntp_trigger.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_files.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "time/timezone.h"

namespace trellick::time {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The accepted range is -1 to 6 inclusive. The boundary values on both sides are checked, so
// moving either end of the range fails this test.
TEST(IsValidNtpInterval, AcceptsMinusOneToSix) {
  for (std::int64_t i : {-1, 0, 1, 6}) EXPECT_TRUE(IsValidNtpInterval(i)) << i;
  for (std::int64_t i : {-2, 7, 17}) EXPECT_FALSE(IsValidNtpInterval(i)) << i;
}

TEST(ChronyPollExponent, TruncatedBaseTwoLogarithmWithinRangeElseOne) {
  struct Case {
    std::int64_t seconds;
    std::int64_t exponent;
  };
  // Some worked values: 48 s gives log2 ≈ 5.58, truncated to 5, and 127 gives 6. 128 would give 7,
  // which is past 6, so it yields 1. 1 gives 0 and 3 gives 1. 0, negatives and INT64_MAX have no
  // exponent in range and give 1.
  const Case cases[] = {{32, 5},   {64, 6}, {48, 5}, {100, 6}, {127, 6}, {128, 1},
                        {2048, 1}, {1, 0},  {3, 1},  {0, 1},   {-64, 1}, {INT64_MAX, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::chronyPollExponent(c.seconds), c.exponent) << c.seconds;
  }
}

// The fake runner matches commands by their exact text, so these strings must equal what the
// migration runs.
constexpr const char* kOldStatus = "timedatectl status | grep systemd-timesyncd.service";
constexpr const char* kTimesyncdNtp = "cat /etc/systemd/timesyncd.conf | grep '^NTP'";
constexpr const char* kTimesyncdMin =
    "cat /etc/systemd/timesyncd.conf | grep '^PollIntervalMinSec'";

// The umask can only be read by setting it, so it is set to 0 and put straight back.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// An appliance that still runs systemd-timesyncd with two servers and a 64 s minimum.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The camera NTP trigger channel is set up before each test. TearDown empties it, so nothing a
    // test leaves in it reaches the next test.
    cameras::InitCameraNTPTrigger();
    dir.Write("config/applications.json", "[]");
    host.On("hostname", testing::Output("appliance\n"));
    host.On(kOldStatus, testing::Output("systemd-timesyncd.service active: yes\n"));
    host.On(kTimesyncdNtp, testing::Output("NTP=a.example b.example\n"));
    host.On(kTimesyncdMin, testing::Output("PollIntervalMinSec=64\n"));
    files.WriteRoutes("eth0", "010200C0");  // via 192.0.2.1
  }
  void TearDown() override {
    while (cameras::CameraNTPTriggerChan().TryTake()) {
    }
  }

  // Only the appended server lines, in the order they ran, so tests can check both their content
  // and their order.
  std::vector<std::string> serverLines() const {
    std::vector<std::string> lines;
    for (const auto& c : host.Commands()) {
      if (c.find("echo 'server ") != std::string::npos) lines.push_back(c);
    }
    return lines;
  }

  testing::ScopedConfig scopedConfig{testing::ApplianceSettings()};
  testing::ScopedWorkDir dir;
  testing::FakeHostFiles files;
  testing::FakeRunner host;
  // Members are built in declaration order, so host must come before zones, which takes host when
  // it is constructed.
  testing::FakeZones zones{host, {{"Europe/Berlin", "+0100"}}, "Europe/Berlin"};
  testing::LogCapture log;
  testing::StdoutCapture out;
};

TEST_F(MigrationTest, CarriesTheServersOverOnceAndLeavesTheMarker) {
  // The 64 s minimum gives exponent 6, so both servers get minpoll 6 and maxpoll 6, in the order
  // NTP= listed them.
  moveTimeServiceToChrony();

  EXPECT_THAT(
      serverLines(),
      ElementsAre(
          "sudo sh -c \"echo 'server a.example minpoll 6 maxpoll 6' >> /etc/chrony/chrony.conf\"",
          "sudo sh -c \"echo 'server b.example minpoll 6 maxpoll 6' >> /etc/chrony/chrony.conf\""));
  // The gateway read from the host is the one in place: the route is left alone.
  for (const auto& command : host.Commands()) EXPECT_THAT(command, Not(HasSubstr("route replace")));
  struct stat st {};
  ASSERT_EQ(::stat("migrated_to_chrony", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The marker is an empty file created with mode 0644 reduced by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~currentUmask());

  // The next start finds the marker and reads nothing.
  const auto before = host.Commands().size();
  moveTimeServiceToChrony();
  // No new commands are recorded: once the marker exists, the migration reads nothing and changes
  // nothing.
  EXPECT_EQ(host.Commands().size(), before);
}

TEST_F(MigrationTest, LongIntervalsBecomeOne) {
  // 128 s gives exponent 7, which is out of range, so the exponent falls back to 1.
  host.On(kTimesyncdMin, testing::Output("PollIntervalMinSec=128\n"));
  moveTimeServiceToChrony();
  EXPECT_THAT(serverLines(), Contains(HasSubstr("'server a.example minpoll 1 maxpoll 1'")));
}

TEST_F(MigrationTest, UnreadableOldSettingsStillLeaveTheMarker) {
  // Both ways of finding the old service fail. chrony.conf is left untouched, yet the marker is
  // written, so the migration is not tried again.
  host.On(kOldStatus, testing::Exit(1));
  host.On("timedatectl status | grep \"NTP service\"", testing::Exit(1));
  moveTimeServiceToChrony();
  EXPECT_TRUE(log.Contains("exit status 1"));
  EXPECT_THAT(host.Commands(), Not(Contains(HasSubstr("chrony.conf"))));
  EXPECT_TRUE(std::filesystem::exists("migrated_to_chrony"));
}

TEST_F(MigrationTest, FailedApplicationIsLoggedAndStillLeavesTheMarker) {
  // The fake runner matches this exact text, trailing space included. The stdout line names the
  // command without its sudo prefix.
  host.On("sudo sed -i '/^server/d' /etc/chrony/chrony.conf ", testing::Exit(1));
  moveTimeServiceToChrony();
  EXPECT_TRUE(log.Contains("exit status 1"));
  EXPECT_THAT(out.Lines(), ElementsAre("sed -i '/^server/d' /etc/chrony/chrony.conf failed"));
  EXPECT_TRUE(std::filesystem::exists("migrated_to_chrony"));
}

}  // namespace
}  // namespace trellick::time
