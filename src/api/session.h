// One client connection of the HTTP server: reads a request, runs its handler, writes the answer,
// and again while the client keeps the connection; a malformed or oversized request is answered by
// the server and the connection closed gracefully. All of it runs on the connection's strand.
//
// The session is owned by the operations it has queued on the event loop (shared_from_this), and
// it holds the server's shared state itself, so it never refers to anything that could be gone.
//
// Time limits: each phase (waiting for a request, reading it, writing the answer, the linger on
// close) sets a deadline, which costs a clock read. One timer watches it lazily: it never waits
// longer than the shortest time limit, so a deadline set later can never come before it, and on
// waking it either closes the connection or waits again for what is left. A request thus arms no
// timer of its own; an open connection wakes once per shortest time limit at most.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/answers.h"
#include "api/request_target.h"
#include "api/server_state.h"

namespace trellick::api {

// Whether the request's body, if any, comes in a transfer coding the server reads: none, or
// "chunked" alone.
bool HasReadableBody(const WireRequest::header_type& req);

// A connection's executor: its own strand of the server's event loop, named by its type so that
// no operation goes through a type-erased executor.
using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConnectionSocket socket, std::shared_ptr<const ServerState> state);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts serving the connection; the session lives as long as it has work queued.
  void Start();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using ErrorCode = boost::beast::error_code;
  using Clock = std::chrono::steady_clock;
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                  ConnectionExecutor>;

  void awaitRequest();
  void onFirstBytes(ErrorCode ec, std::size_t n);
  void readHeader();
  void onHeader(ErrorCode ec, std::size_t n);
  void onContinueSent(ErrorCode ec, std::size_t n);
  void readBody();
  void onBody(ErrorCode ec, std::size_t n);
  void failRead(ErrorCode ec);
  void dispatch();
  // Queues a read that runs host commands for its turn; false when too many wait already.
  bool awaitReadTurn(const AnswerFraming& framing, std::shared_ptr<const Request> request,
                     Dispatch& plan);
  // The read has waited as long as it may: answered busy unless its run has started.
  void onReadTurnTimedOut();
  void write(WireResponse res, bool closeAfter);
  void onWrite(bool close, ErrorCode ec, std::size_t n);
  void answerAndClose(WireResponse res);
  void closeGracefully();
  void drain();
  // The connection is closed once `limit` has passed from now, unless another deadline is set.
  void expireAfter(std::chrono::milliseconds limit);
  // No time limit until the next expireAfter(), while a handler runs.
  void noDeadline();
  void watchDeadline();
  void onDeadlineTimer(ErrorCode ec);
  // The parser of the request being read: present from readHeader() until the next request.
  Parser& parser() { return parser_.value(); }

  static constexpr std::size_t kFirstRead = 1024;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  ConnectionSocket socket_;
  const std::shared_ptr<const ServerState> state_;
  // The appliance's address the client connected to.
  const std::string localAddress_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timerWaiting_ = false;
  // Counts the timer's waits, so that the handler of a wait replaced by a newer one does nothing.
  std::uint64_t watches_ = 0;
  // The longest the timer waits before it looks at the deadline again: the shortest time limit.
  Clock::duration watchStep_;
  boost::beast::flat_buffer buffer_;
  // A parser reads one message only: each request gets a fresh one.
  std::optional<Parser> parser_;
  RequestTarget target_;
  WireResponse res_;
  // A read waiting for its turn among those that run host commands.
  struct WaitingRead {
    CommandReads::Ticket ticket = 0;
    Handler whenBusy;
    std::shared_ptr<const Request> request;
    AnswerFraming framing;
  };
  std::optional<WaitingRead> waitingRead_;
};

}  // namespace trellick::api
