// "ip route" as the agent reads it: the default gateway of the managed interface and the routes
// that route tuning changes (every host command answers with the fuzzer's bytes, so nothing is
// changed on the host).
#include "config/config.h"
#include "fuzz_support.h"
#include "network/interfaces.h"
#include "network/route_tuning.h"
#include "time/time_config.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    config::AppConfig c;
    c.NetworkName = "eth0";
    c.RtoMin = "10ms";
    config::PublishConfig(c);
    return true;
  }();
  (void)once;
  auto& host = fuzz::OutputRunner::Install();
  host.output = std::string(fuzz::AsText(data, size));
  host.fail = false;
  (void)network::GetIpRoute();
  (void)time::CurrentDefaultGateway();
  network::SetIpParameters();
  return 0;
}
