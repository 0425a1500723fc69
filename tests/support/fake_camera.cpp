/*
 * Serves as a fake camera over HTTP. It recognizes three exchanges: a GET of a path ending in
 * /admin/systime.asp (the time page), a POST to the NTP form script, and a GET of the reboot
 * script; anything else gets 404. serve parses each request from its head and body and adds it
 * both to the log shared between cameras and to the camera's own list. Tests steer later answers
 * through Fail, RedirectPageOnce, HoldPageOnce and IgnoreWrites, which take the same mutex as
 * serve. A successful form post changes the settings that the next page shows, unless writes are
 * ignored.
 */
#include "fake_camera.h"

#include <sstream>
#include <utility>

namespace trellick::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string statusLine(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 302:
      return "302 Found";
    case 401:
      return "401 Unauthorized";
    case 404:
      return "404 Not Found";
    default:
      // A status with no name here gets a generic reason, e.g. 500 gives "500 Status".
      return std::to_string(status) + " Status";
  }
}

void answer(TestHttpConnection& conn, int status, const std::string& body,
            const std::string& extraHeaders = {}) {
  // The whole answer goes out in one write, with Content-Length set and the connection marked to
  // close after it.
  conn.Write("HTTP/1.1 " + statusLine(status) +
             "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body);
  conn.WaitUntilClosed();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and '%' followed by two hex digits becomes that byte, so "a%2Fb+c" gives
// "a/b c". A '%' without two hex digits after it is kept as is.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void CameraRequestLog::Add(CameraRequest request) {
  std::lock_guard lock(m_);
  requests_.push_back(std::move(request));
}

std::vector<CameraRequest> CameraRequestLog::All() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<std::string> CameraRequestLog::Targets() const {
  std::vector<std::string> out;
  for (const CameraRequest& r : All()) {
    // Each entry is the camera, the method and the target without its query, e.g. "cam1 GET
    // /cgi-bin/admin/fwreboot.cgi".
    out.push_back(r.camera + " " + r.method + " " + r.target.substr(0, r.target.find('?')));
  }
  return out;
}

std::map<std::string, std::string> DecodeForm(const std::string& body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  // An empty body gives an empty map. Otherwise every '&'-separated piece is a pair, even an empty
  // one, and the loop ends once start passes the end. So "a=1&b" gives a="1" and b="", and a
  // trailing '&' adds an empty name. A repeated name keeps its last value.
  while (start <= body.size() && !body.empty()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    form[unescape(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
    start = end + 1;
  }
  return form;
}

FakeCamera::FakeCamera(std::string name, CameraSettings settings,
                       std::shared_ptr<CameraRequestLog> log, const std::string& address)
    : name_(std::move(name)),
      address_(address),
      log_(std::move(log)),
      settings_(std::move(settings)),
      server_(
          std::make_unique<TestHttpServer>([this](TestHttpConnection& c) { serve(c); }, address)) {}

std::string FakeCamera::URI() const {
  return "http://" + address_ + ":" + std::to_string(server_->port());
}

void FakeCamera::Fail(Exchange exchange, int status, std::string body) {
  std::lock_guard lock(m_);
  // A failure is never cleared by serve, so it answers every later request of that exchange. A
  // second call for the same exchange replaces the first.
  failures_[exchange] = {status, std::move(body)};
}

void FakeCamera::RedirectPageOnce(std::string location) {
  std::lock_guard lock(m_);
  redirect_ = std::move(location);
}

void FakeCamera::HoldPageOnce(std::shared_future<void> release, std::promise<void>* arrived) {
  std::lock_guard lock(m_);
  // The next page request sets arrived (when it is not null) and then blocks until release is
  // ready.
  hold_ = std::make_pair(std::move(release), arrived);
}

void FakeCamera::IgnoreWrites() {
  std::lock_guard lock(m_);
  ignoreWrites_ = true;
}

CameraSettings FakeCamera::Settings() const {
  std::lock_guard lock(m_);
  return settings_;
}

std::vector<CameraRequest> FakeCamera::Requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::size_t FakeCamera::Count(const std::string& method) const {
  std::size_t n = 0;
  for (const CameraRequest& r : Requests()) n += r.method == method ? 1 : 0;
  return n;
}

std::map<std::string, std::string> FakeCamera::LastForm() const {
  std::lock_guard lock(m_);
  return lastForm_;
}

// The settings are placed between quotes exactly as they are, and enabled is written as 1 or 0.
// Each entry of zones becomes one option.
std::string FakeCamera::Page(const CameraSettings& s) {
  std::string page =
      "<html><head><title>System time</title>\n"
      "<script language=\"javascript\">\n"
      "function InitPage() {\n"
      "  var f = document.systime;\n"
      "  f.SvrAddr.value = \"" +
      s.server +
      "\";\n"
      "  f.NssTimeZone.value = \"" +
      s.zone +
      "\";\n"
      "  f.SvrPeriod.value = \"" +
      s.period +
      "\";\n"
      "  var EnableSvc = f.EnableSvc;\n"
      "  if (" +
      std::string(s.enabled ? "1" : "0") +
      " == 0) { EnableSvc[1].checked = true; } else { EnableSvc[0].checked = true; }\n"
      "}\n"
      "</script></head>\n"
      "<body onload=\"InitPage()\"><form name=\"systime\">\n"
      "<input type=\"radio\" name=\"EnableSvc\" value=\"1\">On\n"
      "<input type=\"radio\" name=\"EnableSvc\" value=\"0\">Off\n"
      "<input type=\"text\" name=\"SvrAddr\" value=\"\">\n"
      "<select name=\"NssTimeZone\">\n";
  for (const std::string& zone : s.zones) {
    page += "<option value=\"" + zone + "\">" + zone + "</option>\n";
  }
  page += "</select>\n</form></body></html>\n";
  return page;
}

void FakeCamera::serve(TestHttpConnection& conn) {
  CameraRequest request;
  request.camera = name_;
  request.head = conn.ReadRequest();
  // An empty head means no request was read, so nothing is logged or answered.
  if (request.head.empty()) return;

  std::istringstream lines(request.head);
  std::string line;
  std::getline(lines, line);
  // The method and target are the first two words of the request line.
  std::istringstream(line) >> request.method >> request.target;
  std::size_t contentLength = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are compared lowercased, so any capitalization matches. Only the leading spaces
    // of a value are dropped.
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "authorization") request.authorization = value;
    if (name == "content-length") contentLength = std::stoul(value);
  }
  if (contentLength > 0) request.body = conn.ReadBody(contentLength);
  // Logged before matching, so unknown paths and failed exchanges are recorded too.
  log_->Add(request);

  const std::string path = request.target.substr(0, request.target.find('?'));
  std::unique_lock lock(m_);
  requests_.push_back(request);
  std::optional<Exchange> exchange;
  // The page matches any path with that ending, while the form and reboot need exact paths. The
  // query is ignored for all three.
  if (request.method == "GET" && path.ends_with("/admin/systime.asp")) exchange = Exchange::Page;
  if (request.method == "POST" && path == "/cgi-bin/admin/nsssetntpconf.cgi") {
    exchange = Exchange::Form;
    // The form is kept even when a failure is set or writes are ignored.
    lastForm_ = DecodeForm(request.body);
  }
  if (request.method == "GET" && path == "/cgi-bin/admin/fwreboot.cgi") exchange = Exchange::Reboot;
  if (!exchange) {
    lock.unlock();
    answer(conn, 404, "not found");
    return;
  }

  if (*exchange == Exchange::Page) {
    if (redirect_) {
      // The redirect is taken and cleared in one step, so only the next page request is
      // redirected, ahead of any hold or failure.
      const std::string location = *std::exchange(redirect_, std::nullopt);
      lock.unlock();
      answer(conn, 302, "", "Location: " + location + "\r\n");
      return;
    }
    if (hold_) {
      auto [release, arrived] = *std::exchange(hold_, std::nullopt);
      // The lock is released before waiting, so tests and other requests can use the camera while
      // this one is held.
      lock.unlock();
      if (arrived) arrived->set_value();
      release.wait();
      // Taken again so that the failures and settings are read as they stand after the release.
      lock.lock();
    }
  }
  if (const auto failure = failures_.find(*exchange); failure != failures_.end()) {
    const auto [status, body] = failure->second;
    lock.unlock();
    answer(conn, status, body);
    return;
  }
  std::string body = "OK";
  if (*exchange == Exchange::Page) body = Page(settings_);
  if (*exchange == Exchange::Form && !ignoreWrites_) {
    // operator[] gives an empty value for a field the form lacked, so a missing EnableSvc disables
    // the service and missing text fields become empty.
    settings_.enabled = lastForm_["EnableSvc"] == "1";
    settings_.server = lastForm_["SvrAddr"];
    settings_.zone = lastForm_["NssTimeZone"];
    settings_.period = lastForm_["SvrPeriod"];
  }
  lock.unlock();
  answer(conn, 200, body);
}

}  // namespace trellick::testing
