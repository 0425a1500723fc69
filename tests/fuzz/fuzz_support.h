// What the fuzz targets share: a host whose every program answers with the fuzzer's bytes, quiet
// log streams, and a scratch directory for inputs that the agent reads from files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/command.h"

namespace trellick::fuzz {

// The fuzzer's bytes as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Every program the code under test starts "succeeds" and prints `output`; nothing runs on the
// host. Installed for the whole process by Install().
class OutputRunner final : public base::ProcessRunner {
 public:
  std::string output;
  bool fail = false;  // when set, every program exits with status 1 after printing `output`
  base::ProcessOutcome Run(const base::ProcessSpec& request) override;
  // The process-wide runner, installed on first use.
  static OutputRunner& Install();
};

// Drops log and standard-output lines (the targets call code that logs on every input).
void QuietLogs();

// A directory of this process's own under /tmp, created once; the working directory moves there
// when `enter` is set, so that relative paths of the agent land in it.
const std::string& ScratchDir(bool enter = false);

// Writes `content` to `name` inside the scratch directory and gives the full path.
std::string WriteScratchFile(std::string_view name, std::string_view content);

}  // namespace trellick::fuzz
