#include "settings/catalog.h"

#include <chrono>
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
  ConfigCatalog catalog;               // null until a load succeeded with at least one item
  std::vector<std::string> zoneNames;  // the host's zone list the "timezone" labels belong to
  // The labels hold until this moment: offsets change only on a whole minute.
  std::chrono::system_clock::time_point labelsUntil;
};

std::chrono::system_clock::time_point nextWholeMinute(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t) + std::chrono::minutes(1);
}

CatalogState& state() {
  static CatalogState s;
  return s;
}

// The "timezone" item of a list, changeable or not as the list is; null when there is none.
template <class Items>
auto* findTimeZoneItem(Items& items) {
  for (auto& item : items) {
    if (item.Name == kTimeZoneItem) return &item;
  }
  return static_cast<decltype(&items.front())>(nullptr);
}

// Fills the zone item's values with the host's zone list, which it keeps in `names`.
base::MaybeError fillTimeZones(ConfigCatalogItem& zoneItem, std::vector<std::string>& names) {
  auto listed = time::ListTimeZoneNames();
  auto zones = listed ? time::LabelTimeZones(*listed)
                      : base::Result<std::vector<std::string>>(listed.error());
  if (!zones) {
    base::Errorf("Error reading config catalog file");
    return base::MakeError(base::StatusFileReadingError, zones.error());
  }
  zoneItem.EnumVerification.AvailableValues = std::move(*zones);
  names = std::move(*listed);
  return std::nullopt;
}

base::Result<ConfigCatalog, base::Error> load(std::vector<std::string>& zoneNames) {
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
    if (auto err = fillTimeZones(*zoneItem, zoneNames)) return *err;
  }
  return std::make_shared<const std::vector<ConfigCatalogItem>>(std::move(items));
}

// The zone labels of an unchanged zone list with the offsets of now: a zone's label follows its
// daylight-saving switch without waiting for the host's own zone to change. The labels are made
// again at the first request of every minute (no offset changes between whole minutes); the list
// is republished only when one of them changed.
ConfigCatalog relabel(const ConfigCatalog& current, const std::vector<std::string>& zoneNames,
                      std::chrono::system_clock::time_point& labelsUntil) {
  const auto now = std::chrono::system_clock::now();
  if (now < labelsUntil) return current;
  const ConfigCatalogItem* zoneItem = findTimeZoneItem(*current);
  if (zoneItem == nullptr) return current;
  auto labels = time::LabelTimeZones(zoneNames, now);
  if (labels) labelsUntil = nextWholeMinute(now);
  // Only a zone missing from the tz database is asked of date; when that fails the labels stay
  // as they were, to be made again at the next request.
  if (!labels || *labels == zoneItem->EnumVerification.AvailableValues) return current;
  std::vector<ConfigCatalogItem> items = *current;
  findTimeZoneItem(items)->EnumVerification.AvailableValues = std::move(*labels);
  return std::make_shared<const std::vector<ConfigCatalogItem>>(std::move(items));
}

base::Result<ConfigCatalog, base::Error> refresh(
    const ConfigCatalog& current, std::vector<std::string>& zoneNames,
    std::chrono::system_clock::time_point& labelsUntil) {
  auto label = time::GetCurrentTimeZone();
  std::string currentLabel = label ? *label : std::string();
  if (currentLabel == time::prevTimeZone()) return relabel(current, zoneNames, labelsUntil);

  ConfigCatalog refreshed = current;
  if (findTimeZoneItem(*current) != nullptr) {
    std::vector<ConfigCatalogItem> items = *current;
    if (auto err = fillTimeZones(*findTimeZoneItem(items), zoneNames)) return *err;
    labelsUntil = {};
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
    auto refreshed = refresh(s.catalog, s.zoneNames, s.labelsUntil);
    if (refreshed) s.catalog = *refreshed;
    return refreshed;
  }
  // Labels made from here on hold at least until the minute of this moment ends.
  const auto started = std::chrono::system_clock::now();
  auto loaded = load(s.zoneNames);
  s.labelsUntil = nextWholeMinute(started);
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
  s.zoneNames.clear();
  s.labelsUntil = {};
}

void ExpireZoneLabels() {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.labelsUntil = {};
}
}  // namespace detail

}  // namespace trellick::settings
