/*
 * Maps status codes to fixed English texts and turns an Error into the JSON body of an answer.
 * DescribeError prefers the failure's own text, then the table's text for the code, then "Code:
 * N". ToJSON fills the message from DescribeError only when the error has no message of its own
 * and is not OK. The table is a function-local static built once on first use, and
 * InitErrorDescriptions forces that build ahead of time.
 */
#include "base/error.h"

#include "base/json.h"

namespace trellick::base {

namespace {
// Built once, on first use, and only read afterwards.
const std::map<StatusCode, std::string>& table() {
  // A code missing from this table falls through to "Code: N" in DescribeError.
  static const std::map<StatusCode, std::string> t = {
      {StatusServiceNotFound, "Container not found"},
      {StatusTooManyServicesFound, "Too many containers found"},
      {StatusCategoryNotFound, "Category not found"},
      {StatusUnknownInterface, "Unknown interface"},
      {StatusGatewayGettingError, "Gateway getting error"},
      {StatusGatewaySettingError, "Gateway setting error"},
      {StatusIPSettingError, "Ip setting error"},
      {StatusEmptyRequest, "Empty request"},
      {StatusEmptyResult, "Empty result"},
      {StatusBadJSON, "Bad JSON"},
      {StatusReadingJSONError, "Reading JSON error"},
      {StatusWritingJSONError, "Writing JSON error"},
      {StatusConfigError, "Config error"},
      {StatusTimeZoneNotFound, "Time zone not found"},
      {StatusTimeZoneGettingError, "Time zone getting error"},
      {StatusNtpGettingError, "NTP getting error"},
      {StatusNtpSettingError, "NTP setting error"},
      {StatusNtpServersGettingError, "NTP servers getting error"},
      {StatusNtpServersSettingError, "NTP servers setting error"},
      {StatusLocationGettingError, "Location getting error"},
      {StatusExecutingCommandError, "Executing command error"},
      {StatusFileReadingError, "File reading error"},
  };
  return t;
}
}  // namespace

const std::map<StatusCode, std::string>& errorDescription() { return table(); }

// Only builds the table; the reference it returns is discarded.
void InitErrorDescriptions() { (void)table(); }

bool IsOK(const Error& e) {
  // An error with no failure at all is OK, whatever Code holds.
  if (!e.Err) return true;
  // With a failure, being OK needs both StatusOK and an empty text; StatusOK with the text "x" is
  // not OK.
  return e.Code == StatusOK && e.Err->text.empty();
}

std::string DescribeError(const Error& e) {
  if (e.Err && !e.Err->text.empty()) return e.Err->text;
  const auto& t = errorDescription();
  if (auto it = t.find(e.Code); it != t.end()) return it->second;
  // For example, an unlisted code 999 gives "Code: 999".
  return "Code: " + std::to_string(e.Code);
}

std::string ToJSON(Error e) {
  // e is taken by value, so the caller's Message is left unchanged; an OK error with no message
  // gives a body holding error_code alone.
  if (e.Message.empty() && !IsOK(e)) e.Message = DescribeError(e);
  json::Value v = json::Value::object();
  v["error_code"] = e.Code;
  if (!e.Message.empty()) v["error_message"] = e.Message;
  return json::Write(v, json::Style::Indented);
}

}  // namespace trellick::base
