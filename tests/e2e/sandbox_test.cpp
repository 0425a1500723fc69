// What the appliance sandbox promises every other end-to-end test: nothing written inside reaches
// the real machine, stopping leaves nothing behind, sandboxes run side by side, and it refuses to
// run where it cannot isolate the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "host_snapshot.h"

namespace trellick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string ReadHost(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> MountsMentioning(const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  for (const auto& m : HostMounts()) {
    for (const auto& n : needles) {
      if (m.find(n) != std::string::npos) found.push_back(m);
    }
  }
  return found;
}

class SandboxLifecycleTest : public SandboxAvailableTest {};

TEST_F(SandboxLifecycleTest, StopLeavesNothingAndTheHostsEtcUntouched) {
  const TreeFingerprint etcBefore = FingerprintTree("/etc");
  const auto interfacesBefore = HostInterfaces();

  Sandbox box;
  ASSERT_EQ(box.Start(), "");
  ASSERT_EQ(box.StartAgent(Sandbox::Wait::Started), "");
  ASSERT_TRUE(box.WaitForLog("Trellick started"));

  // Write to /etc inside in every way the agent does: a new file, a real tool rewriting the
  // host's own files (groupadd: /etc/group, /etc/gshadow), a removal, and an edit in place.
  ASSERT_TRUE(box.WriteFile("/etc/trellick-e2e-probe", "written inside\n"));
  const ProgramResult changes =
      box.Exec(Side::Appliance, {"bash", "-c",
                                 "groupadd trellick-e2e && rm /etc/debian_version && "
                                 "sed -i 's/^/# /' /etc/issue && getent group trellick-e2e"});
  ASSERT_TRUE(changes.ok()) << changes.err;
  EXPECT_EQ(box.ReadFile("/etc/trellick-e2e-probe"), "written inside\n");
  EXPECT_EQ(box.ReadFile("/etc/debian_version"), std::nullopt);

  const std::string appliance = box.Info("NS_APPLIANCE");
  const std::string lan = box.Info("NS_LAN");
  const std::string dir = box.Info("SANDBOX_DIR");
  // A helper on the LAN side too, as tests start fake cameras and log collectors there.
  ASSERT_TRUE(box.Exec(Side::Lan, {"bash", "-c", "sleep 600 >/dev/null 2>&1 &"}).ok());
  const auto processes = ProcessesInNetworkNamespace(NamespaceInode(box.ApplianceNamespace()));
  const auto lanProcesses = ProcessesInNetworkNamespace(NamespaceInode(box.LanNamespace()));
  ASSERT_GE(processes.size(), 3U) << "the appliance's first process, the agent, fake services";
  ASSERT_EQ(lanProcesses.size(), 1U);
  ASSERT_TRUE(std::filesystem::exists(dir));

  ASSERT_EQ(box.Stop(), "");

  EXPECT_THAT(Differences(etcBefore, FingerprintTree("/etc")), IsEmpty());
  const auto names = NetworkNamespaceNames();
  EXPECT_EQ(names.count(appliance), 0U);
  EXPECT_EQ(names.count(lan), 0U);
  EXPECT_THAT(StillRunning(processes), IsEmpty());
  EXPECT_THAT(StillRunning(lanProcesses), IsEmpty());
  EXPECT_THAT(MountsMentioning({dir, "/run/netns/" + appliance, "/run/netns/" + lan}), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(HostInterfaces(), interfacesBefore);
}

TEST_F(SandboxLifecycleTest, StopCleansUpAfterACrash) {
  Sandbox box;
  ASSERT_EQ(box.Start(), "");
  ASSERT_EQ(box.StartAgent(Sandbox::Wait::Started), "");
  // The sandbox's first process dies without any cleanup of its own, as when the machine's
  // test runner kills a hung test; a helper on the LAN side is still running.
  ASSERT_TRUE(box.Exec(Side::Lan, {"bash", "-c", "sleep 600 >/dev/null 2>&1 &"}).ok());
  const auto lanProcesses = ProcessesInNetworkNamespace(NamespaceInode(box.LanNamespace()));
  ASSERT_EQ(lanProcesses.size(), 1U);
  ASSERT_TRUE(RunProgram({"kill", "-KILL", box.Info("UNSHARE_PID"), box.Info("INIT_PID")}).ok());

  ASSERT_EQ(box.Stop(), "");
  EXPECT_THAT(StillRunning(lanProcesses), IsEmpty()) << "the LAN helper was ended";
  const auto names = NetworkNamespaceNames();
  EXPECT_EQ(names.count(box.Info("NS_APPLIANCE")), 0U);
  EXPECT_EQ(names.count(box.Info("NS_LAN")), 0U);
  EXPECT_FALSE(std::filesystem::exists(box.Info("SANDBOX_DIR")));

  // A start over the remains of a crash clears them first, so the id can be used again.
  ASSERT_EQ(box.Start(), "");
  ASSERT_TRUE(RunProgram({"kill", "-KILL", box.Info("UNSHARE_PID"), box.Info("INIT_PID")}).ok());
  EXPECT_EQ(box.Start(), "");
  EXPECT_TRUE(box.Exec(Side::Appliance, {"true"}).ok());
}

TEST_F(SandboxLifecycleTest, TwoSandboxesRunSideBySide) {
  Sandbox first;
  Sandbox second;
  ASSERT_EQ(first.Start({.hostname = "kv8-first"}), "");
  ASSERT_EQ(second.Start({.hostname = "kv8-second"}), "");
  ASSERT_EQ(first.StartAgent(Sandbox::Wait::Started), "");
  ASSERT_EQ(second.StartAgent(Sandbox::Wait::Started), "");
  EXPECT_TRUE(first.WaitForLog("Host name: kv8-first")) << first.Log();
  EXPECT_TRUE(second.WaitForLog("Host name: kv8-second")) << second.Log();

  // Own namespaces, the same addresses inside them.
  EXPECT_NE(first.Info("NS_APPLIANCE"), second.Info("NS_APPLIANCE"));
  EXPECT_NE(first.Info("NS_LAN"), second.Info("NS_LAN"));
  EXPECT_EQ(first.Info("APPLIANCE_IP"), second.Info("APPLIANCE_IP"));

  // A datagram from one LAN reaches only its own appliance.
  UdpSocket inFirst = UdpSocket::Open(first.ApplianceNamespace(), 3999);
  UdpSocket inSecond = UdpSocket::Open(second.ApplianceNamespace(), 3999);
  ASSERT_TRUE(inFirst.valid()) << inFirst.error();
  ASSERT_TRUE(inSecond.valid()) << inSecond.error();
  UdpSocket tool = first.LanUdp();
  ASSERT_TRUE(tool.SendTo(first.Info("APPLIANCE_IP"), 3999, {'h', 'i'}));
  EXPECT_TRUE(inFirst.Receive(std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(inSecond.Receive(std::chrono::milliseconds(300)).has_value());

  // Starting one again under its id is refused and leaves it unharmed.
  const ProgramResult again =
      second.Tool({"start", "--no-agent", "--install", Sandbox::InstallDir()});
  EXPECT_NE(again.exitStatus, 0);
  EXPECT_THAT(again.err, HasSubstr("already running"));
  EXPECT_TRUE(second.Exec(Side::Appliance, {"true"}).ok());

  // Stopping one leaves the other running.
  ASSERT_EQ(second.Stop(), "");
  EXPECT_TRUE(first.Exec(Side::Appliance, {"true"}).ok());
  EXPECT_FALSE(first.AgentExit().has_value());
}

// The sandbox refuses, with one clear line, to start where it could not keep the agent away from
// the real machine, and refuses requests it cannot honour; none of these leaves anything behind.
struct Refusal {
  const char* name;
  std::vector<std::string> argv;  // {} stands for the tool
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class SandboxRefusalTest : public SandboxAvailableTest,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(SandboxRefusalTest, RefusesClearly) {
  const Refusal& r = GetParam();
  const std::string id = Sandbox::NewId();
  std::vector<std::string> argv;
  for (const auto& a : r.argv) {
    if (a == "TOOL") {
      argv.push_back(Sandbox::ToolPath());
    } else if (a == "ID") {
      argv.push_back(id);
    } else if (a == "INSTALL") {
      argv.push_back(Sandbox::InstallDir());
    } else {
      argv.push_back(a);
    }
  }
  const ProgramResult result = RunProgram(argv);
  EXPECT_NE(result.exitStatus, 0);
  EXPECT_THAT(result.err, HasSubstr(r.message));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(NetworkNamespaceNames().count("appliance-" + id), 0U);
  EXPECT_FALSE(std::filesystem::exists("/run/trellick-sandbox/" + id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxRefusalTest,
    ::testing::Values(Refusal{"NotRoot",
                              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "TOOL", "--id", "ID", "start", "--install", "INSTALL"},
                              "must run as root"},
                      Refusal{"BadId",
                              {"TOOL", "--id", "No_Such/Id", "start", "--install", "INSTALL"},
                              "invalid sandbox id"},
                      Refusal{"NoAgent",
                              {"TOOL", "--id", "ID", "start", "--install", "/nonexistent/trellick"},
                              "no install directory"},
                      Refusal{"UnknownBoard",
                              {"TOOL", "--id", "ID", "start", "--install", "INSTALL", "--board",
                               "pentium"},
                              "unknown board"},
                      Refusal{"ExecWithoutSandbox",
                              {"TOOL", "--id", "ID", "exec", "appliance", "true"},
                              "no sandbox"}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

class SandboxRunningTest : public ApplianceTest {};

// Host-wide settings stay out of the appliance's reach, even for root inside: the clock, kernel
// settings, device nodes and the machine's swap. (Each attempt would change nothing if it got
// through: it writes the value already there.)
TEST_F(SandboxRunningTest, HostWideSettingsAreOutOfReach) {
  struct Attempt {
    std::string command;
    std::string error;
  };
  const std::vector<Attempt> attempts{
      {"date -s @$(date +%s)", "Operation not permitted"},
      {"cat /proc/sys/kernel/printk_ratelimit > /proc/sys/kernel/printk_ratelimit",
       "Read-only file system"},
      {"cat /sys/kernel/rcu_expedited > /sys/kernel/rcu_expedited", "Read-only file system"},
      {"mknod /tmp/disk b 254 0", "Operation not permitted"},
  };
  for (const auto& a : attempts) {
    const ProgramResult r = sandbox().Exec(Side::Appliance, {"bash", "-c", a.command});
    EXPECT_NE(r.exitStatus, 0) << a.command;
    EXPECT_THAT(r.err, HasSubstr(a.error)) << a.command;
  }

  // The shipped swap scripts run for real inside; swapon is a stand-in, so the machine's swap
  // stays as it was and the swap file exists only on the appliance.
  const std::string swaps = ReadHost("/proc/swaps");
  const bool hostHadSwapfile = std::filesystem::exists("/swapfile");
  const ProgramResult swap =
      sandbox().Exec(Side::Appliance, {"bash", "-c", "scripts/enable-swap.sh 16 && swapon --show"});
  EXPECT_TRUE(swap.ok()) << swap.err;
  EXPECT_THAT(swap.out, HasSubstr("/swapfile"));
  EXPECT_EQ(ReadHost("/proc/swaps"), swaps);
  EXPECT_EQ(std::filesystem::exists("/swapfile"), hostHadSwapfile);
}

}  // namespace
}  // namespace trellick::e2e
