#include "config/applications.h"

#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/snapshot.h"

namespace trellick::config {

namespace {

base::Snapshot<std::vector<Application>>& applications() {
  static base::Snapshot<std::vector<Application>> list{
      std::make_shared<const std::vector<Application>>()};
  return list;
}

std::mutex& productInfoMutex() {
  static std::mutex m;
  return m;
}
ProductInfo& productInfoRecord() {
  static ProductInfo info;
  return info;
}

}  // namespace

base::MaybeFailure LoadApplications(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  std::vector<Application> list;
  if (auto err = base::json::Unmarshal(*text, list)) return err;
  applications().Store(std::make_shared<const std::vector<Application>>(std::move(list)));
  return std::nullopt;
}

ApplicationList Applications() { return applications().Load(); }

base::MaybeFailure getProductInfo(const std::string& path) {
  std::lock_guard lock(productInfoMutex());
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a file that cannot be opened is reported; a read failure counts as empty content.
    if (base::IsOpenFailure(text.error())) return text.error();
    return std::nullopt;
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed) return std::nullopt;  // not JSON: nothing decoded, still a success
  // Members decoded before a member of the wrong type stay; the others keep their values.
  ProductInfo& info = productInfoRecord();
  (void)base::json::FromValue(*parsed, info);
  return std::nullopt;
}

ProductInfo productInfo() {
  std::lock_guard lock(productInfoMutex());
  return productInfoRecord();
}

void detail::ResetProductInfo() {
  std::lock_guard lock(productInfoMutex());
  productInfoRecord() = ProductInfo{};
}

base::Result<std::string, base::Error> GetVersion(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::MakeError(base::StatusFileReadingError, text.error());
  return std::move(text).value();
}

}  // namespace trellick::config
