// Camera addresses from the pipeline file: the base URL requests go to, and the form shown in
// log lines, which never shows a password.
#include <cstdlib>

#include "cameras/camera_url.h"
#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::AsText(data, size);
  (void)cameras::redactCameraURI(raw);
  (void)cameras::detail::parseURI(raw);
  auto base = cameras::normalizeCameraURL(raw);
  if (!base) return 0;
  // A base URL is already in its base form.
  auto again = cameras::normalizeCameraURL(*base);
  if (!again || *again != *base) std::abort();
  return 0;
}
