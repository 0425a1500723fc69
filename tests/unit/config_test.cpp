/*
 * Tests for loading, checking and saving the appliance settings. GetConfig reads
 * config/config.json, or first copies the copy kept in resources when that file is missing. It
 * then fills defaults, refuses values of the wrong form, waits for the default interface through
 * the fake runner and runs the one-time swap migration, saving only when that migration succeeds.
 * Further tests cover the exact text EncodeConfig writes, how SetConfig replaces the file and
 * publishes the record, and which interface findLastInterface picks. The ConfigTest fixture
 * answers the interface script with eth0, and its fake kernel lists eth0 and lo.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/text.h"
#include "captured_lines.h"
#include "fake_kernel_network.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "network/interfaces.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"

namespace trellick::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A host whose default route uses eth0 and which has eth0 and lo.
class ConfigTest : public ::testing::Test {
 protected:
  // Every test in the fixture sees eth0 as the default interface unless it overrides this answer.
  void SetUp() override {
    host.On("sudo scripts/get-network-interface.sh", testing::Output("eth0\n"));
    // interfaceWait is process-wide state. It is shortened here so a test that never finds an
    // interface finishes quickly, and TearDown resets it so later tests do not inherit the short
    // wait.
    detail::interfaceWait() = {std::chrono::milliseconds(40), std::chrono::milliseconds(10)};
    // Both host files point into the scratch directory. Most tests never write them, so version
    // and part number come from config.json.
    sources.versionFile = (dir.path() / "host/version").string();
    sources.productInfoFile = (dir.path() / "host/productinfo.json").string();
    sources.interfaces = network::GetNetworkInterfaces;
  }
  void TearDown() override { detail::interfaceWait() = {}; }

  // Every recorded command that mentions swap, in the order it ran. Counting these across two
  // loads shows whether the migration ran again.
  std::vector<std::string> swapCommands() const {
    std::vector<std::string> swap;
    for (const auto& c : host.Commands()) {
      if (c.find("swap") != std::string::npos) swap.push_back(c);
    }
    return swap;
  }

  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  // The fake kernel is what network::GetNetworkInterfaces lists, so it decides which interfaces
  // findLastInterface can choose from.
  testing::FakeKernelNetwork kernel{{{"eth0", {}}, {"lo", {}}}};
  testing::StdoutCapture out;
  testing::LogCapture log;
  ConfigSources sources;
};

TEST_F(ConfigTest, FirstLoadSeedsFromResourcesMigratesSwapAndSaves) {
  const std::string seed = R"({"discoveryPort": 3956, "networkName": "old0", "rtoMin": "10ms"})";
  dir.Write("resources/config.json", seed);
  ::mkdir("config", 0755);
  // A different record is published beforehand so the test can show that GetConfig publishes
  // nothing itself.
  AppConfig held;
  held.NetworkName = "held";
  testing::ScopedConfig inMemory(held);

  auto config = GetConfig({}, sources);
  ASSERT_TRUE(config.ok()) << config.error().text;
  // The seed's networkName old0 is replaced by the interface the script reported.
  EXPECT_EQ(config->NetworkName, "eth0");
  EXPECT_EQ(config->DiscoveryPort, 3956);
  EXPECT_EQ(config->SwapEnabled, std::optional<bool>(false));
  EXPECT_EQ(config->SwapFirstRunDisableDone, std::optional<bool>(true));

  // The stdout lines follow the load's order: detect the interface, report the missing swap size,
  // run the migration, save, and report the result.
  EXPECT_THAT(out.Lines(),
              ElementsAre("GetDefaultInterface output: eth0", "default interface: eth0",
                          "SwapSize is not set in config.json", "ChangeSwapWithConfig called",
                          "SetConfig called", "SwapEnabled is set to: false"));
  EXPECT_THAT(swapCommands(),
              ElementsAre("sudo chmod +x scripts/disable-swap.sh", "sudo scripts/disable-swap.sh"));
  // The interface script is run directly, without the runners' log lines.
  EXPECT_FALSE(log.Contains("Executing command: sudo scripts/get-network-interface.sh"));

  // The saved file holds every field, with the defaults and the detected interface.
  struct stat st {};
  ASSERT_EQ(::stat("config/config.json", &st), 0);
  // The saved file is readable by its owner only, whatever mode the resources copy had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  AppConfig saved;
  ASSERT_FALSE(base::json::Unmarshal(dir.Read("config/config.json"), saved));
  EXPECT_EQ(saved.NetworkName, "eth0");
  EXPECT_EQ(saved.NtpMakeStep, "1 -1");
  EXPECT_EQ(saved.SwapSize, std::optional<std::int64_t>(1024));
  EXPECT_EQ(saved.SwapFirstRunDisableDone, std::optional<bool>(true));
  // Loading publishes nothing, the migration's save included: whoever loads decides (the start
  // publishes the record, a request keeps what the process holds).
  EXPECT_EQ(Config()->NetworkName, "held");

  // The second load finds the migration done and runs no swap script.
  auto again = GetConfig({}, sources);
  ASSERT_TRUE(again.ok());
  // Still two swap commands: the flag saved by the first load stops the second load from running
  // the scripts.
  EXPECT_EQ(swapCommands().size(), 2u);
}

// copyFromResources copies every byte, tabs and trailing newline included, and gives the copy mode
// 0600. A missing source comes back as an error carrying the open failure's text.
TEST_F(ConfigTest, SeedCopyIsByteExactWithMode0600) {
  const std::string seed = "{\n\t\"dns\": \"192.0.2.53\"\n}\n";
  dir.Write("resources/config.json", seed);
  ::mkdir("config", 0755);
  ASSERT_FALSE(copyFromResources("config.json", "config/config.json"));
  EXPECT_EQ(dir.Read("config/config.json"), seed);
  struct stat st {};
  ASSERT_EQ(::stat("config/config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(copyFromResources("missing.json", "config/x.json")->text,
              HasSubstr("open resources/missing.json: no such file or directory"));
}

TEST_F(ConfigTest, EmptyObjectGetsEveryDefault) {
  dir.Write("config/config.json", "{}");
  // The camera password is read from this resources file, with its trailing newline dropped, and
  // no other file supplies it in this test.
  dir.Write("resources/camera-password", "s3cretPw\n");
  auto config = GetConfig({}, sources);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->NtpMakeStep, "1 -1");
  EXPECT_EQ(config->NtpMaxDistance, "16.0");
  EXPECT_EQ(config->CameraNtpSyncPeriod, 60);
  EXPECT_EQ(config->CameraLogin, "root");
  EXPECT_EQ(config->CameraPassword, "s3cretPw");
  EXPECT_EQ(config->SwapSize, std::optional<std::int64_t>(1024));
  EXPECT_EQ(config->SwapEnabled, std::optional<bool>(false));
  // The password never reaches a line of output.
  for (const auto& l : out.Lines()) EXPECT_THAT(l, Not(HasSubstr("s3cretPw")));
  for (const auto& l : log.Lines()) EXPECT_THAT(l, Not(HasSubstr("s3cretPw")));
}

TEST_F(ConfigTest, KeptValuesAndPeriodDefault) {
  struct Case {
    std::int64_t period;
    std::int64_t want;
  };
  // A period of zero or below falls back to 60, and 30 is kept. The other values given are kept
  // too, and swapFirstRunDisableDone already true means no swap script runs.
  for (const Case c : {Case{-5, 60}, Case{0, 60}, Case{30, 30}}) {
    dir.Write("config/config.json",
              R"({"cameraNtpSyncPeriod": )" + std::to_string(c.period) +
                  R"(, "swapFirstRunDisableDone": true, "swapEnabled": true, "swapSize": 2048,
                     "makeStep": "0.5 3", "cameraLogin": "admin"})");
    auto config = GetConfig({}, sources);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->CameraNtpSyncPeriod, c.want) << c.period;
    EXPECT_EQ(config->NtpMakeStep, "0.5 3");
    EXPECT_EQ(config->CameraLogin, "admin");
    EXPECT_EQ(config->SwapSize, std::optional<std::int64_t>(2048));
  }
  EXPECT_TRUE(out.Contains("SwapSize is set to: 2048"));
  EXPECT_TRUE(out.Contains("SwapEnabled is set to: true"));
  EXPECT_TRUE(swapCommands().empty());
}

// With swap already switched off in the file, no script runs, but the flag is still saved so later
// loads skip the migration.
TEST_F(ConfigTest, SwapOffWithoutFlagRunsNoScriptButSavesTheFlag) {
  dir.Write("config/config.json", R"({"swapEnabled": false})");
  ASSERT_TRUE(GetConfig({}, sources).ok());
  EXPECT_TRUE(swapCommands().empty());
  AppConfig saved;
  ASSERT_FALSE(base::json::Unmarshal(dir.Read("config/config.json"), saved));
  EXPECT_EQ(saved.SwapFirstRunDisableDone, std::optional<bool>(true));
}

// When the disable script fails, nothing is saved, so the next load tries the migration again. The
// record returned in memory still carries SwapEnabled false.
TEST_F(ConfigTest, FailedDisableSavesNothingSoTheMigrationRunsAgain) {
  const std::string original = "{}";
  dir.Write("config/config.json", original);
  host.On("sudo scripts/disable-swap.sh", testing::Exit(1, "swapoff: busy\n"));
  auto config = GetConfig({}, sources);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(dir.Read("config/config.json"), original);
  EXPECT_TRUE(out.Contains("sudo scripts/disable-swap.sh failed: exit status 1"));
  EXPECT_TRUE(out.Contains("swapoff: busy"));
  EXPECT_TRUE(out.Contains("applySwapFirstRunMigration error: exit status 1"));
  EXPECT_EQ(config->SwapEnabled, std::optional<bool>(false));  // the record keeps the change
}

// Without the host files, the file's values stand. Once the files exist, their values win, and the
// version keeps its newline.
TEST_F(ConfigTest, VersionAndPartNumberComeFromTheHostFiles) {
  dir.Write("config/config.json", R"({"PartNumber": "from-file", "deviceVersion": "0"})");
  auto plain = GetConfig({}, sources);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->PartNumber, "from-file");
  EXPECT_EQ(plain->DeviceVersion, "0");

  dir.Write("host/version", "4.2.1\n");
  dir.Write("host/productinfo.json", R"({"part_number": "PN-100"})");
  auto filled = GetConfig({}, sources);
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled->PartNumber, "PN-100");
  EXPECT_EQ(filled->DeviceVersion, "4.2.1\n");
}

// The default route uses eth0, but eth1 is of the same kind and numbered higher, so eth1 is
// managed.
TEST_F(ConfigTest, HighestNumberedInterfaceOfTheSameKindIsManaged) {
  dir.Write("config/config.json", "{}");
  kernel.SetNames({"eth0", "eth1", "lo"});
  auto config = GetConfig({}, sources);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->NetworkName, "eth1");
  EXPECT_TRUE(log.Contains("Network inteface: eth1"));
}

TEST_F(ConfigTest, BadFilesFailWithTheDecoderTextAndStayUntouched) {
  // The three cases are broken JSON, a string where a number is expected, and an array where an
  // object is expected. Each fails, and the file is left as it was.
  for (const std::string bad : {"{not json", R"({"discoveryPort": "3956"})", "[1]"}) {
    dir.Write("config/config.json", bad);
    auto config = GetConfig({}, sources);
    ASSERT_FALSE(config.ok()) << bad;
    EXPECT_FALSE(config.error().text.empty());
    EXPECT_EQ(dir.Read("config/config.json"), bad);
  }
  EXPECT_TRUE(host.Commands().empty());  // it stops before the interface wait
}

TEST_F(ConfigTest, AFileThatExistsButWillNotOpenIsNeverSeededOver) {
  // Only a missing file is seeded from the resources; any other failure to open it is given back
  // and changes nothing.
  dir.Write("resources/config.json", "{}");
  ::mkdir("config", 0755);
  // The link points at itself, so opening it fails with ELOOP rather than ENOENT. Because only a
  // missing file is seeded, the load fails and leaves the link in place.
  ASSERT_EQ(::symlink("config.json", "config/config.json"), 0);  // opened, it fails with ELOOP
  auto config = GetConfig({}, sources);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text, "open config/config.json: too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink("config/config.json"));
  EXPECT_TRUE(host.Commands().empty());
}

// One settings member, the text written for it and what the load must keep. PrintTo names the case
// in test output.
struct ValueCase {
  const char* name;
  const char* member;
  const char* value;
  const char* kept;  // what the load keeps
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigValueTest : public ConfigTest, public ::testing::WithParamInterface<ValueCase> {};

// makeStep and maxDistance go into chrony's file, rtoMin into route commands: anything but their
// form falls back to the default, with a line that says so.
TEST_P(ConfigValueTest, ValuesOfTheWrongFormFallBackToTheDefault) {
  const auto& c = GetParam();
  std::string text;
  // The value is written as a JSON string, so quotes and line breaks in the cases still produce a
  // file that parses.
  base::json::WriteString(text, c.value);
  dir.Write("config/config.json", std::string("{\"") + c.member + "\": " + text + "}");
  auto config = GetConfig({}, sources);
  ASSERT_TRUE(config.ok()) << config.error().text;
  const std::string member = c.member;
  // Picks the record field that belongs to the member under test; any member other than makeStep
  // or maxDistance is read as rtoMin.
  const std::string& kept = member == "makeStep"      ? config->NtpMakeStep
                            : member == "maxDistance" ? config->NtpMaxDistance
                                                      : config->RtoMin;
  EXPECT_EQ(kept, c.kept);
  std::string value;
  std::string fallback;
  base::json::WriteString(value, c.value);
  base::json::WriteString(fallback, c.kept);
  const std::string refused =
      "config.json: " + member + " " + value + " is not valid, using " + fallback;
  // A refusal line is expected exactly when the kept value differs from the given one. For
  // example, makeStep "1" becomes "1 -1" and is logged, while an accepted value such as "0.5 3"
  // logs nothing.
  EXPECT_EQ(log.Contains(refused), std::string(c.value) != c.kept) << refused;
}

// The fallback differs by member: "1 -1" for makeStep, "16.0" for maxDistance and empty for
// rtoMin. An empty rtoMin is itself kept without a log line, and makeStep "1 0.5" is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigValueTest,
    ::testing::Values(
        ValueCase{"MakeStepShipped", "makeStep", "1 -1", "1 -1"},
        ValueCase{"MakeStepFraction", "makeStep", "0.5 3", "0.5 3"},
        ValueCase{"MakeStepOneNumber", "makeStep", "1", "1 -1"},
        ValueCase{"MakeStepNewDirective", "makeStep", "1 -1\nallow all", "1 -1"},
        ValueCase{"MakeStepShellText", "makeStep", "1 -1' >> /etc/passwd; echo '", "1 -1"},
        ValueCase{"MakeStepFractionalLimit", "makeStep", "1 0.5", "1 -1"},
        ValueCase{"MaxDistanceShipped", "maxDistance", "16.0", "16.0"},
        ValueCase{"MaxDistanceWhole", "maxDistance", "3", "3"},
        ValueCase{"MaxDistanceTwoNumbers", "maxDistance", "16 1", "16.0"},
        ValueCase{"MaxDistanceLineBreak", "maxDistance", "16.0\nlocal stratum 1", "16.0"},
        ValueCase{"RtoMinShipped", "rtoMin", "10ms", "10ms"},
        ValueCase{"RtoMinSeconds", "rtoMin", "0.2s", "0.2s"},
        ValueCase{"RtoMinBare", "rtoMin", "200", "200"},
        ValueCase{"RtoMinAbsent", "rtoMin", "", ""},
        ValueCase{"RtoMinUnknownUnit", "rtoMin", "10 ms", ""},
        ValueCase{"RtoMinCommand", "rtoMin", "10ms; reboot", ""},
        ValueCase{"RtoMinNegative", "rtoMin", "-1ms", ""}),
    testing::CaseName());

// An empty answer, a failed run and a bare newline all count as no interface. The wait times out
// once, and the name ends up empty even though the file held eth0.
TEST_F(ConfigTest, NoDefaultInterfaceTimesOutOnceWithEmptyName) {
  dir.Write("config/config.json", R"({"networkName": "eth0", "swapFirstRunDisableDone": true})");
  host.OnSequence("sudo scripts/get-network-interface.sh",
                  {testing::Output(""), testing::Exit(1), testing::Output("\n")});
  auto config = GetConfig({}, sources);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->NetworkName, "");
  auto lines = out.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "timeout reached, no default interface found"),
            1);
  EXPECT_TRUE(out.Contains("GetDefaultInterface error: exit status 1"));
  EXPECT_TRUE(out.Contains("error: exit status 1"));
  EXPECT_TRUE(out.Contains("default interface: "));
  EXPECT_GE(host.Count("sudo scripts/get-network-interface.sh"), 2u);
  // Each attempt runs chmod before the script, so the two counts stay equal however many attempts
  // the wait makes.
  EXPECT_EQ(host.Count("sudo chmod +x scripts/get-network-interface.sh"),
            host.Count("sudo scripts/get-network-interface.sh"));
}

// A one-hour wait would hang the test. The stopper thread waits until the script has run once and
// then requests stop, and GetConfig still returns a record, with an empty name.
TEST_F(ConfigTest, InterfaceWaitEndsOnStop) {
  detail::interfaceWait() = {std::chrono::hours(1), std::chrono::minutes(1)};
  dir.Write("config/config.json", R"({"swapFirstRunDisableDone": true})");
  host.On("sudo scripts/get-network-interface.sh", testing::Output(""));
  std::stop_source stop;
  std::jthread stopper([&] {
    while (host.Count("sudo scripts/get-network-interface.sh") == 0) std::this_thread::yield();
    stop.request_stop();
  });
  auto config = GetConfig(stop.get_token(), sources);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->NetworkName, "");
}

TEST(EncodeConfig, WritesTheFileForm) {
  AppConfig c;
  c.NetworkName = "eth0";
  c.DiscoveryPort = 3956;
  c.WatchDogTimeout2 = 3.0;
  c.PartNumber = "P<1>";
  c.NtpMaxDistance = "16.0";
  c.NtpMakeStep = "1 -1";
  c.SwapSize = 1024;
  c.SwapFirstRunDisableDone = false;
  EXPECT_EQ(EncodeConfig(c),
            "{\n\t\"networkName\": \"eth0\",\n\t\"discoveryPort\": 3956,\n\t\"discoveryHost\": "
            "\"\",\n\t\"deviceVersion\": \"\",\n\t\"watchDogTimeout\": 0,\n\t\"watchDogTimeout2\": "
            "3,\n\t\"logsLevel\": \"\",\n\t\"logsType\": \"\",\n\t\"logsHost\": \"\",\n\t"
            "\"logsPort\": 0,\n\t\"rtoMin\": \"\",\n\t\"dns\": \"\",\n\t\"mountCheckTimeout\": "
            "0,\n\t\"PartNumber\": \"P\\u003c1\\u003e\",\n\t\"maxDistance\": \"16.0\",\n\t"
            "\"makeStep\": \"1 -1\",\n\t\"swapEnabled\": null,\n\t\"swapSize\": 1024,\n\t"
            "\"swapFirstRunDisableDone\": false,\n\t\"appVersion\": \"\",\n\t"
            "\"cameraNtpSyncPeriod\": 0,\n\t\"cameraLogin\": \"\",\n\t\"cameraPassword\": \"\"\n}");
}

// SetConfig fails on a missing file and then creates nothing and publishes nothing. On an existing
// 0644 file it writes exactly EncodeConfig's text, sets mode 0600 and publishes the record.
TEST(SetConfig, ReplacesTheFileAndPublishesButNeverCreatesIt) {
  testing::ScopedWorkDir dir;
  testing::StdoutCapture out;
  AppConfig c;
  c.Dns = "192.0.2.53";
  ::mkdir("config", 0755);
  auto err = SetConfig(c);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "open config/config.json: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists("config/config.json"));
  EXPECT_NE(Config()->Dns, "192.0.2.53");

  dir.Write("config/config.json", "{}");
  ::chmod("config/config.json", 0644);
  ASSERT_FALSE(SetConfig(c));
  EXPECT_EQ(dir.Read("config/config.json"), EncodeConfig(c));
  struct stat st {};
  ASSERT_EQ(::stat("config/config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Config()->Dns, "192.0.2.53");
  EXPECT_THAT(out.Lines(), ElementsAre("SetConfig called", "SetConfig called"));
}

// A save interrupted at any moment leaves a file that still parses: the old settings or the new.
TEST(SetConfig, KilledMidSaveNeverLeavesABrokenFile) {
  testing::ScopedWorkDir dir;
  AppConfig first;
  first.Dns = std::string(20000, 'a');  // large enough that a save takes several writes
  dir.Write("config/config.json", EncodeConfig(first));
  std::mt19937 rng(7);
  // In each round a forked child saves in a loop until it is killed after a random delay of up to
  // 3 ms. The fixed seed makes the delays repeat from run to run.
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's stdout goes nowhere, so its many "SetConfig called" lines do not reach the
      // test output.
      base::ReplaceSink(base::Stream::Stdout, [](std::string_view) {});
      AppConfig c;
      for (std::int64_t i = 0;; ++i) {
        c.Dns = std::string(20000 + static_cast<std::size_t>(i % 1000), 'b');
        c.LogsPort = i;
        (void)SetConfig(c);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    AppConfig back;
    // Whichever save the kill interrupted, the file must parse. Its Dns must hold at least 20000
    // characters, whether it is the first record's or one of the child's.
    ASSERT_FALSE(base::json::Unmarshal(dir.Read("config/config.json"), back)) << "round " << round;
    EXPECT_GE(back.Dns.size(), 20000u);
  }
}

struct InterfaceCase {
  const char* name;
  const char* in;
  const char* interfaces;
  const char* want;
  friend void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }
};

class FindLastInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

// The fake kernel is set to the listed names, and the expected interface is taken from among them.
TEST_P(FindLastInterfaceTest, PicksTheHighestNumberOfTheSameKind) {
  testing::FakeKernelNetwork kernel({});
  kernel.SetNames(base::SplitAt(GetParam().interfaces, ','));
  EXPECT_EQ(findLastInterface(GetParam().in, network::GetNetworkInterfaces), GetParam().want);
}

// enp10s0 beating enp3s0 shows the numbers are compared as numbers, not as text. eth1 and eth01
// are equal, so the first one listed stays. A name without digits, or with a leading digit, is not
// of the kind, and a number longer than any integer type still wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindLastInterfaceTest,
    ::testing::Values(InterfaceCase{"eth_pair", "eth0", "eth0,eth1,lo", "eth1"},
                      InterfaceCase{"no_wireless", "wlan0", "eth0,lo", ""},
                      InterfaceCase{"leading_digit", "0eth", "eth0", ""},
                      InterfaceCase{"all_digits_count", "enp3s0", "enp3s0,enp10s0", "enp10s0"},
                      InterfaceCase{"first_of_equal_numbers", "eth", "eth1,eth01", "eth1"},
                      InterfaceCase{"names_without_digits_skipped", "eth0", "ethx,eth0", "eth0"},
                      InterfaceCase{"huge_numbers_do_not_overflow", "eth0",
                                    "eth0,eth99999999999999999999999",
                                    "eth99999999999999999999999"}),
    testing::CaseName());

// A failed listing and an empty list both give an empty name, each with its own log line.
TEST(FindLastInterface, ListingFailureGivesEmptyNameAndLogs) {
  testing::FakeKernelNetwork kernel({});
  testing::LogCapture log;
  kernel.FailList(true);
  EXPECT_EQ(findLastInterface("eth0", network::GetNetworkInterfaces), "");
  EXPECT_TRUE(log.Contains("Error getting interfaces: no interface list"));
  kernel.FailList(false);
  EXPECT_EQ(findLastInterface("eth0", network::GetNetworkInterfaces), "");
  EXPECT_TRUE(log.Contains("Error getting interfaces: Empty result"));
}

}  // namespace
}  // namespace trellick::config
