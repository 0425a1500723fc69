#include "api/session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <chrono>
#include <utility>

#include "api/api_metrics.h"

namespace trellick::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long a closing connection waits for the client to take the last answer and close its end.
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The address a connection came to, an IPv4 one as such also when it arrived on the IPv6 socket.
std::string localAddressOf(const ConnectionSocket& socket) {
  beast::error_code ec;
  auto address = socket.local_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

bool HasReadableBody(const WireRequest::header_type& req) {
  // Only "chunked" alone is understood; a body in any other coding (compressed, or an unknown one)
  // would be read wrongly or not at all.
  bool any = false;
  const auto [first, last] = req.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (std::string_view rest = view(field->value()); !rest.empty();) {
      const auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (coding.empty()) continue;
      if (any || !beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked"))
        return false;
      any = true;
    }
  }
  return true;
}

Session::Session(ConnectionSocket socket, std::shared_ptr<const ServerState> state)
    : socket_(std::move(socket)),
      state_(std::move(state)),
      localAddress_(localAddressOf(socket_)),
      timer_(socket_.get_executor()),
      watchStep_(std::min({state_->options.IdleTimeout, state_->options.ReadTimeout,
                           state_->options.WriteTimeout})) {
  state_->connections->fetch_add(1);
}

Session::~Session() { state_->connections->fetch_sub(1); }

void Session::Start() {
  net::dispatch(socket_.get_executor(),
                beast::bind_front_handler(&Session::awaitRequest, shared_from_this()));
}

void Session::expireAfter(std::chrono::milliseconds limit) {
  deadline_ = Clock::now() + limit;
  // Only a limit shorter than the watch step (the linger on close) comes before the timer.
  if (!timerWaiting_ || deadline_ < timer_.expiry()) watchDeadline();
}

void Session::noDeadline() { deadline_ = Clock::time_point::max(); }

void Session::watchDeadline() {
  timerWaiting_ = true;
  const auto now = Clock::now();
  // Setting the expiry cancels a wait still pending; its handler finds itself outdated.
  timer_.expires_at(deadline_ - now < watchStep_ ? deadline_ : now + watchStep_);
  // The timer does not keep the session: a session with nothing else queued is over, and its end
  // cancels the timer.
  timer_.async_wait([weak = weak_from_this(), watch = ++watches_](ErrorCode ec) {
    auto self = weak.lock();
    if (self && watch == self->watches_) self->onDeadlineTimer(ec);
  });
}

void Session::onDeadlineTimer(ErrorCode ec) {
  timerWaiting_ = false;
  if (ec) return;
  if (deadline_ == Clock::time_point::max()) return;  // a handler runs; expireAfter() re-arms
  if (Clock::now() < deadline_) return watchDeadline();
  if (waitingRead_) return onReadTurnTimedOut();
  // Out of time: the pending read or write ends with an error, and with it the session.
  ErrorCode ignored;
  socket_.close(ignored);
}

// Waits, within the idle time, for the first bytes of the next request.
void Session::awaitRequest() {
  parser_.reset();
  if (buffer_.size() > 0) {  // the client sent its next request already
    readHeader();
    return;
  }
  // An idle connection keeps only a small buffer.
  if (buffer_.capacity() > 2 * kFirstRead) buffer_.shrink_to_fit();
  expireAfter(state_->options.IdleTimeout);
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
}

void Session::onFirstBytes(ErrorCode ec, std::size_t n) {
  if (ec) return;  // closed by the client, or idle for too long: the connection ends
  buffer_.commit(n);
  readHeader();
}

void Session::readHeader() {
  Parser& parser = parser_.emplace();
  parser.header_limit(state_->options.HeaderLimit);
  parser.body_limit(state_->options.BodyLimit);
  expireAfter(state_->options.ReadTimeout);
  http::async_read_header(socket_, buffer_, parser,
                          beast::bind_front_handler(&Session::onHeader, shared_from_this()));
}

void Session::onHeader(ErrorCode ec, std::size_t) {
  if (ec) return failRead(ec);
  const auto& req = parser().get();
  auto target = ParseTarget(view(req.target()));
  if (!target) return answerAndClose(ServerAnswer(http::status::bad_request, "Bad Request"));
  target_ = std::move(*target);
  if (!HasReadableBody(req)) {
    return answerAndClose(ServerAnswer(http::status::not_implemented, "Not Implemented"));
  }
  if (parser().is_done()) return dispatch();
  if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    // The client waits for a word before it sends the body.
    net::async_write(socket_, net::buffer(kContinue),
                     beast::bind_front_handler(&Session::onContinueSent, shared_from_this()));
    return;
  }
  readBody();
}

void Session::onContinueSent(ErrorCode ec, std::size_t) {
  if (ec) return;
  readBody();
}

void Session::readBody() {
  http::async_read(socket_, buffer_, parser(),
                   beast::bind_front_handler(&Session::onBody, shared_from_this()));
}

void Session::onBody(ErrorCode ec, std::size_t) {
  if (ec) return failRead(ec);
  dispatch();
}

// A request that could not be read: answered when the client broke the protocol, else (the client
// went away or was too slow) the connection just ends.
void Session::failRead(ErrorCode ec) {
  if (ec == http::error::body_limit) {
    return answerAndClose(
        ServerAnswer(http::status::payload_too_large, "Request Entity Too Large"));
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return answerAndClose(ServerAnswer(http::status::request_header_fields_too_large,
                                       "Request Header Fields Too Large"));
  }
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return answerAndClose(ServerAnswer(http::status::bad_request, "Bad Request"));
  }
}

// Runs a read here, on the loop: if it blocks, the loop goes on on another thread. A change of the
// host waits its turn in the queue of host changes instead, holding no loop thread; its answer
// comes back to the connection's strand.
void Session::dispatch() {
  noDeadline();  // a handler may take as long as its host command
  const AnswerFraming framing = FramingFor(parser().get());
  WireRequest in = parser().release();
  Request received = HandlerRequest(in, std::move(target_));
  received.LocalAddress = localAddress_;
  auto request = std::make_shared<const Request>(std::move(received));
  Dispatch plan = state_->dispatch(*request);
  ResponseWriter w;
  if (plan.whenBusy && state_->changes) {
    auto change = [self = shared_from_this(), framing, request, handler = std::move(plan.handler)] {
      ResponseWriter changeAnswer;
      RunHandler(handler, changeAnswer, *request);
      net::post(self->socket_.get_executor(),
                [self, res = HandlerAnswer(framing, changeAnswer)]() mutable {
                  self->write(std::move(res), false);
                });
    };
    if (state_->changes->TryPush(std::move(change))) return;
    RunHandler(plan.whenBusy, w, *request);
  } else if (plan.whenReadBusy && state_->reads) {
    if (awaitReadTurn(framing, request, plan)) return;
    RunHandler(plan.whenReadBusy, w, *request);
  } else {
    const LoopThreads::InHandler inHandler(*state_->loops);
    RunHandler(plan.handler, w, *request);
    if (plan.answered) plan.answered(*request, w);
  }
  write(HandlerAnswer(framing, w), false);
}

bool Session::awaitReadTurn(const AnswerFraming& framing, std::shared_ptr<const Request> request,
                            Dispatch& plan) {
  // Reads of the same target by the same method that wait together share one run.
  const std::string key = request->Method + " " + request->RequestURI;
  auto deliver = [self = shared_from_this(), framing, request,
                  answered = plan.answered](const ResponseWriter& answer) {
    if (answered) answered(*request, answer);
    net::post(self->socket_.get_executor(),
              [self, res = HandlerAnswer(framing, answer)]() mutable {
                self->waitingRead_.reset();
                self->write(std::move(res), false);
              });
  };
  const auto ticket = state_->reads->Submit(key, plan.handler, request, std::move(deliver));
  if (!ticket) return false;
  waitingRead_ = WaitingRead{*ticket, std::move(plan.whenReadBusy), std::move(request), framing};
  expireAfter(state_->options.CommandReadWait);
  return true;
}

void Session::onReadTurnTimedOut() {
  const WaitingRead waiting = std::move(*waitingRead_);
  waitingRead_.reset();
  if (!state_->reads->Withdraw(waiting.ticket)) {
    // Its run has started: the answer comes when the run ends, however long its commands take.
    noDeadline();
    return;
  }
  ResponseWriter w;
  RunHandler(waiting.whenBusy, w, *waiting.request);
  write(HandlerAnswer(waiting.framing, w), false);
}

void Session::write(WireResponse res, bool closeAfter) {
  res_ = std::move(res);
  const bool close = closeAfter || res_.need_eof();
  expireAfter(state_->options.WriteTimeout);
  http::async_write(socket_, res_,
                    beast::bind_front_handler(&Session::onWrite, shared_from_this(), close));
}

void Session::onWrite(bool close, ErrorCode ec, std::size_t) {
  if (ec) return;
  if (close) return closeGracefully();
  awaitRequest();
}

void Session::answerAndClose(WireResponse res) {
  CountServerAnswer(res.result_int());
  write(std::move(res), true);
}

// Ends the sending side and gives the client a moment to read the last answer and close, so that
// unread request bytes do not turn the close into a reset that destroys the answer.
void Session::closeGracefully() {
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  expireAfter(kLingerOnClose);
  drain();
}

void Session::drain() {
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](ErrorCode ec, std::size_t) {
                            if (ec) return;  // closed by the client, or the moment is over
                            self->drain();
                          });
}

}  // namespace trellick::api
