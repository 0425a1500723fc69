// The API's name/value form of settings (request bodies) and the internal JSON records it is made
// from, both ways.
#include "settings/api_json.h"

#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto internal = settings::FromAPIJSON(text)) (void)settings::ToAPIJSON(*internal);
  (void)settings::ToAPIJSON(text);
  (void)settings::ToAPIJSONArray(text);
  return 0;
}
