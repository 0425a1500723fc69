// A compiled zone file of the host's tz database, and the POSIX TZ rule in its footer, read for
// one moment as the zone labels are made.
#include "time/tz_file.h"

#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  // 2024-07-01 and a moment far in the future, past every file's transitions.
  for (const std::int64_t at : {std::int64_t{1719792000}, std::int64_t{1} << 40}) {
    (void)time::LookUpTzif(bytes, at);
    (void)time::LookUpPosixRule(bytes, at);
  }
  return 0;
}
