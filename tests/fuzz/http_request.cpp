// A whole HTTP request as the server reads it: the request line and headers through the server's
// parser and limits, the target, and the answer the router gives.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "api/answers.h"
#include "api/http.h"
#include "api/request_target.h"
#include "api/router.h"
#include "api/server_options.h"
#include "fuzz_support.h"

using namespace trellick;
namespace http = boost::beast::http;

namespace {

// Built once and never freed. The /api/echo route writes back every query value, the content-type
// header and the body, so each decoded part of a request reaches the answer.
const api::Router& router() {
  static const api::Router* r = [] {
    auto* out = new api::Router();
    out->Handle("/api/ping", [](api::ResponseWriter& w, const api::Request&) { w.Write("OK"); });
    out->Handle("/api/echo", [](api::ResponseWriter& w, const api::Request& r) {
      w.SetHeader("Content-Type", "application/json");
      for (const auto& [name, values] : r.Query()) {
        for (const auto& v : values) w.Write(name + "=" + v + "\n");
      }
      w.Write(r.Header("content-type"));
      w.Write(r.Body);
    });
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const api::ServerOptions options;
  http::request_parser<http::string_body> parser;
  parser.header_limit(options.HeaderLimit);
  parser.body_limit(options.BodyLimit);
  // With eager set, put goes on into the body in the same call instead of stopping once the header
  // is complete.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // An input that stops before the message is complete gets an end of stream, as a closed
  // connection would give it.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  auto target = api::ParseTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target) return 0;
  // The framing is read here because release() moves the message out of the parser, and req refers
  // into it.
  const api::AnswerFraming framing = api::FramingFor(req);
  api::WireRequest in = parser.release();
  const api::Request request = api::HandlerRequest(in, std::move(*target));
  const api::Handler handler = [](api::ResponseWriter& w, const api::Request& r) {
    router().ServeHTTP(w, r);
  };
  api::ResponseWriter w;
  api::RunHandler(handler, w, request);
  api::WireResponse res = api::HandlerAnswer(framing, w);
  std::ostringstream wire;
  // Streaming the answer serializes it whole, so its framing and headers are written as they would
  // be on the wire.
  wire << res;
  return 0;
}
