// chronyc's source list and chrony's configuration, as the time settings read them (every host
// command answers with the fuzzer's bytes, and so does every host file read).
#include "config/config.h"
#include "fuzz_support.h"
#include "time/time_config.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    config::AppConfig c;
    c.NetworkName = "eth0";
    config::PublishConfig(c);
    return true;
  }();
  (void)once;
  static const bool reader = [] {
    time::detail::ReplaceFileReader([](const std::string&) -> base::Result<std::string> {
      return fuzz::OutputRunner::Install().output;
    });
    return true;
  }();
  (void)reader;
  auto& host = fuzz::OutputRunner::Install();
  host.output = std::string(fuzz::AsText(data, size));
  host.fail = false;
  (void)time::GetSyncStatus();
  time::TimeFiles files;
  files.ntpServersCache = fuzz::ScratchDir() + "/missing-cache.json";
  (void)time::GetSystemConfig(files);
  return 0;
}
