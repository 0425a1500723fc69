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

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The Date header of an answer, made once per second per thread.
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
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

// The request as handlers see it.
Request handlerRequest(WireRequest& in, RequestTarget target) {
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

// Runs the handler; a failure of it ends its own request, never the server.
void runHandler(const Handler& handler, ResponseWriter& w, const Request& r) {
  try {
    handler(w, r);
  } catch (...) {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Errorf("http: panic serving %s: %s", r.RequestURI, what);
    w = ResponseWriter();
    w.WriteHeader(500);
    w.Write("Internal Server Error\n");
  }
}

}  // namespace

WireResponse Serve(const Handler& handler, WireRequest&& in, RequestTarget target) {
  const Request r = handlerRequest(in, std::move(target));
  ResponseWriter w;
  runHandler(handler, w, r);

  WireResponse res;
  res.version(std::min(in.version(), 11U));  // a later HTTP/1 minor is answered as 1.1
  const int status = w.Status();
  res.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500U);
  for (const auto& [name, value] : w.Headers()) res.set(name, value);
  if (!w.Body().empty() && w.Header("Content-Type").empty()) {
    res.set(http::field::content_type, kDefaultContentType);
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(in.keep_alive());
  res.body() = w.Body();
  res.prepare_payload();
  if (in.method() == http::verb::head) {
    // The header tells the length of the body it would have had.
    const std::size_t length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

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
