#include "settings/catalog.h"

#include <mutex>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "time/timezone.h"

namespace trellick::settings {

namespace {

constexpr const char* kTimeZoneItem = "timezone";

// The process-wide catalog. Loading it, refreshing its zone list and updating the remembered zone
// label happen under `m` as one operation; callers get the published list, which is replaced
// whole and never changed after publication.
struct CatalogState {
  std::mutex m;
  ConfigCatalog catalog;  // null until a load succeeded with at least one item
};

CatalogState& state() {
  static CatalogState s;
  return s;
}

ConfigCatalogItem* findTimeZoneItem(std::vector<ConfigCatalogItem>& items) {
  for (auto& item : items) {
    if (item.Name == kTimeZoneItem) return &item;
  }
  return nullptr;
}

bool hasTimeZoneItem(const std::vector<ConfigCatalogItem>& items) {
  for (const auto& item : items) {
    if (item.Name == kTimeZoneItem) return true;
  }
  return false;
}

// Fills the zone item's values with the host's zone list.
base::MaybeError fillTimeZones(ConfigCatalogItem& zoneItem) {
  auto zones = time::ListTimeZones();
  if (!zones) {
    base::Errorf("Error reading config catalog file");
    return base::MakeError(base::StatusFileReadingError, zones.error());
  }
  zoneItem.EnumVerification.AvailableValues = std::move(*zones);
  return std::nullopt;
}

base::Result<ConfigCatalog, base::Error> load() {
  auto content = base::ReadFile(kConfigCatalogFile);
  if (!content) {
    base::Errorf("Error reading config catalog file: %s", content.error());
    return base::MakeError(base::StatusFileReadingError, content.error());
  }
  std::vector<ConfigCatalogItem> items;
  if (auto err = base::json::Unmarshal(*content, items)) {
    base::Errorf("Error unmarshal config catalog file: %s", *err);
    return base::MakeError(base::StatusReadingJSONError, *err);
  }
  if (auto* zoneItem = findTimeZoneItem(items)) {
    // A catalog whose zone list could not be built is not kept: the next call starts again, rather
    // than serving the file's zone values until the host's zone happens to change.
    if (auto err = fillTimeZones(*zoneItem)) return *err;
  }
  return std::make_shared<const std::vector<ConfigCatalogItem>>(std::move(items));
}

base::Result<ConfigCatalog, base::Error> refresh(const ConfigCatalog& current) {
  auto label = time::GetCurrentTimeZone();
  std::string currentLabel = label ? *label : std::string();
  if (currentLabel == time::prevTimeZone()) return current;

  ConfigCatalog refreshed = current;
  if (hasTimeZoneItem(*current)) {
    std::vector<ConfigCatalogItem> items = *current;
    if (auto err = fillTimeZones(*findTimeZoneItem(items))) return *err;
    refreshed = std::make_shared<const std::vector<ConfigCatalogItem>>(std::move(items));
  }
  time::SetPrevTimeZone(std::move(currentLabel));
  return refreshed;
}

}  // namespace

std::string ConfigCatalogItem::MarshalJSON() const { return base::json::Marshal(*this); }

base::Result<ConfigCatalog, base::Error> GetConfigCatalog() {
  auto& s = state();
  std::lock_guard lock(s.m);
  if (s.catalog) {
    auto refreshed = refresh(s.catalog);
    if (refreshed) s.catalog = *refreshed;
    return refreshed;
  }
  auto loaded = load();
  if (!loaded) return loaded;
  // An empty catalog is handed out but not kept: the file is read again next time.
  if (!(*loaded)->empty()) s.catalog = *loaded;
  return loaded;
}

namespace detail {
void ResetConfigCatalog() {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.catalog.reset();
}
}  // namespace detail

}  // namespace trellick::settings
