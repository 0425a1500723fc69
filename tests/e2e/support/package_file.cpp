/*
 * Finds the Debian package to install: a non-empty TRELLICK_E2E_PACKAGE wins, else the first .deb
 * the directory iterator yields in the compiled-in package directory.
 */
#include "package_file.h"

#include <cstdlib>
#include <filesystem>

#ifndef TRELLICK_E2E_PACKAGE_DIR
#error "TRELLICK_E2E_PACKAGE_DIR must name the directory of the package the fixture makes"
#endif

namespace trellick::e2e {

std::string PackageDir() { return TRELLICK_E2E_PACKAGE_DIR; }

std::string PackageUnderTest() {
  if (const char* env = std::getenv("TRELLICK_E2E_PACKAGE"); env != nullptr && *env != '\0') {
    return env;
  }
  // A missing or unreadable directory sets ec instead of throwing, so the result is then empty.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PackageDir(), ec)) {
    if (entry.path().extension() == ".deb") return entry.path().string();
  }
  return {};
}

}  // namespace trellick::e2e
