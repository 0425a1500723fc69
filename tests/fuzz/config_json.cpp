// config.json as the agent loads it at start: decoded, checked, completed with defaults, and
// written back in the file's form.
#include <sys/stat.h>

#include <cstdlib>

#include "base/json.h"
#include "config/config.h"
#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    (void)::mkdir((fuzz::ScratchDir() + "/config").c_str(), 0700);
    config::detail::interfaceWait() = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    fuzz::OutputRunner::Install().output = "eth0\n";
    return true;
  }();
  (void)once;
  fuzz::WriteScratchFile("config/config.json", fuzz::AsText(data, size));
  config::ConfigSources sources;
  sources.versionFile = fuzz::ScratchDir() + "/missing-version";
  sources.productInfoFile = fuzz::ScratchDir() + "/missing-productinfo.json";
  sources.interfaces = [] {
    return base::Result<std::vector<std::string>, base::Error>(
        std::vector<std::string>{"eth0", "eth1", "lo"});
  };
  auto loaded = config::GetConfig({}, sources);
  if (!loaded) return 0;
  // What the agent saves, it loads again unchanged.
  const std::string encoded = config::EncodeConfig(*loaded);
  config::AppConfig again;
  if (base::json::Unmarshal(encoded, again) || config::EncodeConfig(again) != encoded) std::abort();
  return 0;
}
