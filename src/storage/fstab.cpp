/*
 * Reads an fstab-format file whole, removes or adds the data drive's entry in memory, and writes
 * the result back with base::WriteFileAtomic, keeping the file's mode. readFstab turns a missing
 * file into empty content. forEachLine hands each line to the matchers with and without its line
 * feed. fstabFields splits a line into blank-separated fields, of which only the first (device)
 * and the second (mount point) are compared.
 */
#include "storage/fstab.h"

#include "base/file.h"
#include "base/log.h"

namespace trellick::storage {

namespace {

// Calls `each(line, withEnd)` for every line of `content`: the line without its line feed, and with
// it (the last line may have none).
template <class F>
void forEachLine(std::string_view content, F each) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // end moves past the line feed so that withEnd keeps it; with none left it is the end of
    // content. For "a\nb": the first pass finds 1, so end is 2, withEnd "a\n" and line "a"; the
    // second finds none, so end is 3 and both are "b". Empty content never calls `each`.
    end = end == std::string_view::npos ? content.size() : end + 1;
    const std::string_view withEnd = content.substr(start, end - start);
    std::string_view line = withEnd;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    each(line, withEnd);
    start = end;
  }
}

// At least one character stays, so "/" remains "/" while "/mnt/data//" becomes "/mnt/data".
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The file's content; empty when there is none.
base::Result<std::string> readFstab(const std::string& fstab) {
  auto content = base::ReadFile(fstab);
  // Only a missing file counts as empty: dropping then finds nothing to write, and recording
  // creates the file with the drive's line alone. Any other read error goes back to the caller.
  if (!content && base::IsMissingFile(content.error())) return std::string();
  return content;
}

}  // namespace

base::MaybeFailure dropFstabEntries(const std::string& fstab, std::string_view dev,
                                    std::string_view point) {
  auto content = readFstab(fstab);
  if (!content) return content.error();
  std::vector<std::string> dropped;
  const std::string kept =
      detail::withoutEntries(*content, "/dev/" + std::string(dev), point, dropped);
  if (dropped.empty()) return std::nullopt;
  for (const std::string& line : dropped) base::Infof("removing from %s: %s", fstab, line);
  return base::WriteFileAtomic(fstab, kept, base::ModeToKeep(fstab));
}

base::MaybeFailure recordFstabEntry(const std::string& fstab, std::string_view dev,
                                    std::string_view point) {
  auto content = readFstab(fstab);
  if (!content) return content.error();
  // An entry for the device ends the call without a write even when its mount point differs from
  // `point`.
  if (detail::hasEntry(*content, "/dev/" + std::string(dev))) return std::nullopt;
  std::string updated = std::move(*content);
  // Without this, a last line lacking its line feed would be joined to the new entry. Empty
  // content gets no line feed, so a new file begins with the entry.
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += detail::fstabLine(dev, point) + "\n";
  return base::WriteFileAtomic(fstab, updated, base::ModeToKeep(fstab));
}

namespace detail {

// The fields are the device, the mount point, file system type auto, options defaults,nofail (boot
// goes on without the drive), then 0 0 for dump and fsck pass.
std::string fstabLine(std::string_view dev, std::string_view point) {
  return "/dev/" + std::string(dev) + "    " + std::string(point) +
         "        auto       defaults,nofail         0 0";
}

std::vector<std::string_view> fstabFields(std::string_view line) {
  constexpr std::string_view kBlank = " \t\r";
  std::vector<std::string_view> fields;
  std::size_t at = line.find_first_not_of(kBlank);
  // Blanks include '\r', so a CRLF line leaves no '\r' on its last field, and '#' after leading
  // blanks makes the whole line a comment. "  /dev/sdb1\t/mnt/data auto" gives "/dev/sdb1",
  // "/mnt/data" and "auto".
  if (at == std::string_view::npos || line[at] == '#') return fields;
  while (at != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kBlank, at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kBlank, end);
  }
  return fields;
}

std::string withoutEntries(std::string_view content, std::string_view device,
                           std::string_view point, std::vector<std::string>& dropped) {
  const std::string_view wantedPoint = withoutTrailingSlashes(point);
  std::string kept;
  kept.reserve(content.size());
  forEachLine(content, [&](std::string_view line, std::string_view withEnd) {
    const auto fields = fstabFields(line);
    const bool ofDevice = !fields.empty() && fields[0] == device;
    const bool ofPoint = fields.size() > 1 && withoutTrailingSlashes(fields[1]) == wantedPoint;
    if (ofDevice || ofPoint) {
      dropped.emplace_back(line);
    } else {
      kept += withEnd;
    }
  });
  return kept;
}

bool hasEntry(std::string_view content, std::string_view device) {
  bool found = false;
  forEachLine(content, [&](std::string_view line, std::string_view) {
    const auto fields = fstabFields(line);
    if (!fields.empty() && fields[0] == device) found = true;
  });
  return found;
}

}  // namespace detail

}  // namespace trellick::storage
