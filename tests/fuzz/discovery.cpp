// One datagram on the discovery port as the responder takes it: a log-server announcement or a
// binary command (discovery, force-IP, anything else), cut to the receive buffer as the listener
// cuts it.
#include "discovery/discovery.h"

#include <cstdlib>

#include "config/config.h"
#include "discovery/wire_format.h"
#include "fuzz_support.h"

using namespace trellick;

namespace {

// The responder stays away from the host: a log server is configured, so that no announcement
// points the shippers anywhere, and the present address is one that no force-IP request can name
// (the decoded addresses are dotted decimal), so that no address change starts. Answers are
// captured instead of sent.
discovery::detail::Responder& responder() {
  static discovery::detail::Responder* r = [] {
    config::AppConfig settings;
    settings.LogsHost = "192.0.2.50";
    settings.LogsPort = 5044;
    settings.NetworkName = "eth0";
    config::PublishConfig(settings);
    auto* out = new discovery::detail::Responder(
        [](const discovery::UdpAddress&, std::span<const std::uint8_t> answer) {
          if (answer.empty()) std::abort();
        });
    out->curIP.IP = "no address";
    out->HostName = "appliance";
    out->versionFile = fuzz::WriteScratchFile("version", "4.2.0\n");
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data,
                                               std::min(size, discovery::detail::kReceiveBuffer));
  const discovery::UdpAddress tool{{192, 0, 2, 100}, 50123};
  responder().handleDatagram(tool, datagram);
  // A force-IP request of any length decodes without reading past its end.
  (void)discovery::getIPMessage(datagram);
  // The log server configured at the start is never replaced by an announcement.
  if (config::Config()->LogsHost != "192.0.2.50") std::abort();
  return 0;
}
