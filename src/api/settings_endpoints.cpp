// The time-settings and catalog endpoints.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/handlers.h"
#include "base/json.h"
#include "settings/api_json.h"
#include "settings/catalog.h"
#include "time/chrony_conf.h"
#include "time/time_config.h"

namespace trellick::api {

namespace {

// The catalog's JSON text, made once for each published catalog: a catalog never changes after
// publication, so the same list always gives the same text, and a cached request only copies it.
std::shared_ptr<const std::string> catalogText(const settings::ConfigCatalog& catalog) {
  static std::mutex m;
  static settings::ConfigCatalog madeFrom;
  static std::shared_ptr<const std::string> text;
  std::lock_guard lock(m);
  if (catalog != madeFrom || !text) {
    text = std::make_shared<const std::string>(
        base::json::Marshal(*catalog, base::json::Style::Indented));
    madeFrom = catalog;
  }
  return text;
}

void readConfig(ResponseWriter& w) {
  auto config = time::GetSystemConfig();
  if (!config) {
    writeInternalServerError(w, config.error());
    return;
  }
  writeAPIForm(w, base::json::Marshal(*config));
}

// What a request may ask of chrony beyond the catalog's ranges: at most this many servers (each
// is one privileged edit and one source chrony polls), and a minimum polling interval not above the
// maximum (0 stands for 1, as it is written).
constexpr std::size_t kMaxNTPServers = 16;

std::optional<std::string> checkRequest(const time::SystemConfig& config) {
  if (config.NTPServer.size() > kMaxNTPServers) {
    return "Too many values for item: ntpServer (at most " + std::to_string(kMaxNTPServers) + ")";
  }
  const auto effective = [](std::int64_t v) { return v == 0 ? std::int64_t{1} : v; };
  if (effective(config.NTPPollIntervalMin) > effective(config.NTPPollIntervalMax)) {
    return std::string(
        "Value out of range for item: ntpPollIntervalMax (below ntpPollIntervalMin)");
  }
  return std::nullopt;
}

// Lays the request over the current settings, so that a client sends only what it changes.
void changeConfig(ResponseWriter& w, const Request& r) {
  auto change = settings::FromAPIJSON(r.Body);
  if (!change) {
    writeBadRequest(w, base::StatusBadJSON, change.error().text);
    return;
  }
  auto config = time::GetSystemConfig();
  if (!config) {
    writeInternalServerError(w, config.error());
    return;
  }
  time::SystemConfig merged = std::move(*config);
  if (auto err = base::json::Unmarshal(*change, merged)) {
    writeBadRequest(w, base::StatusBadJSON, err->text);
    return;
  }
  if (auto refused = checkRequest(merged)) {
    writeBadRequest(w, base::StatusBadJSON, *refused);
    return;
  }
  if (auto err = time::SetSystemConfig(std::move(merged))) writeInternalServerError(w, *err);
}

}  // namespace

// /api/config: GET reads the time settings, POST changes them, other methods 400.
void configHandler(ResponseWriter& w, const Request& r) {
  if (r.Method == "GET") {
    readConfig(w);
  } else if (r.Method == "POST") {
    changeConfig(w, r);
  } else {
    w.WriteHeader(400);
  }
}

// /api/config/catalog: the settings catalog, each item with at most one verification member.
void configCatalogHandler(ResponseWriter& w, const Request&) {
  auto catalog = settings::GetConfigCatalog();
  if (!catalog) {
    writeInternalServerError(w, catalog.error());
    return;
  }
  w.Write(*catalogText(*catalog));
}

}  // namespace trellick::api
