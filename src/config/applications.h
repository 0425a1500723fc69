// Three small read-only inputs: the watched applications, the product information and the
// installed software version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace trellick::config {

inline constexpr const char* kApplicationsFile = "config/applications.json";
inline constexpr const char* kVersionFile = "/etc/kesto/version";
// Directory of productinfo.json: a deployment setting of the build.
inline constexpr const char* kProductInfoDir = TRELLICK_PRODUCT_DIR;
inline constexpr const char* kProductInfoFile = TRELLICK_PRODUCT_DIR "/productinfo.json";

struct Application {
  std::string Name;
  std::int64_t Port = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("port", s.Port);
  }
};

struct ProductInfo {
  std::string Model;
  std::string PartNumber;
  std::string Revision;
  std::string Name;
  std::string SerialNumber;
  std::string UUID;
  std::vector<base::json::Value> Components;  // each object keeps the member order of the file
  std::map<std::string, base::json::Value> QcTests;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("part_number", s.PartNumber);
    v("revision", s.Revision);
    v("name", s.Name);
    v("serial_number", s.SerialNumber);
    v("uuid", s.UUID);
    v("components", s.Components);
    v("qc_tests", s.QcTests);
  }
};

// Fills the process-wide list from config/applications.json.
base::MaybeFailure LoadApplications(const std::string& path = kApplicationsFile);
// The watched applications as they stood when handed out; nobody changes the list under its reader.
using ApplicationList = std::shared_ptr<const std::vector<Application>>;
// The watched applications: filled at start-up, replaced whole if loaded again.
ApplicationList Applications();

// Loads the product information into the process-wide record; reports only whether the file
// could be opened (bad content leaves what could be decoded).
base::MaybeFailure getProductInfo(const std::string& path = kProductInfoFile);
// A copy of the process-wide product information, taken under its lock.
ProductInfo productInfo();

namespace detail {
// Empties the process-wide product information: each load merges the file's qc_tests into it, so
// a test that loads many files starts each from the empty record.
void ResetProductInfo();
}  // namespace detail

// The bytes of the version file exactly, or Error 801 with the file error.
base::Result<std::string, base::Error> GetVersion(const std::string& path = kVersionFile);

}  // namespace trellick::config
