// Small file helpers. Errors read like the system's own: "open PATH: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace trellick::base {

// The whole content of a file, byte for byte.
Result<std::string> ReadFile(const std::string& path);

// Replaces a file atomically: writes a temporary file beside it (created exclusively, never
// through a link), flushes it to stable storage, renames it over the target and flushes the
// directory. A crash leaves either the old or the new
// content, never a mix. The new file gets `mode` (before the umask is not applied: exactly `mode`).
MaybeFailure WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The permission bits a rewritten file keeps: its own, or 0644 when there is no file (yet, or any
// more).
mode_t ModeToKeep(const std::string& path);

// "op PATH: reason" from errno, the way file errors are reported. An "open" failure is of kind
// FileOpen, any other of kind FileIO; the code is the errno value.
Failure FileError(std::string_view op, const std::string& path, int err);

// Whether a failure says that a file does not exist.
bool IsMissingFile(const Failure& failure);
// Whether a failure says that a file could not be opened, for whatever reason.
bool IsOpenFailure(const Failure& failure);

}  // namespace trellick::base
