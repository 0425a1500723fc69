// The addressing and swap endpoints.
#include "api/handlers.h"

namespace trellick::api {

// /api/ip: GET reads the addressing of the managed interface, other methods change it.
void ipHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

// /api/set-swap: switches swap on or off and changes its size.
void swapHandler(ResponseWriter& w, const Request&) { writeNotImplemented(w); }

}  // namespace trellick::api
