// The API form of settings and its conversion from and to the agent's internal JSON records.
//
// Inside the agent a group of settings is one JSON object with a member per setting. On the HTTP
// API the same settings travel as an array of name/value pairs: numbers and truth values as texts,
// a list spread over one pair per element named "<name>_<index>". The settings catalog decides how
// each member is converted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace trellick::settings {

// One pair of the API form.
struct item {
  std::string Name;
  base::json::Value Value;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("value", s.Value);
  }
};

// One internal JSON object to the API form: tab-indented, "null" when no pair results. Failures:
// 406 (source not an object, member not in the catalog, wrong value type, bad list) or the
// catalog's own 801/404.
base::Result<std::string, base::Error> ToAPIJSON(std::string_view source);
// A JSON array of internal objects to one API form holding the pairs of all of them, in order.
base::Result<std::string, base::Error> ToAPIJSONArray(std::string_view source);
// The API form back to one compact internal JSON object, members in byte order of their names.
// Failures are plain: the reason's text (the HTTP handlers answer it as a bad request).
base::Result<std::string> FromAPIJSON(std::string_view source);

namespace detail {
// The pairs of one decoded internal object (members visited in the object's order; a list's pairs
// follow each other in element order). Failures: 406 with the reason, or the catalog's error.
base::Result<std::vector<item>, base::Error> mapToJSONArray(const base::json::Value& source);
}  // namespace detail

}  // namespace trellick::settings
