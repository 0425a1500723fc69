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

// The request as handlers see it, taken out of the wire request (its body moved).
Request HandlerRequest(WireRequest& in, RequestTarget target);

// What the answer's framing takes from the request.
struct AnswerFraming {
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
};
AnswerFraming FramingFor(const WireRequest& in);

// Runs a handler; one that throws gets 500 and a log line, and the server goes on.
void RunHandler(const Handler& handler, ResponseWriter& w, const Request& r);

// The answer to write, made from what the handler wrote.
WireResponse HandlerAnswer(const AnswerFraming& framing, const ResponseWriter& w);

// An answer of the server layer itself, "400 Bad Request" and the like, after which the
// connection is closed.
WireResponse ServerAnswer(boost::beast::http::status status, std::string_view text);

}  // namespace trellick::api
