// A camera's time-settings page, as the camera NTP monitor reads it. The monitor reads the server,
// zone and period with the same patterns and matching as extractQuotedValue, compiled once;
// calling extractQuotedValue here as well would only add compiling a constant pattern to every
// input (its own cases are in the unit tests).
#include "cameras/camera_page.h"

#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)cameras::parseCameraNTPState(fuzz::AsText(data, size));
  return 0;
}
