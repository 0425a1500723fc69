// The request target of every HTTP request: splitting path and query, decoding the path, its clean
// form and the escaping of the Location header that redirects to it.
#include <cstdlib>

#include "api/request_target.h"
#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)api::CleanPath(text);
  (void)api::UnescapePath(text);
  auto target = api::ParseTarget(text);
  if (!target) return 0;
  // The clean form is rooted and stays as it is when cleaned again.
  const std::string clean = api::CleanPath(target->Path);
  if (clean.empty() || clean.front() != '/' || api::CleanPath(clean) != clean) std::abort();
  // A redirect's Location decodes back to the path it names.
  auto back = api::UnescapePath(api::EscapePath(clean));
  if (!back || *back != clean) std::abort();
  (void)api::ParseQuery(target->RawQuery);
  return 0;
}
