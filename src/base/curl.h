// One libcurl easy handle, for every HTTP client of the agent (the watchdog's pings, the cameras'
// web interface). libcurl's process-wide set-up is done once, before the first handle is made.
#pragma once

#include <curl/curl.h>

namespace trellick::base {

class CurlHandle {
 public:
  // Makes a handle; empty (false) when libcurl could not make one.
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CurlHandle(CurlHandle&& other) noexcept;
  CurlHandle& operator=(CurlHandle&& other) noexcept;

  CURL* get() const { return curl_; }
  explicit operator bool() const { return curl_ != nullptr; }

 private:
  CURL* curl_ = nullptr;
};

}  // namespace trellick::base
