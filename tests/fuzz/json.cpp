// The agent's JSON reader and writer: any text that parses is written back as JSON that parses
// again, and records are read from it field by field.
#include "base/json.h"

#include <cstdlib>

#include "fuzz_support.h"
#include "network/interfaces.h"
#include "time/time_config.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto parsed = base::json::Parse(text);
  if (parsed) {
    for (auto style : {base::json::Style::Compact, base::json::Style::Indented}) {
      const std::string written = base::json::Write(*parsed, style);
      if (!base::json::Parse(written)) std::abort();
    }
  }
  time::SystemConfig config;
  (void)base::json::Unmarshal(text, config);
  network::IPAddress address;
  (void)base::json::Unmarshal(text, address);
  std::vector<std::string> list;
  (void)base::json::Unmarshal(text, list);
  return 0;
}
