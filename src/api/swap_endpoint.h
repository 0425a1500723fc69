// The swap endpoint's room check: a requested swap size must leave the file system that holds the
// swap file a margin of free space, so that a request can never fill the root file system.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace trellick::api {

// Where enable-swap.sh keeps the swap file.
inline constexpr const char* kSwapFile = "/swapfile";
// Space that a swap file always leaves free.
inline constexpr std::uint64_t kSwapMargin = std::uint64_t{1} << 30;

namespace detail {

// The room for a swap file: the free space of the file system that holds it, and the size of the
// swap file already there (the script replaces it, so its space counts as room).
struct SwapRoom {
  std::uint64_t freeBytes = 0;
  std::uint64_t swapFileBytes = 0;
};

// Whether a swap file of `sizeMiB` MiB fits into the room with the margin left free.
bool SwapSizeFits(std::int64_t sizeMiB, const SwapRoom& room);

// How the room is measured (statvfs of the swap file's directory by default); tests install their
// own and get back the one they replaced (an empty probe installs the default).
using SwapRoomProbe = std::function<base::Result<SwapRoom>()>;
SwapRoomProbe ReplaceSwapRoomProbe(SwapRoomProbe probe);

}  // namespace detail

}  // namespace trellick::api
