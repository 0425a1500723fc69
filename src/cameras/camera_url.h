// Camera addresses: the pipeline file names a camera in whatever form its web application accepts
// (a bare address, a URL with a path, credentials or a query). Requests only ever go to fixed paths
// on the camera's host, so an address is reduced to its base URL: scheme, "://", host and port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trellick::cameras {

// The base URL of a camera URI: white space trimmed, "http://" put in front when the text names no
// scheme, then parsed as an RFC 3986 URI; the result keeps only the scheme (in lower case), the
// host (an IPv6 host in brackets) and the port. The scheme is compared without regard to case; a
// URI of another scheme than http or https fails with "camera URI scheme is not http or https".
// Other failures: "empty camera URI", the parser's error, or "invalid camera URI: RAW" (RAW with
// its password hidden) when there is no host.
base::Result<std::string> normalizeCameraURL(std::string_view raw);

// A camera URI as it may be shown in a log line: the password of its user information, if any, is
// replaced by "xxxxx"; everything else stays as written. The user information reaches up to the
// last "@", as a password may hold "/", "?", "#" or "@" unencoded.
std::string redactCameraURI(std::string_view raw);

namespace detail {

// The parts of a URI that the camera client keeps.
struct URIParts {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::string host;  // as written; an IPv6 host with its brackets
  std::string port;  // digits as written, empty when absent or empty
};

// The scheme a camera URI begins with, in lower case: letters, digits, "+", "-" and "." starting
// with a letter, then ":/". Nothing when the text names none ("192.0.2.5:80", "cam.local:80/x",
// "admin:pw@cam" are a host and port or user information, not a scheme).
std::optional<std::string> schemeOf(std::string_view text);

// Parses an absolute URI by the generic syntax of RFC 3986. The authority is checked strictly (a
// host is a registered name or IPv4 address of the allowed characters, or an IPv6 address in
// brackets; a port is decimal and at most 65535); path, query and fragment are only checked for
// control characters, since they are never used. The user information ends at the last "@" of the
// authority, as passwords written into camera URIs often hold an unencoded "@". No error quotes the
// authority: a password with an unencoded "/", "?" or "#" ends it early, and its first part then
// reads as the host and port.
base::Result<URIParts> parseURI(std::string_view text);

}  // namespace detail

}  // namespace trellick::cameras
