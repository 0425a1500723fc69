// Runs a test in a fresh temporary working directory (the agent resolves config/, resources/ and
// scripts/ against it) and removes it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trellick::testing {

class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // Writes a file below the directory, creating its parents.
  void Write(const std::filesystem::path& relative, std::string_view content) const;
  // Reads a file below the directory; empty when missing.
  std::string Read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace trellick::testing
