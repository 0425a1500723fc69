#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/log.h"

namespace trellick::fuzz {

namespace {

// The scratch directory's path, kept without a destructor so that it is still there when the
// exit handlers run: a run that ends normally leaves nothing behind (one that crashes keeps it).
char scratchPath[64];

void removeScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchPath, ignored);
}

}  // namespace

base::ProcessOutcome OutputRunner::Run(const base::ProcessSpec&) {
  base::ProcessOutcome outcome;
  outcome.output = output;
  if (fail) outcome.err = base::Fail("exit status 1", base::FailureKind::ExitStatus, 1);
  return outcome;
}

OutputRunner& OutputRunner::Install() {
  static OutputRunner* runner = [] {
    auto* r = new OutputRunner();  // lives as long as the process
    base::ReplaceProcessRunner(r);
    return r;
  }();
  return *runner;
}

void QuietLogs() {
  static const bool done = [] {
    base::ReplaceSink(base::Stream::Log, [](std::string_view) {});
    base::ReplaceSink(base::Stream::Stdout, [](std::string_view) {});
    return true;
  }();
  (void)done;
}

const std::string& ScratchDir(bool enter) {
  static const std::string dir = [] {
    // In memory where there is a tmpfs: targets that save files sync them for every input, which
    // on a disk costs more than the parsing fuzzed.
    const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
    std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/trellick-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::snprintf(scratchPath, sizeof scratchPath, "%s", pattern.c_str());
    std::atexit(removeScratchDir);
    return pattern;
  }();
  if (enter && ::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
  return dir;
}

std::string WriteScratchFile(std::string_view name, std::string_view content) {
  std::string path = ScratchDir() + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

}  // namespace trellick::fuzz

// Before the first input: no target may reach the host, so the runner that only echoes is
// installed, the logs are silenced, and the working directory is the scratch directory with the
// settings catalog the agent ships.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace trellick;
  fuzz::OutputRunner::Install();
  fuzz::QuietLogs();
  fuzz::ScratchDir(/*enter=*/true);
  std::ifstream catalog(TRELLICK_SOURCE_DIR "/dist/configcatalog.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(catalog)), std::istreambuf_iterator<char>());
  fuzz::WriteScratchFile("configcatalog.json", text);
  return 0;
}
