// The product information and version files of the appliance.
#include "base/json.h"
#include "config/applications.h"
#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // Every load merges into the process-wide record: without a fresh start the record would hold
  // the qc_tests of every input so far and each input would cost more than the last.
  config::detail::ResetProductInfo();
  const std::string path = fuzz::WriteScratchFile("productinfo.json", text);
  (void)config::getProductInfo(path);
  const config::ProductInfo info = config::productInfo();
  (void)base::json::Marshal(info, base::json::Style::Indented);
  const std::string version = fuzz::WriteScratchFile("version", text);
  (void)config::GetVersion(version);
  return 0;
}
