#include "base/curl.h"

#include <utility>

namespace trellick::base {

namespace {

// libcurl's global set-up, once for the process before the first handle (thread-safe since the
// function-local static is).
void initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

CurlHandle::CurlHandle() {
  initCurlOnce();
  curl_ = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (curl_) curl_easy_cleanup(curl_);
}

CurlHandle::CurlHandle(CurlHandle&& other) noexcept : curl_(std::exchange(other.curl_, nullptr)) {}

CurlHandle& CurlHandle::operator=(CurlHandle&& other) noexcept {
  if (this != &other) {
    if (curl_) curl_easy_cleanup(curl_);
    curl_ = std::exchange(other.curl_, nullptr);
  }
  return *this;
}

}  // namespace trellick::base
