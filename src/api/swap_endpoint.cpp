// The swap endpoint: switches swap on or off and changes its size, saving the choice in the
// agent's configuration.
#include "api/swap_endpoint.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/handlers.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "host/swap.h"
#include "network/interfaces.h"

namespace trellick::api {

namespace {

// The swap endpoint's own answer.
struct SwapAnswer {
  std::string Error;
  std::string Status;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
    v("status", s.Status);
  }
};

SwapAnswer failed(std::string error) { return SwapAnswer{std::move(error), "Failed"}; }

base::Result<detail::SwapRoom> measureRoom() {
  const std::string_view file = kSwapFile;
  const std::size_t slash = file.rfind('/');
  const std::string dir(slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                                      : file.substr(0, slash));
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return base::FileError("statfs", dir, errno);
  detail::SwapRoom room;
  room.freeBytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  struct stat st {};
  if (::stat(kSwapFile, &st) == 0 && S_ISREG(st.st_mode)) {
    room.swapFileBytes = static_cast<std::uint64_t>(st.st_size);
  }
  return room;
}

std::mutex& probeMutex() {
  static std::mutex m;
  return m;
}

detail::SwapRoomProbe& installedProbe() {
  static detail::SwapRoomProbe probe;
  return probe;
}

base::Result<detail::SwapRoom> swapRoom() {
  detail::SwapRoomProbe probe;
  {
    std::lock_guard lock(probeMutex());
    probe = installedProbe();
  }
  return probe ? probe() : measureRoom();
}

// A decimal integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Swap changes take turns: two scripts working on the same swap file at once would leave it in
// neither state.
std::mutex& swapMutex() {
  static std::mutex m;
  return m;
}

SwapAnswer changeSwap(const std::string& swap, const std::string& size) {
  // The request is checked whole before anything is loaded or run.
  std::optional<std::int64_t> newSize;
  if (!size.empty()) {
    newSize = parseDecimal(size);
    if (!newSize || *newSize <= 0) return failed("invalid size parameter");
    auto room = swapRoom();
    if (!room) return failed(room.error().text);
    if (!detail::SwapSizeFits(*newSize, *room)) return failed("invalid size parameter");
  }
  if (swap != "1" && swap != "0") return failed("invalid parameter value");

  const std::lock_guard lock(swapMutex());
  // The record to change is the file's, loaded fresh: settings learnt in memory only (a log
  // collector's announcement) stay out of the file, and edits made to it since the start stay in.
  // A request looks for the default interface once, never waiting for one.
  config::ConfigSources sources;
  sources.interfaces = network::GetNetworkInterfaces;
  sources.waitForInterface = false;
  auto record = config::GetConfig({}, sources);
  if (!record) return failed(record.error().text);
  // The state before this change: the same file.
  const host::SwapSettings previous{record->SwapEnabled, record->SwapSize};

  if (newSize) record->SwapSize = *newSize;
  record->SwapEnabled = swap == "1";
  const host::SwapSettings wanted{record->SwapEnabled, record->SwapSize};

  // A new size while swap is on: the swap of the old size goes first.
  if (previous.size && wanted.size && *previous.size != *wanted.size &&
      previous.enabled.value_or(false)) {
    (void)host::ChangeSwapWithConfig({false, previous.size});
  }
  // The answer and the saved settings agree: a change the script could not make is not saved (the
  // settings keep what the appliance had), and one that cannot be saved is answered as failed.
  if (auto err = host::ChangeSwapWithConfig(wanted)) return failed(err->text);
  if (auto err = config::SaveConfigFile(*record)) return failed(err->text);
  // In memory only the swap settings change.
  config::UpdateConfig([&wanted](config::AppConfig& c) {
    c.SwapEnabled = wanted.enabled;
    c.SwapSize = wanted.size;
  });
  return SwapAnswer{"", "Success"};
}

}  // namespace

namespace detail {

bool SwapSizeFits(std::int64_t sizeMiB, const SwapRoom& room) {
  if (sizeMiB <= 0) return false;
  const std::uint64_t total = room.freeBytes + room.swapFileBytes;
  if (total < kSwapMargin) return false;
  return static_cast<std::uint64_t>(sizeMiB) <= (total - kSwapMargin) >> 20;
}

SwapRoomProbe ReplaceSwapRoomProbe(SwapRoomProbe probe) {
  std::lock_guard lock(probeMutex());
  return std::exchange(installedProbe(), std::move(probe));
}

}  // namespace detail

void swapBusyHandler(ResponseWriter& w, const Request&) {
  w.SetHeader("Content-Type", "application/json");
  w.Write(base::json::Marshal(failed(kHostBusyMessage)));
}

// /api/set-swap (any method): query parameters `swap` ("1" or "0") and optional `size`.
void swapHandler(ResponseWriter& w, const Request& r) {
  const std::string swap = r.QueryValue("swap");
  const std::string size = r.QueryValue("size");
  w.SetHeader("Content-Type", "application/json");
  w.Write(base::json::Marshal(changeSwap(swap, size)));
}

}  // namespace trellick::api
