// What an HTTP handler of the API sees: the request, read whole, and the writer of its answer.
//
//   void pingHandler(ResponseWriter& w, const Request& r) {
//     w.Write("OK");
//   }
//
// An answer has status 200 unless the handler says otherwise; a handler that sets no content type
// gets "text/plain; charset=utf-8" when it writes a body and none when it writes nothing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trellick::api {

// Query parameters: each name with its values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string Method;      // as sent: "GET", "POST", ...
  std::string RequestURI;  // the request target as sent
  std::string Path;        // the target's path, percent-escapes decoded
  std::string RawQuery;    // the target's query, without "?" and still escaped
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order sent
  std::string Body;  // the whole body (bounded by the server)
  // The appliance's address the request arrived on ("192.0.2.10", an IPv6 address without
  // brackets); empty when the request did not come over the network.
  std::string LocalAddress;

  // The query parameters; pairs that cannot be decoded are left out.
  QueryValues Query() const;
  // The first value of a query parameter; empty when it is missing.
  std::string QueryValue(std::string_view name) const;
  // The first value of a header (the name without regard to letter case); empty when missing.
  std::string Header(std::string_view name) const;
};

class ResponseWriter {
 public:
  // Sets a header of the answer, replacing an earlier value of the same name.
  void SetHeader(std::string_view name, std::string value);
  // Sets the status; only the first call counts and it must come before any Write to count.
  void WriteHeader(int status);
  // Appends to the body.
  void Write(std::string_view bytes);

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  // The value of a header set so far; empty when not set.
  std::string Header(std::string_view name) const;

 private:
  int status_ = 200;
  bool statusWritten_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// How the server runs one request: at once on the event loop; or, for a change of the host, in its
// turn in the one queue of host changes (off the event loop); or, for a read that runs host
// commands, in its turn among those reads (off the event loop too). `whenBusy` is set only for a
// change of the host: it answers at once when that queue is full. `whenReadBusy` is set only for a
// read that runs host commands: it answers when the read cannot get a turn in time.
struct Dispatch {
  Handler handler;
  Handler whenBusy;
  Handler whenReadBusy = {};
  // Set only beside `whenReadBusy`: told of each answer the handler's run gives, once for every
  // read it answers (reads that wait together share one run).
  std::function<void(const Request&, const ResponseWriter&)> answered = {};
};
using Dispatcher = std::function<Dispatch(const Request&)>;

// The type an answer carries when its handler set none: text for a non-empty body, nothing for an
// empty one. Every answer of the API is JSON or plain text.
inline constexpr const char* kDefaultContentType = "text/plain; charset=utf-8";

}  // namespace trellick::api
