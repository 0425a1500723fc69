// The host files that the time settings read without a command (chrony's file, the kernel's route
// table), as fixtures in a temporary directory of the test's own: the host path P is read from
// DIR/P, and a file the test did not write is missing. Installed for the fake's lifetime.
//
//   testing::FakeHostFiles files;
//   files.Write("/etc/chrony/chrony.conf", "server a.example iburst\n");
//   files.WriteRoutes("eth0", "0102000A");   // a default route via 10.0.2.1
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "time/time_config.h"

namespace trellick::testing {

class FakeHostFiles {
 public:
  FakeHostFiles() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trellick-host.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", {});
    dir_ = pattern;
    previous_ = time::detail::ReplaceFileReader(
        [dir = dir_](const std::string& path) { return base::ReadFile(under(dir, path)); });
  }
  ~FakeHostFiles() {
    time::detail::ReplaceFileReader(std::move(previous_));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeHostFiles(const FakeHostFiles&) = delete;
  FakeHostFiles& operator=(const FakeHostFiles&) = delete;

  // Where the fixture of host path `path` lies.
  std::string PathOf(const std::string& path) const { return under(dir_, path); }
  void Write(const std::string& path, std::string_view content) const {
    const std::filesystem::path file = PathOf(path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& path) const { std::filesystem::remove(PathOf(path)); }

  // A route table as /proc/net/route prints it, with the header and one default route through
  // `iface` whose gateway column is `gatewayHex` ("00000000": no gateway); none when iface is
  // empty.
  void WriteRoutes(std::string_view iface, std::string_view gatewayHex) const {
    std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
        "                                                       \n";
    if (!iface.empty()) {
      table.append(iface).append("\t00000000\t").append(gatewayHex);
      table +=
          "\t0003\t0\t0\t0\t00000000\t0\t0\t0                                               \n";
    }
    Write(network::kRouteTable, table);
  }

 private:
  static std::string under(const std::filesystem::path& dir, const std::string& path) {
    return (dir / std::filesystem::path(path).relative_path()).string();
  }

  std::filesystem::path dir_;
  time::detail::FileReader previous_;
};

}  // namespace trellick::testing
