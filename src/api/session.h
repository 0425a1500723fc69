// One client connection of the HTTP server: reads a request, runs its handler, writes the answer,
// and again while the client keeps the connection; a malformed or oversized request is answered by
// the server and the connection closed gracefully. All of it runs on the connection's strand.
//
// The session is owned by the operations it has queued on the event loop (shared_from_this), and
// it holds the server's shared state itself, so it never refers to anything that could be gone.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "api/answers.h"
#include "api/request_target.h"
#include "api/server_state.h"

namespace trellick::api {

// Whether the request's body, if any, comes in a transfer coding the server reads: none, or
// "chunked" alone.
bool HasReadableBody(const WireRequest::header_type& req);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state);

  // Starts serving the connection; the session lives as long as it has work queued.
  void Start();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using ErrorCode = boost::beast::error_code;

  void awaitRequest();
  void onFirstBytes(ErrorCode ec, std::size_t n);
  void readHeader();
  void onHeader(ErrorCode ec, std::size_t n);
  void onContinueSent(ErrorCode ec, std::size_t n);
  void readBody();
  void onBody(ErrorCode ec, std::size_t n);
  void failRead(ErrorCode ec);
  void dispatch();
  void write(WireResponse res, bool closeAfter);
  void onWrite(bool close, ErrorCode ec, std::size_t n);
  void answerAndClose(WireResponse res);
  void closeGracefully();
  void drain();
  // The parser of the request being read: present from readHeader() until the next request.
  Parser& parser() { return parser_.value(); }

  static constexpr std::size_t kFirstRead = 1024;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  boost::beast::tcp_stream stream_;
  const std::shared_ptr<const ServerState> state_;
  boost::beast::flat_buffer buffer_;
  // A parser reads one message only: each request gets a fresh one.
  std::optional<Parser> parser_;
  RequestTarget target_;
  WireResponse res_;
};

}  // namespace trellick::api
