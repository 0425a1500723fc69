// The query of a request, decoded into parameters the way every handler reads them.
#include "api/http.h"
#include "api/request_target.h"
#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::Request request;
  request.RawQuery = std::string(fuzz::AsText(data, size));
  const api::QueryValues values = request.Query();
  for (const auto& [name, list] : values) (void)request.QueryValue(name);
  (void)request.QueryValue("interface");
  (void)request.QueryValue("");
  return 0;
}
