#include "cameras/camera_url.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include "base/text.h"

namespace trellick::cameras {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// A "%" followed by two hexadecimal digits at `i`.
bool isPercentEscape(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && isHex(s[i + 1]) && isHex(s[i + 2]);
}

base::Failure parseError(std::string text) {
  return base::Fail(std::move(text), base::FailureKind::Parse);
}

// An IPv6 address, optionally with a zone (RFC 6874: "%25" and the zone's name).
bool isIPv6Literal(std::string_view literal) {
  std::string_view address = literal;
  if (const auto zone = literal.find("%25"); zone != std::string_view::npos) {
    address = literal.substr(0, zone);
    const std::string_view name = literal.substr(zone + 3);
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (isPercentEscape(name, i)) {
        i += 2;
      } else if (!isUnreserved(name[i])) {
        return false;
      }
    }
  }
  unsigned char bytes[16];
  return inet_pton(AF_INET6, std::string(address).c_str(), bytes) == 1;
}

}  // namespace

namespace detail {

base::Result<URIParts> parseURI(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return parseError("invalid control character in URI");
  }

  // scheme ":" hier-part
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return parseError("missing scheme in URI");
  URIParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  if (!isAlpha(parts.scheme[0]))
    return parseError("invalid scheme " + base::QuoteText(parts.scheme));
  for (const char c : parts.scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return parseError("invalid scheme " + base::QuoteText(parts.scheme));
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;  // no authority, hence no host
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  std::string_view hostPort = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    hostPort = authority.substr(at + 1);
  }

  std::string_view port;
  if (hostPort.starts_with("[")) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return parseError("missing ']' in host");
    const std::string_view literal = hostPort.substr(1, close - 1);
    if (!isIPv6Literal(literal)) return parseError("invalid IPv6 host");
    parts.host = std::string(hostPort.substr(0, close + 1));
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return parseError("invalid character after host");
      port = after.substr(1);
    }
  } else {
    const auto portColon = hostPort.find(':');
    const std::string_view host = hostPort.substr(0, portColon);
    if (portColon != std::string_view::npos) port = hostPort.substr(portColon + 1);
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (!isPercentEscape(host, i)) return parseError("invalid escape in host name");
        i += 2;
      } else if (!isUnreserved(host[i]) && !isSubDelim(host[i])) {
        return parseError("invalid character in host name");
      }
    }
    parts.host = std::string(host);
  }

  // port = *DIGIT; an empty one is the same as none.
  for (const char c : port) {
    if (!isDigit(c)) return parseError("invalid port after host");
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return parseError("invalid port after host");
    }
  }
  parts.port = std::string(port);
  return parts;
}

std::optional<std::string> schemeOf(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size() ||
      text[colon + 1] != '/' || !isAlpha(text[0])) {
    return std::nullopt;
  }
  std::string scheme;
  for (const char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

}  // namespace detail

base::Result<std::string> normalizeCameraURL(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return parseError("empty camera URI");
  std::string text(trimmed);
  // A URI without a scheme is a camera's web interface on plain HTTP. One with another scheme (an
  // rtsp stream, onvif) is not: were "http://" put in front, its scheme would read as the host, and
  // the camera's credentials would go to whatever that name resolves to.
  const auto scheme = detail::schemeOf(text);
  if (!scheme) {
    text = "http://" + text;
  } else if (*scheme != "http" && *scheme != "https") {
    return parseError("camera URI scheme is not http or https");
  }
  auto parts = detail::parseURI(text);
  if (!parts) return std::move(parts).error();
  if (parts->scheme.empty() || parts->host.empty()) {
    return parseError("invalid camera URI: " + redactCameraURI(raw));
  }
  std::string base = scheme.value_or("http") + "://" + parts->host;
  if (!parts->port.empty()) base += ":" + parts->port;
  return base;
}

std::string redactCameraURI(std::string_view raw) {
  std::string out(raw);
  // The authority starts after "://" when a scheme comes first, else at the first non-blank.
  std::size_t start = out.find_first_not_of(base::kBlanks);
  if (start == std::string::npos) return out;
  if (const auto sep = out.find("://"); sep != std::string::npos) {
    if (out.find_first_of("/?#@", start) >= sep) start = sep + 3;
  }
  // A password written into a URI unencoded may hold any character, "/", "?", "#" and "@"
  // included: everything from the first ":" up to the last "@" counts as the password. Text that
  // only looks like one (an "@" in a query) is hidden too rather than risk showing a password.
  const std::size_t at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  const std::size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon >= at || colon + 1 == at) return out;
  out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

}  // namespace trellick::cameras
