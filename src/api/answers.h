// The answers the HTTP server writes: a handler's, made from its ResponseWriter, and the server
// layer's own for a request it could not read (malformed or oversized).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "api/http.h"
#include "api/request_target.h"

namespace trellick::api {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Runs the handler for one request whose target has been parsed, and gives the answer to write. A
// handler that throws gets 500 and a log line; the server goes on.
WireResponse Serve(const Handler& handler, WireRequest&& in, RequestTarget target);

// An answer of the server layer itself, "400 Bad Request" and the like, after which the
// connection is closed.
WireResponse ServerAnswer(boost::beast::http::status status, std::string_view text);

}  // namespace trellick::api
