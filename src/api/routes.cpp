#include "api/routes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api_metrics.h"
#include "api/handlers.h"
#include "api/service_manager.h"
#include "base/command.h"
#include "base/log.h"
#include "config/config.h"
#include "settings/api_json.h"

namespace trellick::api {

namespace {

bool isPost(const Request& r) { return r.Method == "POST"; }
bool isGet(const Request& r) { return r.Method == "GET"; }
bool isARead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }
bool isNotARead(const Request& r) { return !isARead(r); }
bool isNotGet(const Request& r) { return r.Method != "GET"; }
bool always(const Request&) { return true; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The origin of an absolute http or https address, as a browser writes it in Origin: scheme and
// host in lower case, the port only when it is not the scheme's own ("http://console.lan:8080").
// Nothing for any other text.
std::optional<std::string> originOf(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lowerAscii(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A port follows the last colon, unless that colon is inside an IPv6 address ("[2001:db8::a]").
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string origin = scheme + "://" + lowerAscii(host);
  if (!port.empty()) origin.append(":").append(port);
  return origin;
}

// Whether an origin is one of the appliance's own: any port of the address the request came to
// (its own web pages). A name is never taken for the appliance, since a page's own server can
// make any name point at it.
bool isApplianceOrigin(const std::string& origin, const std::string& localAddress) {
  if (localAddress.empty()) return false;
  const std::string host = localAddress.find(':') == std::string::npos
                               ? lowerAscii(localAddress)
                               : "[" + lowerAscii(localAddress) + "]";
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix = scheme + host;
    if (origin == prefix || origin.starts_with(prefix + ":")) return true;
  }
  return false;
}

void logReadBusy(const Request& r) {
  base::Errorf("Busy: %s %s refused, it found no turn among the reads that run host commands",
               r.Method, r.Path);
}

bool isAllowedOrigin(const std::string& origin) {
  const auto settings = config::Config();
  return std::ranges::find(settings->AllowedOrigins, origin) != settings->AllowedOrigins.end();
}

}  // namespace

Router NewRouter(const RouterSettings& settings) {
  Router router;
  router.RefuseChangesByGet([] { return !config::Config()->HostChangesByGet.value_or(true); },
                            writeChangeByGetRefused);
  router.GuardChanges(admitsHostChange, writeCrossSiteRefused);
  // Reads that run host commands take turns (at most a few at once); the others run at once. The
  // time settings are read from chrony's file, the zone files and the kernel, without a command
  // (unless the host's zone is missing from its tz database, when date gives its offset).
  router.Handle("/api/config", configHandler, HostChange{isPost, writeHostBusy});
  router.Handle("/api/ntp-status", syncStatusHandler, std::nullopt,
                CommandRead{isGet, writeReadBusy});
  router.Handle("/api/config/catalog", configCatalogHandler, std::nullopt,
                CommandRead{always, writeReadBusy});
  router.Handle("/api/datetime", dateTimeHandler, HostChange{isNotARead, writeHostBusy},
                CommandRead{isARead, writeReadBusy});
  router.Handle("/api/ip", ipHandler, HostChange{isNotGet, writeHostBusy},
                CommandRead{isGet, writeReadBusy});
  router.Handle("/api/ping", pingHandler, std::nullopt, CommandRead{always, pingBusyHandler});
  router.Handle("/api/notify", notifyHandler);
  router.Handle("/api/synchronize-time", synchronizeTimeHandler, std::nullopt,
                CommandRead{always, writeReadBusy});
  router.Handle("/api/version",
                [versionFile = settings.VersionFile](ResponseWriter& w, const Request& r) {
                  versionTimeHandler(w, r, versionFile);
                });
  router.Handle("/api/set-swap", swapHandler, HostChange{always, swapBusyHandler});
  router.Handle(kMetricsPath, metricsHandler);
  return router;
}

Dispatcher NewDispatcher(const RouterSettings& settings) {
  EnsureHostChangeSeries();
  return [router = NewRouter(settings)](const Request& r) { return Counted(router.Resolve(r)); };
}

void Route(std::stop_token stop, const ServerOptions& options) {
  HttpServer server(NewDispatcher({}), options);
  const auto listening = [&server] {
    return "API listening on port " + std::to_string(server.Port());
  };
  // The ready notification goes first, also when the port comes free at once.
  std::mutex notifying;
  {
    const std::lock_guard lock(notifying);
    auto down = server.StartRetrying([&] {
      const std::lock_guard later(notifying);
      base::Infof("%s", listening());
      NotifyStatus(listening());
    });
    // The start-up's steps are done, whether or not the API listens: the service manager counts
    // the agent as started (units ordered after it need not wait) and watches the event loop,
    // which runs either way. The failure is logged once; the port is tried again quietly.
    if (down) {
      base::Errorn(*down);
      const auto every = options.ListenRetry.count();
      NotifyReady("API down (" + down->text + "), its port is tried again every " +
                  (every % 1000 == 0 ? std::to_string(every / 1000) + " s"
                                     : std::to_string(every) + " ms"));
    } else {
      NotifyReady(listening());
    }
  }
  KeepWatchdogFed(server.EventLoop());
  if (auto err = server.Wait(stop)) base::Errorn(*err);
}

void writeBadRequest(ResponseWriter& w, base::StatusCode errorCode, std::string_view message) {
  const base::Error err{errorCode, std::nullopt, std::string(message)};
  base::Errorf("Bad request: %s: %s", base::DescribeError(err), message);
  w.Write(base::ToJSON(err));
}

void writeInternalServerError(ResponseWriter& w, const base::Error& err) {
  base::Errorf("Internal server error: %s", base::DescribeError(err));
  w.Write(base::ToJSON(err));
}

// Writes the empty error's JSON: error_code 0, the answer of a change that worked.
void writeSuccess(ResponseWriter& w) { w.Write(base::ToJSON(base::Error{})); }

// The settings in the API form, or the conversion's error.
void writeAPIForm(ResponseWriter& w, std::string_view internal) {
  auto api = settings::ToAPIJSON(internal);
  if (!api) {
    writeInternalServerError(w, api.error());
    return;
  }
  w.Write(*api);
}

void writeHostBusy(ResponseWriter& w, const Request& r) {
  base::Errorf("Busy: %s %s refused, the host is already busy with other changes", r.Method,
               r.Path);
  w.Write(
      base::ToJSON(base::Error{base::StatusExecutingCommandError, std::nullopt, kHostBusyMessage}));
}

void writeReadBusy(ResponseWriter& w, const Request& r) {
  logReadBusy(r);
  w.Write(
      base::ToJSON(base::Error{base::StatusExecutingCommandError, std::nullopt, kReadBusyMessage}));
}

void pingBusyHandler(ResponseWriter& w, const Request& r) {
  logReadBusy(r);
  w.Write("Failed");
}

bool admitsHostChange(const Request& r) {
  const std::string origin = r.Header("Origin");
  if (!origin.empty()) return isAllowedOrigin(origin);
  const std::string site = r.Header("Sec-Fetch-Site");
  if (!site.empty() && site != "none" && site != "same-origin") return false;
  // A browser names the page it comes from in Referer even where it sends neither header above
  // (a link or an image of a page on an http address).
  const std::string referer = r.Header("Referer");
  if (referer.empty()) return true;
  const auto from = originOf(referer);
  return from && (isApplianceOrigin(*from, r.LocalAddress) || isAllowedOrigin(*from));
}

void writeCrossSiteRefused(ResponseWriter& w, const Request& r) {
  base::Errorf(
      "Refused %s %s from a web page (Origin \"%s\", Sec-Fetch-Site \"%s\", Referer \"%s\")",
      r.Method, r.Path, r.Header("Origin"), r.Header("Sec-Fetch-Site"), r.Header("Referer"));
  w.WriteHeader(403);
  w.Write("403 Forbidden: web pages may not change the appliance's settings\n");
}

void writeChangeByGetRefused(ResponseWriter& w, const Request& r) {
  base::Errorf("Refused %s %s: changes of the host are taken through POST only (hostChangesByGet)",
               r.Method, r.Path);
  w.WriteHeader(405);
  w.Write("405 Method Not Allowed: changes of the host are taken through POST only\n");
}

void pingHandler(ResponseWriter& w, const Request&) {
  // Every ping also proves that the agent can still run shell commands.
  const auto result = base::RunCommand("echo \"OK\"");
  if (!result) {
    w.Write("Failed");
    return;
  }
  if (result->Result.starts_with("OK")) w.Write("OK");
}

void notifyHandler(ResponseWriter&, const Request& r) { (void)r.Query(); }

void versionTimeHandler(ResponseWriter& w, const Request&, const std::string& versionFile) {
  auto version = config::GetVersion(versionFile);
  if (!version) {
    writeInternalServerError(w, version.error());
    return;
  }
  w.Write(*version);
}

}  // namespace trellick::api
