// The settings catalog: what each setting exchanged over the HTTP API is called, how clients show
// it, its value type, whether it is a list, whether it may be changed and which values it accepts.
// It is read once from configcatalog.json in the working directory; the "timezone" item carries
// the host's zone list, rebuilt only when the host's zone has changed since the last build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace trellick::settings {

inline constexpr const char* kConfigCatalogFile = "configcatalog.json";

// The accepted values of a setting.
struct AcceptedValues {
  std::vector<std::string> AvailableValues;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("available_values", s.AvailableValues);
  }
};

// The accepted range of an integer setting; 0 leaves a bound open.
struct IntegerRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("min", s.Min, base::json::OmitEmpty);
    v("max", s.Max, base::json::OmitEmpty);
  }
};

// The descriptive members of a setting, without its verification.
struct ConfigCatalogItemBase {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Type;  // "int", "bool" and "string" are converted specially; others pass unchanged
  bool Array = false;
  std::string Access;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("display_name", s.DisplayName, base::json::OmitEmpty);
    v("description", s.Description, base::json::OmitEmpty);
    v("type", s.Type);
    v("array", s.Array, base::json::OmitEmpty);
    v("access", s.Access);
  }
};

// One setting. Written as JSON it carries at most one verification member and never an empty one:
// the accepted values when there are any, else the integer range when it is set.
struct ConfigCatalogItem : ConfigCatalogItemBase {
  AcceptedValues EnumVerification;
  IntegerRange IntVerification;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    ConfigCatalogItemBase::Fields(s, v);
    if constexpr (std::is_const_v<S>) {  // writing
      if (!s.EnumVerification.AvailableValues.empty()) {
        v("enum_verification", s.EnumVerification);
      } else if (s.IntVerification.Min != 0 || s.IntVerification.Max != 0) {
        v("int_verification", s.IntVerification);
      }
    } else {  // reading
      v("enum_verification", s.EnumVerification);
      v("int_verification", s.IntVerification);
    }
  }

  // The JSON text of the item (compact), by the rule above.
  std::string MarshalJSON() const;
};

// The catalog as it stood when it was handed out; nobody changes it afterwards.
using ConfigCatalog = std::shared_ptr<const std::vector<ConfigCatalogItem>>;

// The process-wide catalog: loaded from configcatalog.json on the first call that succeeds, its
// "timezone" values refreshed when the host's zone label differs from the remembered one (which is
// then updated). Failures: 801 when the file cannot be opened or the zone list cannot be built,
// 404 when the file is not a catalog.
base::Result<ConfigCatalog, base::Error> GetConfigCatalog();

namespace detail {
// Forgets the loaded catalog, so that the next call reads the file again (tests only).
void ResetConfigCatalog();
// Lets the next call make the zone labels again, as at the turn of a minute (tests only).
void ExpireZoneLabels();
}  // namespace detail

}  // namespace trellick::settings
