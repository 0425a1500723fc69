// A camera's time-settings page, as the camera NTP monitor reads it.
#include "cameras/camera_page.h"

#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = fuzz::AsText(data, size);
  (void)cameras::parseCameraNTPState(page);
  (void)cameras::extractQuotedValue(page, R"re(SvrAddr\.value\s*=\s*"([^"]*)")re");
  return 0;
}
