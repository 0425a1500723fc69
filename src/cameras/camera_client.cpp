#include "cameras/camera_client.h"

#include <curl/curl.h>

#include <map>
#include <utility>

#include "base/curl.h"
#include "base/text.h"
#include "cameras/camera_url.h"
#include "config/config.h"

namespace trellick::cameras {

namespace {

constexpr const char* kSettingsPage = "/admin/systime.asp";
constexpr const char* kSettingsForm = "/cgi-bin/admin/nsssetntpconf.cgi";
constexpr const char* kReboot =
    "/cgi-bin/admin/fwreboot.cgi?Reboot=yes&FwCgiVer=0x0001&RetPage=/admin/close_all.asp";

bool isSuccess(long status) { return status >= 200 && status <= 299; }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCII(text[i]) != lowerASCII(prefix[i])) return false;
  }
  return true;
}

// The scheme, host and port a URL reaches, in lower case, the port given also where the URL leaves
// it to the scheme; nothing for a URL that is not http or https with a host.
std::optional<std::string> originOf(std::string_view url) {
  auto parts = detail::parseURI(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::string origin;
  for (const char c : parts->scheme) origin += lowerASCII(c);
  std::string port = parts->port;
  if (port.empty() && origin == "http") port = "80";
  if (port.empty() && origin == "https") port = "443";
  if (port.empty()) return std::nullopt;
  origin += "://";
  for (const char c : parts->host) origin += lowerASCII(c);
  // The parser took digits only, at most 65535.
  return origin + ":" + std::to_string(std::stoul(port));
}

// Answers that send the client elsewhere, which it follows within the camera.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// ---- The HTTP client ----

struct CameraClient::Handle {
  base::CurlHandle handle;
  CURL* curl = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds timeout{};
  std::stop_token stop;

  // The request under way.
  Body mode = Body::Read;
  bool sawLocation = false;  // the current answer head names another location
  bool finalHead = false;    // the head of the answer (not an interim 1xx one) has arrived
  bool skipped = false;      // the transfer was ended on purpose after that head
  bool tooLarge = false;
  std::string body;

  void reset(Body m) {
    mode = m;
    sawLocation = finalHead = skipped = tooLarge = false;
    body.clear();
    errorText[0] = '\0';
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      self->sawLocation = false;
    } else if (startsWithNoCase(line, "location:")) {
      self->sawLocation = true;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &code);
      // Interim answers (1xx) are not the answer.
      if (code >= 200) {
        self->finalHead = true;
        // A redirect's short body is read all the same: only a transfer that ends normally tells
        // where the redirect leads.
        const bool redirect = code >= 300 && code <= 399 && self->sawLocation;
        if (self->mode == Body::Skip && !redirect) {
          self->skipped = true;
          return 0;  // ends the transfer: the body is not read
        }
      }
    }
    return n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const std::size_t n = size * count;
    if (self->body.size() + n > kMaxCameraBody) {
      self->tooLarge = true;
      return 0;  // ends the transfer
    }
    self->body.append(data, n);
    return n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Handle*>(user)->stop.stop_requested() ? 1 : 0;
  }

  // One exchange with `url`, without following a redirect; `what` names the request in errors.
  base::Result<Response> Perform(Method method, const std::string& url, Body bodyMode,
                                 const Credentials& credentials, std::string_view form,
                                 std::chrono::milliseconds timeLeft, const std::string& what);
  // Where the last answer's redirect leads (resolved against the URL asked for); empty when it
  // names no location.
  std::string RedirectTarget() const {
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    return location != nullptr ? std::string(location) : std::string();
  }
};

CameraClient::Credentials CameraClient::Credentials::FromConfig() {
  const auto config = config::Config();
  return Credentials{config->CameraLogin, config->CameraPassword};
}

CameraClient::CameraClient(std::chrono::milliseconds timeout, std::stop_token stop)
    : h_(std::make_unique<Handle>()) {
  h_->timeout = timeout;
  h_->stop = std::move(stop);
}

CameraClient::~CameraClient() = default;

base::Result<CameraClient::Response> CameraClient::Do(Method method, const std::string& url,
                                                      Body body, const Credentials& credentials,
                                                      std::string_view form) {
  const std::string what = std::string(method == Method::Get ? "Get" : "Post") + " \"" + url + "\"";
  std::lock_guard lock(m_);
  if (!h_->curl) return base::Fail(what + ": cannot create an HTTP client");
  // The time-out covers the whole request, redirects included.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + h_->timeout;
  std::string at = url;
  for (int redirects = 0;; ++redirects) {
    const auto timeLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (timeLeft.count() <= 0) return base::Fail(what + ": timed out following redirects");
    auto answer = h_->Perform(method, at, body, credentials, form, timeLeft, what);
    if (!answer || !isRedirect(answer->status) || answer->readError) return answer;
    // A redirect is followed only within the camera (its scheme, host and port), a few times:
    // a camera page must not lead the agent, with or without the camera's credentials, to
    // another host or to a service of the appliance itself. Any other redirect is the answer.
    const std::string next = h_->RedirectTarget();
    if (redirects == kMaxCameraRedirects || next.empty()) return answer;
    const auto from = originOf(at);
    if (!from || originOf(next) != from) return answer;
    at = next;
    // As browsers and libcurl do: a form answered 301, 302 or 303 is followed by a GET.
    if (method == Method::Post && answer->status != 307 && answer->status != 308) {
      method = Method::Get;
      form = {};
    }
  }
}

base::Result<CameraClient::Response> CameraClient::Handle::Perform(
    Method method, const std::string& url, Body bodyMode, const Credentials& credentials,
    std::string_view form, std::chrono::milliseconds timeLeft, const std::string& what) {
  CURL* c = curl;
  curl_easy_reset(c);
  reset(bodyMode);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  // The cameras sit on the appliance's LAN: no proxy from the environment stands in between.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Redirects are followed by CameraClient::Do, which checks where each one leads.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The cameras speak HTTP. (The bit-mask option is the one every libcurl of the appliances
  // knows; newer ones deprecate it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  // Basic authentication only, so that the credentials go with the first request.
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, credentials.login.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, credentials.password.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  std::unique_ptr<curl_slist, SlistFree> headers;
  if (method == Method::Post) {
    curl_slist* list =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // The form goes with the request at once; cameras are not asked to confirm first.
    if (list) list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  // The handle keeps no copy of the password between requests.
  curl_easy_setopt(c, CURLOPT_PASSWORD, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

  const std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
  const bool failed = rc != CURLE_OK && !skipped;
  if (failed && stop.stop_requested()) return base::Fail(what + ": request cancelled");
  if (failed && !finalHead) return base::Fail(what + ": " + why, base::FailureKind::Unreachable);

  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body);
  body = {};
  if (failed) {
    response.readError = base::Fail(
        what + ": " +
        (tooLarge ? "answer body larger than " + std::to_string(kMaxCameraBody) + " bytes"
                  : "reading the answer body: " + why));
  }
  return response;
}

// ---- The three exchanges ----

base::Result<cameraNTPState> getCameraNTPState(CameraClient& client, std::string_view baseURL) {
  auto answer = client.Do(CameraClient::Method::Get, std::string(baseURL) + kSettingsPage,
                          CameraClient::Body::Read, CameraClient::Credentials::FromConfig());
  if (!answer) return std::move(answer).error();
  if (answer->readError) return *answer->readError;
  if (!isSuccess(answer->status)) {
    return base::Fail("GET systime failed: status=" + std::to_string(answer->status),
                      base::FailureKind::HttpStatus, static_cast<int>(answer->status));
  }
  return parseCameraNTPState(answer->body);
}

base::MaybeFailure setCameraNTPState(CameraClient& client, std::string_view baseURL,
                                     std::string_view ntpServer, std::string_view tz) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string form = detail::cameraNTPForm(local, ntpServer, tz, getCameraNtpPeriod());

  const auto credentials = CameraClient::Credentials::FromConfig();
  auto answer = client.Do(CameraClient::Method::Post, std::string(baseURL) + kSettingsForm,
                          CameraClient::Body::Read, credentials, form);
  if (!answer) return std::move(answer).error();
  // A body that could not be read to its end counts with what was read.
  if (isSuccess(answer->status)) return std::nullopt;
  // The camera's answer goes into the log; a camera that echoes the request gives no secret away.
  const std::string body = detail::scrubCredentials(std::string(base::TrimSpace(answer->body)),
                                                    credentials.login, credentials.password);
  return base::Fail(
      "POST nsssetntpconf failed: status=" + std::to_string(answer->status) + " body=" + body,
      base::FailureKind::HttpStatus, static_cast<int>(answer->status));
}

base::MaybeFailure rebootCamera(CameraClient& client, std::string_view baseURL) {
  auto answer = client.Do(CameraClient::Method::Get, std::string(baseURL) + kReboot,
                          CameraClient::Body::Skip, CameraClient::Credentials::FromConfig());
  if (!answer) return std::move(answer).error();
  if (!isSuccess(answer->status)) {
    return base::Fail("GET fwreboot failed: status=" + std::to_string(answer->status),
                      base::FailureKind::HttpStatus, static_cast<int>(answer->status));
  }
  return std::nullopt;
}

std::int64_t getCameraNtpPeriod() {
  const std::int64_t period = config::Config()->CameraNtpSyncPeriod;
  return period <= 0 ? 60 : period;
}

// ---- Helpers ----

namespace detail {

std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string cameraNTPForm(const std::tm& now, std::string_view ntpServer, std::string_view tz,
                          std::int64_t period) {
  // std::map orders its keys by their bytes.
  const std::map<std::string, std::string> form{
      {"RetPage", "/admin/reset_back.asp"},
      {"CgiVer", "0x0001"},
      {"FwCgiVer", "0x0001"},
      {"FwMkChg", "YES"},
      {"FwRmChg", "YES"},
      {"NssYear", std::to_string(now.tm_year + 1900)},
      {"NssMonth", std::to_string(now.tm_mon + 1)},
      {"NssDay", std::to_string(now.tm_mday)},
      {"NssHour", std::to_string(now.tm_hour)},
      {"NssMinute", std::to_string(now.tm_min)},
      {"NssSecond", std::to_string(now.tm_sec)},
      {"NssTimeZoneChange", "1"},
      {"NssTimeZone", std::string(tz)},
      {"EnableSvc", "1"},
      {"SvrAddr", std::string(ntpServer)},
      {"SvrPeriod", std::to_string(period)},
  };
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += formEscape(key) + "=" + formEscape(value);
  }
  return body;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
        static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string scrubCredentials(std::string text, std::string_view login, std::string_view password) {
  std::string pair(login);
  pair += ':';
  pair += password;
  replaceAll(text, base64(pair), "xxxxx");
  replaceAll(text, password, "xxxxx");
  return text;
}

}  // namespace detail

}  // namespace trellick::cameras
