// The machine identity derived from the configured interface's hardware address.
#include "network/machine_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_interfaces.h"
#include "fake_runner.h"
#include "scoped_config.h"

namespace trellick::network {
namespace {

using ::testing::ElementsAre;

// Six bytes give 12 hex digits; three copies make 36, cut to 32, so the last copy keeps only
// 00044b12. Eight bytes give 16 digits, so the cut leaves exactly two copies, and upper-case bytes
// come out lower-case. Five bytes would give only 30 digits in three copies, and the result is
// nullopt, as it is for no bytes.
TEST(MachineIdOf, ThreeTimesTheHexPairsCutTo32) {
  EXPECT_EQ(detail::MachineIdOf({0x00, 0x04, 0x4b, 0x12, 0x34, 0x56}),
            "00044b12345600044b12345600044b12");
  EXPECT_EQ(detail::MachineIdOf({0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05}),
            "abcdef0102030405abcdef0102030405");
  EXPECT_EQ(detail::MachineIdOf({0x02, 0x00, 0x00, 0x00, 0x01}), std::nullopt);
  EXPECT_EQ(detail::MachineIdOf({}), std::nullopt);
}

// Every test starts with eth0 configured and two fake interfaces: lo with no address and eth0 with
// the six-byte address, so the expected identity 00044b12345600044b12345600044b12 is the same
// throughout.
class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    config.Set(settings);
  }
  testing::ScopedConfig config;
  testing::StdoutCapture out;
  testing::FakeRunner host;
  testing::FakeHostInterfaces interfaces{
      {{"lo", {}, {}}, {"eth0", {0x00, 0x04, 0x4b, 0x12, 0x34, 0x56}, {}}}};
};

TEST_F(MachineIdTest, AMatchingIdentityIsLeftAlone) {
  // The trailing line feed of the read content does not count against the match, and nothing is
  // written.
  host.On("cat /etc/machine-id", testing::Output("00044b12345600044b12345600044b12\n"));
  CheckAndSetMachineId();
  EXPECT_THAT(out.Lines(), ElementsAre("Machine ID match"));
  EXPECT_THAT(host.Commands(), ElementsAre("cat /etc/machine-id"));
}

TEST_F(MachineIdTest, ADifferentIdentityIsRewritten) {
  host.On("cat /etc/machine-id", testing::Output("5c1f0e9a7d2b4c3e8f6a1b0d9e2c7f41\n"));
  CheckAndSetMachineId();
  EXPECT_THAT(out.Lines(), ElementsAre("Machine ID doesn't match"));
  EXPECT_THAT(host.Commands(),
              ElementsAre("cat /etc/machine-id",
                          "echo 00044b12345600044b12345600044b12 > /etc/machine-id"));
}

// Empty content counts as a mismatch and leads to the write, whose failure has its own line; when
// the read itself fails, no match line is printed at all.
TEST_F(MachineIdTest, Failures) {
  host.On("cat /etc/machine-id", testing::Output(""));
  host.On("echo 00044b12345600044b12345600044b12 > /etc/machine-id", testing::Exit(1));
  CheckAndSetMachineId();
  host.On("cat /etc/machine-id", testing::Exit(1));
  CheckAndSetMachineId();
  EXPECT_THAT(out.Lines(), ElementsAre("Machine ID doesn't match", "echo to /etc/machine-id failed",
                                       "cat from /etc/machine-id failed"));
}

// eth1 is absent from the fixture's list; each inner fake replaces the interface list while it
// lives, giving a two-byte address and then a listing error. None of the three cases runs a
// command.
TEST_F(MachineIdTest, NothingToDeriveFromChangesNothing) {
  config::AppConfig settings;
  settings.NetworkName = "eth1";
  config.Set(settings);
  CheckAndSetMachineId();
  {
    testing::FakeHostInterfaces shortAddress({{"eth1", {0x01, 0x02}, {}}});
    CheckAndSetMachineId();
  }
  {
    testing::FakeHostInterfaces broken(base::Fail("getifaddrs: no memory"));
    CheckAndSetMachineId();
  }
  EXPECT_THAT(out.Lines(),
              ElementsAre("Current interface not found",
                          "Machine ID left unchanged: the interface has no hardware address of six "
                          "bytes",
                          "Error getting network interface: getifaddrs: no memory"));
  EXPECT_THAT(host.Commands(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace trellick::network
