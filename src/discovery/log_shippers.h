// Pointing the appliance's log shippers (filebeat and journalbeat) at a log collector: the hosts
// line of each shipper's "output.logstash" section is rewritten and the shipper restarted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trellick::discovery {

class LogShippers {
 public:
  // Point one shipper at `ip`:`port`. Nothing happens when the target is the one this object
  // wrote last, when the file has no single "output.logstash" key or no hosts line after it, or
  // when that line already names the target written last. A hosts line whose target does not read
  // as an address and port (or localhost) is rewritten all the same. A host that is not made of
  // host-name or address characters is refused.
  void checkFilebeatConfig(std::string_view ip, std::int64_t port);
  void checkJournalBeatConfig(std::string_view ip, std::int64_t port);

  // The targets last written (address, a colon, the port), empty before the first.
  const std::string& filebeatIP() const { return filebeatIP_; }
  const std::string& journalbeatIP() const { return journalbeatIP_; }

 private:
  std::string filebeatIP_;
  std::string journalbeatIP_;
};

}  // namespace trellick::discovery
