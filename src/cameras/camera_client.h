// The agent's client of the cameras' web interface: reading the time-settings page, writing new
// time settings, and rebooting. Paths, queries, form keys and values belong to the cameras'
// interface and are sent exactly as the cameras expect them.
//
// Every request carries HTTP basic authentication from the configured camera login and password,
// read when the request is built and sent with the first request (no challenge is awaited).
// Nothing here writes to the log: errors go back to the caller. No error text ever holds the
// password or the request's Authorization header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cameras/camera_page.h"

namespace trellick::cameras {

// Each camera request may take this long in all: connecting, sending, the answer and its body.
inline constexpr std::chrono::seconds httpRequestTimeout{15};
// The largest answer body read from a camera. Real pages are tens of kilobytes; a camera that
// sends more (or streams without end) fails the request instead of filling the agent's memory.
inline constexpr std::size_t kMaxCameraBody = 4 * 1024 * 1024;

// A camera's redirect is followed at most this many times in one request.
inline constexpr int kMaxCameraRedirects = 3;

// One HTTP client for the requests of a pass: one libcurl handle, with a total time-out per
// request. A redirect (301, 302, 303, 307, 308) is followed only to the same scheme, host and port
// as the URL it answers, at most kMaxCameraRedirects times; any other redirect is the answer (so
// a camera page can send the agent neither to another host nor to a service of the appliance). A
// form answered 301, 302 or 303 is followed by a GET. https cameras must present a certificate the
// host trusts. Requests are made one at a time, also when several tasks share a client. A stop
// request cuts the current request short.
class CameraClient {
 public:
  explicit CameraClient(std::chrono::milliseconds timeout = httpRequestTimeout,
                        std::stop_token stop = {});
  ~CameraClient();
  CameraClient(const CameraClient&) = delete;
  CameraClient& operator=(const CameraClient&) = delete;

  enum class Method { Get, Post };
  enum class Body { Read, Skip };
  // The basic-authentication user name and password of one request.
  struct Credentials {
    std::string login;
    std::string password;
    // CameraLogin and CameraPassword of the configuration, read now.
    static Credentials FromConfig();
  };
  struct Response {
    long status = 0;
    std::string body;  // what was read of the answer body (nothing when skipped)
    // Why the body could not be read to its end (after the answer's head had arrived): a broken
    // connection, the time-out, or a body larger than kMaxCameraBody.
    base::MaybeFailure readError;
  };

  // One request with basic authentication. A transport failure (nothing but an answer head
  // counts) is the error, of kind Unreachable; a failure while reading the body is the answer's
  // readError. With Body::Skip the transfer ends once the head has arrived.
  base::Result<Response> Do(Method method, const std::string& url, Body body,
                            const Credentials& credentials, std::string_view form = {});

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
  std::mutex m_;
};

// The camera's current time settings, from BASE/admin/systime.asp. Fails with the transport or
// read error, or "GET systime failed: status=N" (here and below, an error status is a failure of
// kind HttpStatus whose code is the status).
base::Result<cameraNTPState> getCameraNTPState(CameraClient& client, std::string_view baseURL);

// Switches NTP on with the given server, zone and the configured period, and sets the camera's
// date and time to the agent's local wall-clock time, through
// BASE/cgi-bin/admin/nsssetntpconf.cgi. Fails with the transport error or
// "POST nsssetntpconf failed: status=N body=BODY".
base::MaybeFailure setCameraNTPState(CameraClient& client, std::string_view baseURL,
                                     std::string_view ntpServer, std::string_view tz);

// Asks the camera to reboot. Fails with the transport error or "GET fwreboot failed: status=N".
base::MaybeFailure rebootCamera(CameraClient& client, std::string_view baseURL);

// The NTP period written to the cameras and compared with their pages: CameraNtpSyncPeriod of the
// configuration, read at each call; 60 when that is zero or negative.
std::int64_t getCameraNtpPeriod();

namespace detail {

// application/x-www-form-urlencoded escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" with upper-case digits.
std::string formEscape(std::string_view text);

// The body of a settings write made at local time `now`: every key and value escaped, the pairs
// in ascending byte order of the keys.
std::string cameraNTPForm(const std::tm& now, std::string_view ntpServer, std::string_view tz,
                          std::int64_t period);

// Base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

// `text` with every appearance of the camera credentials (the password, and the Base64 token of
// "login:password" that an Authorization header carries) replaced by "xxxxx".
std::string scrubCredentials(std::string text, std::string_view login, std::string_view password);

}  // namespace detail

}  // namespace trellick::cameras
