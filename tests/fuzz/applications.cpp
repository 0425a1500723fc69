// config/applications.json, the list of applications the watchdog pings.
#include "config/applications.h"

#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteScratchFile("applications.json", fuzz::AsText(data, size));
  (void)config::LoadApplications(path);
  // Read whether or not the load succeeded, so the list left by any input is walked entry by
  // entry.
  const config::ApplicationList list = config::Applications();
  for (const auto& app : *list) (void)app.Name.size();
  return 0;
}
