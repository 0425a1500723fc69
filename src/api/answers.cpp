/*
 * Turns Beast wire messages into what handlers see and back. A session takes HandlerRequest (which
 * moves the body out) and FramingFor from the wire request, has RunHandler fill a ResponseWriter,
 * then gives that writer and the framing to HandlerAnswer. ServerAnswer builds the server layer's
 * own closing answer without any handler. Both answer builders take their Date header from
 * httpDate's per-thread cache.
 */
#include "api/answers.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace trellick::api {

namespace {

namespace http = boost::beast::http;

// No copy: the result points into the message's storage and is valid only while that message
// lives.
std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The Date header of an answer, made once per second per thread.
std::string httpDate() {
  // thread_local, so threads never share the cache and no lock is needed.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // The empty() test forces the first call to format even when the clock reads 0, which matches
  // the initial cachedAt.
  if (now != cachedAt || cached.empty()) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 64> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(buf.data(), n);
    cachedAt = now;
  }
  return cached;
}

}  // namespace

// Each header field is appended in wire order, so repeated names stay separate entries; `in` is
// left with an empty body.
Request HandlerRequest(WireRequest& in, RequestTarget target) {
  Request r;
  r.Method = std::string(view(in.method_string()));
  r.RequestURI = std::string(view(in.target()));
  r.Path = std::move(target.Path);
  r.RawQuery = std::move(target.RawQuery);
  for (const auto& field : in) {
    r.Headers.emplace_back(view(field.name_string()), view(field.value()));
  }
  r.Body = std::move(in.body());
  return r;
}

// Beast encodes HTTP/1.x as 10 + x: HTTP/1.0 stays 10, while HTTP/1.2 (12) becomes 11.
AnswerFraming FramingFor(const WireRequest& in) {
  // A later HTTP/1 minor is answered as 1.1.
  return {std::min(in.version(), 11U), in.keep_alive(), in.method() == http::verb::head};
}

void RunHandler(const Handler& handler, ResponseWriter& w, const Request& r) {
  try {
    handler(w, r);
  } catch (...) {
    std::string what = "unknown exception";
    // Rethrowing inside the handler recovers the message of a std::exception; any other thrown
    // type keeps "unknown exception".
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Errorf("http: panic serving %s: %s", r.RequestURI, what);
    // A fresh writer drops whatever headers and partial body the handler wrote before it threw.
    w = ResponseWriter();
    w.WriteHeader(500);
    w.Write("Internal Server Error\n");
  }
}

WireResponse HandlerAnswer(const AnswerFraming& framing, const ResponseWriter& w) {
  WireResponse res;
  res.version(framing.version);
  const int status = w.Status();
  // A status outside 100 to 999, such as 0 or 1000, is sent as 500.
  res.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500U);
  for (const auto& [name, value] : w.Headers()) res.set(name, value);
  if (!w.Body().empty() && w.Header("Content-Type").empty()) {
    res.set(http::field::content_type, kDefaultContentType);
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(framing.keepAlive);
  res.body() = w.Body();
  // prepare_payload sets Content-Length from the full body, before HEAD clears it: a 13-byte body
  // gives a HEAD answer with Content-Length 13 and no body.
  res.prepare_payload();
  if (framing.head) {
    // The header tells the length of the body it would have had.
    const std::size_t length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

// For status 400 and text "Bad Request", the body is "400 Bad Request".
WireResponse ServerAnswer(http::status status, std::string_view text) {
  WireResponse res;
  res.version(11);
  res.result(status);
  res.set(http::field::content_type, kDefaultContentType);
  res.set(http::field::date, httpDate());
  res.keep_alive(false);
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(text);
  res.prepare_payload();
  return res;
}

}  // namespace trellick::api
