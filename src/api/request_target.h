// The target of a request: its path and query, their percent-escapes, and the clean form of a path
// that the router redirects to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/result.h"

namespace trellick::api {

struct RequestTarget {
  std::string Path;      // percent-escapes decoded
  std::string RawQuery;  // without "?" and still escaped
};

// Splits a request target into its decoded path and raw query. The origin form ("/a/b?q") and the
// absolute form that proxies send ("http://host/a/b?q") are accepted; anything else, or a path
// with a malformed escape, is a bad request (nullopt).
std::optional<RequestTarget> ParseTarget(std::string_view target);

// Percent-decodes a path; fails on a malformed escape.
base::Result<std::string> UnescapePath(std::string_view escaped);
// Escapes a decoded path for a Location header (keeps "/", unreserved characters and the
// sub-delimiters that paths allow).
std::string EscapePath(std::string_view path);
// The clean form of a path: one "/" between segments, no "." segments, ".." resolved, rooted,
// and a trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);
// Decodes a query string ("a=1&b=x+y"); pairs with a bad escape or a ";" are left out.
QueryValues ParseQuery(std::string_view rawQuery);
// The first value of `name` in a query, as ParseQuery would list it first; nullopt when there is
// none. Decodes only what it compares and gives back, so that a handler's lookup in a long query
// costs no more than one pass over it.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace trellick::api
