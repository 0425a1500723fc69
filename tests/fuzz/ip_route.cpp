// The routes as the agent reads them: the default gateway of the managed interface from the
// kernel's table, and the routes that route tuning changes from "ip route" (every host command and
// the table answer with the fuzzer's bytes, so nothing is changed on the host).
#include "config/config.h"
#include "fuzz_support.h"
#include "network/interfaces.h"
#include "network/netplan.h"
#include "network/route_tuning.h"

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
  (void)network::DefaultRouteGateway(host.output, "eth0");
  network::SetIpParameters();
  return 0;
}
