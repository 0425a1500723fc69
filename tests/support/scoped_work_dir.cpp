/*
 * Creates a unique directory under the system temporary directory and makes it the process's
 * working directory for the object's life; the destructor restores the previous working directory
 * and deletes the tree. Write and Read resolve paths against the directory itself, not the current
 * working directory.
 */
#include "scoped_work_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trellick::testing {

ScopedWorkDir::ScopedWorkDir() : previous_(std::filesystem::current_path()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trellick-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the string then holds the name of the
  // created directory.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::current_path(dir_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(dir_, ec);
}

void ScopedWorkDir::Write(const std::filesystem::path& relative, std::string_view content) const {
  const auto full = dir_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
}

std::string ScopedWorkDir::Read(const std::filesystem::path& relative) const {
  std::ifstream in(dir_ / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace trellick::testing
