// The network questions answered from the kernel and files give what the host's tools print: the
// interface list of `ifconfig -a`, each interface's inet line of `ifconfig NAME`, and the gateway
// column of the route table as `route -n` shows it. Compared on this machine's interfaces (read
// only) and, as root, on interfaces of every kind of name in a network namespace the test makes.
#include "network/kernel_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/file.h"
#include "base/text.h"
#include "network/netplan.h"

namespace trellick::network {
namespace {

std::string run(const std::string& command) {
  const auto out = base::SystemProcessRunner().Run(
      {{"bash", "-c", command}, base::Capture::Stdout, std::nullopt});
  return out.output;
}

std::string trim(const std::string& text, const char* what) {
  const auto first = text.find_first_not_of(what);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(what) - first + 1);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

// Compares every answer with the command's; gives one line per difference and counts the checks.
std::vector<std::string> compareWithCommands(int& checked) {
  std::vector<std::string> differences;
  auto names = ListInterfaceNames();
  if (!names) return {"no interface list: " + names.error().text};

  std::vector<std::string> listed;
  for (const auto& piece :
       base::SplitAt(run("ifconfig -a | sed -n 's/^\\([^ ]\\+\\).*/\"\\1\"/p' | paste -sd \",\" | "
                         "tr -d '\"'"),
                     ',')) {
    listed.push_back(trim(piece, " \t\r\n:"));
  }
  ++checked;
  if (*names != listed) {
    differences.push_back("interface list: " + joined(*names) + " against ifconfig's " +
                          joined(listed));
  }

  const auto table = base::ReadFile("/proc/net/route");
  for (const auto& name : listed) {
    InetEntry fromIfconfig;
    const auto pieces =
        base::SplitAt(run("ifconfig '" + name + "' | grep inet | tr '\\n' ' '"), ' ');
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i] == "inet") fromIfconfig.ip = pieces[i + 1];
      if (pieces[i] == "netmask") fromIfconfig.mask = pieces[i + 1];
    }
    const InetEntry entry = InterfaceInetEntry(name);
    ++checked;
    if (entry.ip != fromIfconfig.ip || entry.mask != fromIfconfig.mask) {
      differences.push_back(name + ": " + entry.ip + "/" + entry.mask + " against ifconfig's " +
                            fromIfconfig.ip + "/" + fromIfconfig.mask);
    }

    // The gateway column of the interface's first route, as route -n prints it.
    std::string gateway = trim(
        run("route -n | awk -v i='" + name + "' 'NR > 2 && $8 == i { print $2; exit }'"), " \n");
    if (gateway == "0.0.0.0") gateway.clear();
    const std::string fromTable =
        table ? detail::GatewayFromRouteTable(*table, name) : std::string("(no table)");
    ++checked;
    if (fromTable != gateway) {
      differences.push_back(name + " gateway: " + fromTable + " against route's " + gateway);
    }
  }
  return differences;
}

TEST(KernelQueries, AnswerAsTheToolsOnThisMachinesInterfaces) {
  int checked = 0;
  EXPECT_THAT(compareWithCommands(checked), ::testing::IsEmpty());
  EXPECT_GE(checked, 3);  // the list, and at least lo's address and gateway
}

// Interfaces named to test the order (units compared as numbers, labels after their interface),
// one with three IPv4 addresses of which ifconfig shows the primary, labelled addresses, one
// without any address, routes with and without a gateway.
TEST(KernelQueries, AnswerAsTheToolsInANamespaceOfManyInterfaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    FILE* out = ::fdopen(pipeFds[1], "w");
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(out, "SKIP unshare failed\n");
      std::fclose(out);
      ::_exit(0);
    }
    const std::string setup =
        "set -e; ip link set lo up; "
        "ip link add eth10 type veth peer name eth2; "
        "ip link add enp10s0 type veth peer name enp3s0; "
        "ip link add br-lan type veth peer name eth1; "
        "ip addr add 192.0.2.10/24 dev eth10; ip addr add 198.51.100.7/25 dev eth10; "
        "ip addr add 203.0.113.5/24 dev eth10 label eth10:10; "
        "ip addr add 203.0.113.6/24 dev eth10 label eth10:2; "
        "ip addr add 10.1.2.3/8 dev enp3s0; ip addr add 172.16.0.1/12 dev eth1; "
        "for i in eth10 eth2 enp10s0 enp3s0 br-lan eth1; do ip link set $i up; done; "
        "ip route add default via 192.0.2.1 dev eth10; "
        "ip route add 192.168.7.0/24 via 10.1.2.1 dev enp3s0";
    const auto made =
        base::SystemProcessRunner().Run({{"bash", "-c", setup}, base::Capture::Combined, {}});
    if (made.err) {
      std::fprintf(out, "SKIP interfaces could not be made: %s\n", made.output.c_str());
      std::fclose(out);
      ::_exit(0);
    }
    int checked = 0;
    for (const auto& d : compareWithCommands(checked)) std::fprintf(out, "%s\n", d.c_str());
    std::fprintf(out, "CHECKED %d\n", checked);
    std::fclose(out);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (report.starts_with("SKIP")) GTEST_SKIP() << report;
  // Nine interfaces with their labels: the list, and an address and a gateway each.
  EXPECT_EQ(report, "CHECKED 19\n");
}

}  // namespace
}  // namespace trellick::network
