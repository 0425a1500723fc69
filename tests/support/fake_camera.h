// An IP camera's web interface on a loopback address, for the camera client and the camera NTP
// monitor: a time-settings page that shows the camera's current settings, a settings form that
// changes them, and a reboot program. Every request is recorded, and cameras that share a
// CameraRequestLog record into one sequence, so that a test sees the order across cameras.
//
//   auto log = std::make_shared<testing::CameraRequestLog>();
//   testing::FakeCamera cam("Entrance", {.enabled = true, .server = "192.0.2.10", ...}, log);
//   ... the code under test talks to cam.URI() ...
//   EXPECT_EQ(cam.Settings().zone, "Etc/GMT-3");
//   EXPECT_THAT(log->Targets(), ElementsAre("Entrance GET /admin/systime.asp", ...));
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_http_server.h"

namespace trellick::testing {

// The camera password the tests configure with the login "admin", the Base64 form of
// "admin:t3st-Secret", and the Authorization header the two make.
inline constexpr const char* kCameraPassword = "t3st-Secret";
inline constexpr const char* kCameraToken = "YWRtaW46dDNzdC1TZWNyZXQ=";
inline constexpr const char* kCameraAuthorization = "Basic YWRtaW46dDNzdC1TZWNyZXQ=";

// One request a camera received.
struct CameraRequest {
  std::string camera;  // the camera's name
  std::string method;
  std::string target;         // path and query as sent
  std::string head;           // the whole request head
  std::string authorization;  // the Authorization header's value, empty when absent
  std::string body;
};

// The requests of one or more cameras, in the order they arrived.
class CameraRequestLog {
 public:
  void Add(CameraRequest request);
  std::vector<CameraRequest> All() const;
  // "NAME METHOD TARGET" of every request, with the reboot's query left out.
  std::vector<std::string> Targets() const;

 private:
  mutable std::mutex m_;
  std::vector<CameraRequest> requests_;
};

// The time settings a camera holds and shows on its page.
struct CameraSettings {
  bool enabled = false;
  std::string server;
  std::string zone;
  std::string period;
  std::vector<std::string> zones;  // the zones its list offers
};

class FakeCamera {
 public:
  enum class Exchange { Page, Form, Reboot };

  FakeCamera(std::string name, CameraSettings settings,
             std::shared_ptr<CameraRequestLog> log = std::make_shared<CameraRequestLog>(),
             const std::string& address = "127.0.0.1");

  // "http://ADDRESS:PORT", as a pipeline file would name the camera.
  std::string URI() const;
  std::uint16_t port() const { return server_->port(); }

  // Answers an exchange with another status and body; the settings then stay unchanged.
  void Fail(Exchange exchange, int status, std::string body = {});
  // Answers the next page request with a redirect to `location`.
  void RedirectPageOnce(std::string location);
  // Holds the next page request until `release` is ready, after telling `arrived`.
  void HoldPageOnce(std::shared_future<void> release, std::promise<void>* arrived);
  // Accepts writes without taking their settings over (a camera that keeps its old ones).
  void IgnoreWrites();

  CameraSettings Settings() const;
  std::vector<CameraRequest> Requests() const;
  std::size_t Count(const std::string& method) const;
  // The fields of the last settings form, decoded.
  std::map<std::string, std::string> LastForm() const;

  // The page a camera with these settings shows.
  static std::string Page(const CameraSettings& settings);

 private:
  void serve(TestHttpConnection& conn);

  std::string name_;
  std::string address_;
  std::shared_ptr<CameraRequestLog> log_;
  mutable std::mutex m_;
  CameraSettings settings_;
  std::map<Exchange, std::pair<int, std::string>> failures_;
  std::optional<std::string> redirect_;
  std::optional<std::pair<std::shared_future<void>, std::promise<void>*>> hold_;
  bool ignoreWrites_ = false;
  std::vector<CameraRequest> requests_;
  std::map<std::string, std::string> lastForm_;
  std::unique_ptr<TestHttpServer> server_;  // last: stopped before the state above goes
};

// Decodes an application/x-www-form-urlencoded body.
std::map<std::string, std::string> DecodeForm(const std::string& body);

}  // namespace trellick::testing
