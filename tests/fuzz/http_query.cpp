// The query of a request, decoded into parameters the way every handler reads them: a handler's
// single value is the first of the name's values.
#include <cstdlib>

#include "api/http.h"
#include "api/request_target.h"
#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::Request request;
  request.RawQuery = std::string(fuzz::AsText(data, size));
  const api::QueryValues values = request.Query();
  // Each lookup goes through the whole query again, as a handler's does: a few names are enough
  // (every name would make an input of many parameters cost their square).
  std::size_t checked = 0;
  for (const auto& [name, list] : values) {
    if (++checked > 8) break;
    if (request.QueryValue(name) != (list.empty() ? std::string() : list.front())) std::abort();
  }
  (void)request.QueryValue("interface");
  (void)request.QueryValue("");
  return 0;
}
