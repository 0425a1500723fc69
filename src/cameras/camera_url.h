// Camera addresses: the pipeline file names a camera in whatever form its web application accepts
// (a bare address, a URL with a path, credentials or a query). Requests only ever go to fixed paths
// on the camera's host, so an address is reduced to its base URL: scheme, "://", host and port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trellick::cameras {

// The base URL of a camera URI: white space trimmed, "http://" put in front when the text starts
// with neither "http://" nor "https://", then parsed as an RFC 3986 URI; the result keeps only the
// scheme, the host (an IPv6 host in brackets) and the port. Fails with "empty camera URI", the
// parser's error, or "invalid camera URI: RAW" when there is no host.
base::Result<std::string> normalizeCameraURL(std::string_view raw);

// A camera URI as it may be shown in a log line: the password of its user information, if any, is
// replaced by "xxxxx"; everything else stays as written.
std::string redactCameraURI(std::string_view raw);

namespace detail {

// The parts of a URI that the camera client keeps.
struct URIParts {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::string host;  // as written; an IPv6 host with its brackets
  std::string port;  // digits as written, empty when absent or empty
};

// Parses an absolute URI by the generic syntax of RFC 3986. The authority is checked strictly (a
// host is a registered name or IPv4 address of the allowed characters, or an IPv6 address in
// brackets; a port is decimal and at most 65535); path, query and fragment are only checked for
// control characters, since they are never used. The user information ends at the last "@" of the
// authority, as passwords written into camera URIs often hold an unencoded "@".
base::Result<URIParts> parseURI(std::string_view text);

}  // namespace detail

}  // namespace trellick::cameras
