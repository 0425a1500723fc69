/*
 * Answers lookups on a request and collects a handler's answer in a ResponseWriter. Header and
 * query lookups scan in order and give the first match, with header names compared regardless of
 * ASCII letter case. The writer keeps its headers as an ordered list, so the case of a name is
 * kept from the first time it is set. Any Write fixes the status.
 */
#include "api/http.h"

#include <utility>

#include "api/request_target.h"
#include "base/json.h"

namespace trellick::api {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return base::json::detail::EqualFoldAscii(a, b);
}

}  // namespace

QueryValues Request::Query() const { return ParseQuery(RawQuery); }

std::string Request::QueryValue(std::string_view name) const {
  // A parameter that is missing and one that is present with an empty value both give the empty
  // string.
  return FirstQueryValue(RawQuery, name).value_or(std::string());
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

void ResponseWriter::SetHeader(std::string_view name, std::string value) {
  // Only the value is replaced, and the stored name keeps its first casing: setting "content-type"
  // after "Content-Type" leaves the name "Content-Type".
  for (auto& [key, current] : headers_) {
    if (equalFold(key, name)) {
      current = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::WriteHeader(int status) {
  // This flag is set by the first WriteHeader and by any Write, so a status set after the body has
  // begun is ignored and the status stays 200.
  if (statusWritten_) return;
  statusWritten_ = true;
  status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  statusWritten_ = true;
  body_.append(bytes);
}

std::string ResponseWriter::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

}  // namespace trellick::api
