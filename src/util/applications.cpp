#include "util/applications.h"

#include <mutex>

#include "util/file.h"

namespace trellick::util {

namespace {

std::vector<Application>& applications() {
  static std::vector<Application> list;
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

MaybeFailure LoadApplications(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  std::vector<Application> list;
  if (auto err = json::Unmarshal(*text, list)) return err;
  applications() = std::move(list);
  return std::nullopt;
}

const std::vector<Application>& Applications() { return applications(); }

MaybeFailure getProductInfo(const std::string& path) {
  std::lock_guard lock(productInfoMutex());
  auto text = ReadFile(path);
  if (!text) {
    // Only a file that cannot be opened is reported; a read failure counts as empty content.
    if (text.error().text.starts_with("open ")) return text.error();
    return std::nullopt;
  }
  auto parsed = json::Parse(*text);
  if (!parsed) return std::nullopt;  // not JSON: nothing decoded, still a success
  // Members decoded before a member of the wrong type stay; the others keep their values.
  ProductInfo& info = productInfoRecord();
  (void)json::FromValue(*parsed, info);
  return std::nullopt;
}

ProductInfo productInfo() {
  std::lock_guard lock(productInfoMutex());
  return productInfoRecord();
}

Result<std::string, Error> GetVersion(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return MakeError(StatusFileReadingError, text.error());
  return std::move(text).value();
}

}  // namespace trellick::util
