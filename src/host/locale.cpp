/*
 * Makes en_US.UTF-8 the system locale: it enables that entry in locale.gen, comments out
 * zh_CN.UTF-8, rewrites the locale file when its content differs, and regenerates the locales only
 * when one of these steps changed something. All edits come before the regeneration, which must
 * see them.
 */
#include "host/locale.h"

#include <sys/stat.h>

#include "base/command.h"
#include "base/file.h"
#include "base/log.h"

namespace trellick::host {

namespace {

// Each succeeds only when it found the line to change, and then changed it.
constexpr const char* kEnableEnUs =
    R"(grep -Eq '^\s*#\s*en_US\.UTF-8\s+UTF-8' /etc/locale.gen && )"
    R"(sed -i 's|^\s*#\s*en_US\.UTF-8\s\+UTF-8|en_US.UTF-8 UTF-8|' /etc/locale.gen)";
constexpr const char* kDisableZhCn =
    R"(grep -Eq '^\s*zh_CN\.UTF-8\s+UTF-8' /etc/locale.gen && )"
    R"(sed -i 's|^\s*zh_CN\.UTF-8\s\+UTF-8|# zh_CN.UTF-8 UTF-8|' /etc/locale.gen)";
constexpr const char* kRegenerate =
    "locale-gen && update-locale LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8";
constexpr std::string_view kWantedLocale = "LANG=en_US.UTF-8\nLC_ALL=en_US.UTF-8\n";

}  // namespace

// A file that cannot be read counts as changed, so a missing file is written.
bool fileContentChanged(const std::string& path, std::string_view newContent) {
  const auto content = base::ReadFile(path);
  return !content || *content != newContent;
}

base::MaybeError UpdateLocale(const std::string& localeFile) {
  base::PrintLine("Enabling en_US.UTF-8 in /etc/locale.gen if needed");
  // False both when the line was not found and when the command failed, so a failed edit counts as
  // no change rather than as an error.
  const bool enabled = base::RunCommand(kEnableEnUs).ok();
  base::PrintLine("Disabling zh_CN.UTF-8 in /etc/locale.gen if needed");
  const bool disabled = base::RunCommand(kDisableZhCn).ok();

  base::PrintLine("Checking /etc/default/locale content");
  const bool rewritten = fileContentChanged(localeFile, kWantedLocale);
  if (rewritten) {
    base::PrintLine("Writing new /etc/default/locale");
    if (auto err = base::WriteFileAtomic(localeFile, kWantedLocale, base::ModeToKeep(localeFile))) {
      base::PrintLine("Error writing locale file: " + err->text);
      return base::MakeError(base::StatusExecutingCommandError, *err);
    }
  }

  // On a system already set up, both greps fail and the file matches, so nothing is regenerated.
  if (!rewritten && !enabled && !disabled) {
    base::PrintLine("No changes needed.");
    return std::nullopt;
  }
  base::PrintLine("Changes detected, regenerating locales...");
  if (auto done = base::RunCommand(kRegenerate, kLocaleGenerationTimeout); !done) {
    base::PrintLine("Failed to update locales: " + done.error().text);
    return base::MakeError(base::StatusExecutingCommandError, done.error());
  }
  return std::nullopt;
}

}  // namespace trellick::host
