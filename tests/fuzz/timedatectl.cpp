// timedatectl's status, zone list and clock state, the zone file and date's offsets, and the old
// time service's settings (every host command answers with the fuzzer's bytes).
#include "config/config.h"
#include "fuzz_support.h"
#include "time/time_config.h"
#include "time/timezone.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    config::AppConfig c;
    c.NetworkName = "eth0";
    config::PublishConfig(c);
    return true;
  }();
  (void)once;
  auto& host = fuzz::OutputRunner::Install();
  host.output = std::string(fuzz::AsText(data, size));
  host.fail = false;
  (void)time::SynchronizeTime();
  (void)time::ListTimeZones();
  (void)time::GetCurrentTimeZone(fuzz::ScratchDir() + "/timezone");
  time::TimeFiles files;
  files.ntpServersCache = fuzz::ScratchDir() + "/missing-cache.json";
  (void)time::GetOldSystemConfig(files);
  return 0;
}
