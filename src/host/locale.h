// The appliance's locale: en_US.UTF-8 generated and made the default, zh_CN.UTF-8 no longer
// generated.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trellick::host {

// The system's default locale settings. The agent writes this file itself (it runs as root).
inline constexpr const char* kDefaultLocaleFile = "/etc/default/locale";

// How long generating the locales may take: locale-gen compiles every enabled locale, which on a
// slow board with several of them takes minutes; killed half-way it would end the start and may
// leave the locale archive half-written.
inline constexpr std::chrono::minutes kLocaleGenerationTimeout{15};

// Enables en_US.UTF-8 and disables zh_CN.UTF-8 in /etc/locale.gen, makes en_US.UTF-8 the default
// in `localeFile`, and regenerates the locales when anything changed. Progress lines go to standard
// output. Fails with 701 when the file cannot be written or the locales cannot be regenerated.
base::MaybeError UpdateLocale(const std::string& localeFile = kDefaultLocaleFile);

// Whether the file at `path` has other bytes than `newContent`; an unreadable file counts as
// changed.
bool fileContentChanged(const std::string& path, std::string_view newContent);

}  // namespace trellick::host
