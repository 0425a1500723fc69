#include "api/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/loop_threads.h"
#include "base/log.h"

namespace trellick::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;

// How long a closing connection waits for the client to take the last answer and close its end.
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);
// The accept loop's pauses after a failure (descriptors or memory running out), doubling up to
// the longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The text of a system error the way the system's own messages read: "address already in use".
std::string errorText(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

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

// Splits a request target into its decoded path and raw query. Origin form ("/a/b?q") and absolute
// form ("http://host/a/b?q") are accepted; anything else is a bad request.
struct Target {
  std::string path;
  std::string rawQuery;
};
std::optional<Target> parseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (const char c : target.substr(0, scheme)) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    target.remove_prefix(scheme + 3);
    const std::size_t pathStart = target.find_first_of("/?");
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  const std::size_t q = target.find('?');
  auto path = detail::UnescapePath(target.substr(0, q));
  if (!path) return std::nullopt;
  Target out;
  out.path = std::move(path).value();
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  return out;
}

// What every connection needs of its server.
struct Context {
  Handler handler;
  ServerOptions options;
  LoopThreads* loops = nullptr;
};

// Runs the handler for one request and gives the answer to write.
Response serve(const Context& ctx, http::request<http::string_body>&& in, Target target) {
  Request r;
  r.Method = std::string(view(in.method_string()));
  r.RequestURI = std::string(view(in.target()));
  r.Path = std::move(target.path);
  r.RawQuery = std::move(target.rawQuery);
  for (const auto& field : in) {
    r.Headers.emplace_back(view(field.name_string()), view(field.value()));
  }
  r.Body = std::move(in.body());

  ResponseWriter w;
  try {
    ctx.handler(w, r);
  } catch (...) {
    // A handler's failure ends its own request, never the server.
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

  Response res;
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

// An answer of the server layer itself (malformed or oversized request), after which the
// connection is closed.
Response serverAnswer(http::status status, std::string_view text) {
  Response res;
  res.version(11);
  res.result(status);
  res.set(http::field::content_type, kDefaultContentType);
  res.set(http::field::date, httpDate());
  res.keep_alive(false);
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(text);
  res.prepare_payload();
  return res;
}

// One client connection: reads a request, runs its handler, writes the answer, and again while
// the client keeps the connection. All of it runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Context& ctx) : stream_(std::move(socket)), ctx_(ctx) {}

  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::awaitRequest, shared_from_this()));
  }

 private:
  // Waits, within the idle time, for the first bytes of the next request.
  void awaitRequest() {
    parser_.reset();
    if (buffer_.size() > 0) {  // the client sent its next request already
      readHeader();
      return;
    }
    buffer_.shrink_to_fit();  // an idle connection keeps only a small buffer
    stream_.expires_after(ctx_.options.IdleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
  }

  void onFirstBytes(beast::error_code ec, std::size_t n) {
    if (ec) return;  // closed by the client, or idle for too long: the connection ends
    buffer_.commit(n);
    readHeader();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(ctx_.options.HeaderLimit);
    parser_->body_limit(ctx_.options.BodyLimit);
    stream_.expires_after(ctx_.options.ReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return failRead(ec);
    const auto& req = parser_->get();
    target_ = parseTarget(view(req.target()));
    if (!target_) return answerAndClose(serverAnswer(http::status::bad_request, "Bad Request"));
    if (parser_->is_done()) return dispatch();
    if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      // The client waits for a word before it sends the body.
      net::async_write(stream_, net::buffer(kContinue),
                       beast::bind_front_handler(&Session::onContinueSent, shared_from_this()));
      return;
    }
    readBody();
  }

  void onContinueSent(beast::error_code ec, std::size_t) {
    if (ec) return;
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec) return failRead(ec);
    dispatch();
  }

  // A request that could not be read: answered when the client broke the protocol, else (the
  // client went away or was too slow) the connection just ends.
  void failRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return answerAndClose(
          serverAnswer(http::status::payload_too_large, "Request Entity Too Large"));
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return answerAndClose(serverAnswer(http::status::request_header_fields_too_large,
                                         "Request Header Fields Too Large"));
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return answerAndClose(serverAnswer(http::status::bad_request, "Bad Request"));
    }
  }

  // Runs the handler here, on the loop: if it blocks, the loop goes on on another thread.
  void dispatch() {
    stream_.expires_never();  // a handler may take as long as its host command
    Response res;
    {
      const LoopThreads::InHandler inHandler(*ctx_.loops);
      res = serve(ctx_, parser_->release(), std::move(*target_));
    }
    write(std::move(res), false);
  }

  void write(Response res, bool closeAfter) {
    res_ = std::move(res);
    const bool close = closeAfter || res_.need_eof();
    stream_.expires_after(ctx_.options.WriteTimeout);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&Session::onWrite, shared_from_this(), close));
  }

  void onWrite(bool close, beast::error_code ec, std::size_t) {
    if (ec) return;
    if (close) return closeGracefully();
    awaitRequest();
  }

  void answerAndClose(Response res) { write(std::move(res), true); }

  // Ends the sending side and gives the client a moment to read the last answer and close, so
  // that unread request bytes do not turn the close into a reset that destroys the answer.
  void closeGracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(kLingerOnClose);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return;  // closed by the client, or the moment is over
                              self->drain();
                            });
  }

  static constexpr std::size_t kFirstRead = 1024;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  beast::tcp_stream stream_;
  Context& ctx_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Target> target_;
  Response res_;
};

bool fatalAcceptError(const beast::error_code& ec) {
  if (ec.category() != net::error::get_system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct HttpServer::Impl {
  net::io_context ioc;
  LoopThreads loops;
  Context ctx;
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptPause{ioc};
  std::chrono::milliseconds nextPause = kFirstAcceptPause;
  std::uint16_t port = 0;
  bool started = false;
  bool stopped = false;

  std::mutex m;
  std::condition_variable_any failed;
  base::MaybeFailure failure;

  Impl(Handler handler, ServerOptions options)
      : loops(ioc, LoopThreadsOptions{options.Threads, options.MaxThreads, options.Stall,
                                      options.Linger}),
        ctx{std::move(handler), options, &loops} {}

  base::MaybeFailure listen() {
    const std::string what =
        "listen tcp " + ctx.options.Address + ":" + std::to_string(ctx.options.Port);
    beast::error_code ec;
    if (!ctx.options.Address.empty()) {
      const auto address = net::ip::make_address(ctx.options.Address, ec);
      if (ec) return base::Fail(what + ": invalid address");
      const tcp::endpoint endpoint(address, ctx.options.Port);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return base::Fail(what + ": socket: " + errorText(ec));
      return bindAndListen(endpoint, what);
    }
    // One socket for IPv6 and IPv4 (mapped addresses); IPv4 alone where the host has no IPv6.
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(net::ip::v6_only(false), ec);
      if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
      }
    }
    tcp::endpoint endpoint(net::ip::address_v6::any(), ctx.options.Port);
    if (ec) {
      ec.clear();
      acceptor.open(tcp::v4(), ec);
      endpoint = tcp::endpoint(net::ip::address_v4::any(), ctx.options.Port);
      if (ec) return base::Fail(what + ": socket: " + errorText(ec));
    }
    return bindAndListen(endpoint, what);
  }

  base::MaybeFailure bindAndListen(const tcp::endpoint& endpoint, const std::string& what) {
    beast::error_code ec;
    // A restarted agent can listen again while connections of the previous one linger.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return base::Fail(what + ": bind: " + errorText(ec));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(what + ": listen: " + errorText(ec));
    port = acceptor.local_endpoint(ec).port();
    return std::nullopt;
  }

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      if (fatalAcceptError(ec)) {
        std::lock_guard lock(m);
        failure = base::Fail("accept tcp :" + std::to_string(port) + ": " + errorText(ec));
        failed.notify_all();
        return;
      }
      // Out of descriptors or memory for now: pause rather than spin, and try again.
      base::Errorf("http: Accept error: %s; retrying in %s", errorText(ec),
                   std::to_string(nextPause.count()) + "ms");
      acceptPause.expires_after(nextPause);
      nextPause = std::min<std::chrono::milliseconds>(nextPause * 2, kLongestAcceptPause);
      acceptPause.async_wait([this](beast::error_code wec) {
        if (!wec) accept();
      });
      return;
    }
    nextPause = kFirstAcceptPause;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), ctx)->Start();
    accept();
  }
};

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { Stop(); }

base::MaybeFailure HttpServer::Start() {
  if (impl_->started) return base::Fail("http: server already started");
  if (auto err = impl_->listen()) return err;
  impl_->started = true;
  impl_->accept();
  impl_->loops.Start();
  return std::nullopt;
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

base::MaybeFailure HttpServer::Wait(std::stop_token stop) {
  std::unique_lock lock(impl_->m);
  impl_->failed.wait(lock, stop, [this] { return impl_->failure.has_value(); });
  return impl_->failure;
}

void HttpServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Handlers still running finish first; their answers are not written any more.
  impl_->loops.Stop();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    base::Errorf("Cannot raise the open-file limit: %s", std::string(std::strerror(errno)));
  }
}

}  // namespace trellick::api
