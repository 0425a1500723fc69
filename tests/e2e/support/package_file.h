// The Debian package that the package's end-to-end tests install.
#pragma once

#include <string>

namespace trellick::e2e {

// TRELLICK_E2E_PACKAGE when set, else the package the e2e_package_agent fixture made from this
// build with cpack (in TRELLICK_E2E_PACKAGE_DIR); empty when there is none.
std::string PackageUnderTest();

// The directory where the fixture puts the package it makes.
std::string PackageDir();

}  // namespace trellick::e2e
