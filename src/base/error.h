// The failure record of the system, its table of codes, and its JSON answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace trellick::base {

using StatusCode = std::int64_t;

inline constexpr StatusCode StatusOK = 0;
inline constexpr StatusCode StatusServiceNotFound = 100;
inline constexpr StatusCode StatusTooManyServicesFound = 101;
inline constexpr StatusCode StatusErrorListingServices = 102;
inline constexpr StatusCode StatusErrorStartingService = 103;
inline constexpr StatusCode StatusErrorStoppingService = 104;
inline constexpr StatusCode StatusCategoryNotFound = 201;
inline constexpr StatusCode StatusUnknownInterface = 301;
inline constexpr StatusCode StatusGatewayGettingError = 302;
inline constexpr StatusCode StatusGatewaySettingError = 303;
inline constexpr StatusCode StatusIPSettingError = 304;
inline constexpr StatusCode StatusNotSameNetwork = 305;
inline constexpr StatusCode StatusEmptyRequest = 401;
inline constexpr StatusCode StatusEmptyResult = 402;
inline constexpr StatusCode StatusBadJSON = 403;
inline constexpr StatusCode StatusReadingJSONError = 404;
inline constexpr StatusCode StatusWritingJSONError = 405;
inline constexpr StatusCode StatusConfigError = 406;
inline constexpr StatusCode StatusTimeZoneNotFound = 501;
inline constexpr StatusCode StatusTimeZoneGettingError = 502;
inline constexpr StatusCode StatusTimeZoneSettingError = 503;
inline constexpr StatusCode StatusNtpGettingError = 504;
inline constexpr StatusCode StatusNtpSettingError = 505;
inline constexpr StatusCode StatusNtpServersGettingError = 506;
inline constexpr StatusCode StatusNtpServersSettingError = 507;
inline constexpr StatusCode StatusLocationGettingError = 601;
inline constexpr StatusCode StatusExecutingCommandError = 701;
inline constexpr StatusCode StatusFileReadingError = 801;

// The failure record. Err is the underlying failure and is never written out.
struct Error {
  StatusCode Code = StatusOK;
  std::optional<Failure> Err;
  std::string Message;

  bool operator==(const Error&) const = default;
};

// Absent on success.
using MaybeError = std::optional<Error>;

// Builders for the common shapes.
inline Error MakeError(StatusCode code) { return Error{code, std::nullopt, {}}; }
inline Error MakeError(StatusCode code, Failure err) { return Error{code, std::move(err), {}}; }
inline Error MakeError(StatusCode code, Failure err, std::string message) {
  return Error{code, std::move(err), std::move(message)};
}

// Code to message; built once (InitErrorDescriptions builds it at start, before any task runs) and
// read without a lock afterwards.
const std::map<StatusCode, std::string>& errorDescription();
void InitErrorDescriptions();

bool IsOK(const Error& e);
std::string DescribeError(const Error& e);
// The API's error answer: indented by tabs, error_code then error_message when not empty.
std::string ToJSON(Error e);

}  // namespace trellick::base
