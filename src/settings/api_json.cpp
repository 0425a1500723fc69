/*
 * Converts settings between the agent's internal JSON object and the API's array of name/value
 * pairs, with the settings catalog deciding each member's treatment. ToAPIJSON and ToAPIJSONArray
 * parse the text (after a nesting-depth check), then hand each object to mapToJSONArray, which
 * looks up every member in the catalog and emits pairs. FromAPIJSON goes the other way: it matches
 * each pair's name to a catalog item, turns integer and truth texts back into values, and gathers
 * list elements under their base name. It writes one normalized compact object. The catalog is
 * fetched on every call; the to-API direction reports StatusConfigError, the from-API direction
 * plain failures.
 */
#include "settings/api_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "settings/catalog.h"

namespace trellick::settings {

namespace {

constexpr const char* kTypeInt = "int";
constexpr const char* kTypeBool = "bool";
constexpr const char* kTypeString = "string";

// Settings are flat records. A text nested deeper than this is refused before it is parsed, so that
// no request can drive the recursive steps below (and the writer) arbitrarily deep.
constexpr std::size_t kMaxNesting = 64;

// Counts open brackets and braces outside string literals, skipping the character after a
// backslash, so "[\"[[\"]" reaches depth 1 only. A closer at depth 0 is ignored, keeping the count
// from going below zero; malformed text is left for the parser to reject.
bool nestedTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The first opening bracket past the limit ends the scan at once; the rest of the text is
      // not read.
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

base::Result<base::json::Value> parse(std::string_view text) {
  if (nestedTooDeep(text)) {
    return base::Fail("JSON nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  return base::json::Parse(text);
}

// A value in the internal form: numbers as double-precision values, members of objects in byte
// order of their names.
base::json::Value normalized(const base::json::Value& v) {
  if (v.is_object()) {
    std::map<std::string_view, const base::json::Value*> sorted;  // byte order of the names
    // The view keys and pointers refer into `v`, which outlives the map; objects have unique
    // names, so emplace never drops a member.
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    base::json::Value out = base::json::Value::object();
    for (const auto& [name, member] : sorted) out[std::string(name)] = normalized(*member);
    return out;
  }
  if (v.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const auto& e : v) out.push_back(normalized(e));
    return out;
  }
  // Every number becomes a double, so 3 and 3.0 are written alike; integers beyond 2^53 are
  // rounded as doubles are.
  if (v.is_number()) return base::json::Value(v.get<double>());
  return v;
}

base::Error configError(std::string text) {
  return base::MakeError(base::StatusConfigError, base::Fail(std::move(text)));
}

const ConfigCatalogItem* findItem(const std::vector<ConfigCatalogItem>& catalog,
                                  std::string_view name) {
  for (const auto& c : catalog) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// The pairs in the API form: tab-indented, the text null when there are none.
std::string writeAPIForm(const std::vector<item>& pairs) {
  // No pairs gives the text null rather than an empty array.
  if (pairs.empty()) return "null";
  return base::json::Marshal(pairs, base::json::Style::Indented);
}

std::string quotedText(std::string_view s) {
  std::string out;
  base::json::WriteString(out, s);
  return out;
}

// A decimal integer between -2147483648 and 2147483647: an optional sign, then digits only.
base::Result<std::int64_t> parseInt32(const std::string& text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const auto invalid = [&] {
    return base::Fail("parsing integer " + quotedText(text) + ": invalid syntax");
  };
  if (digits.empty()) return invalid();
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return base::Fail("parsing integer " + quotedText(text) + ": value out of range");
  }
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// Only these twelve spellings are accepted; "yes" or "on" fails.
base::Result<bool> parseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return base::Fail("parsing truth value " + quotedText(text) + ": invalid syntax");
}

// An optional sign and at least one digit.
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Any run of zeros with an optional sign counts, so "00" and "-0" both mark the first position.
bool isZero(std::string_view decimal) {
  for (const char c : decimal) {
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

// A pair matched to its catalog item: the base name (the list's name for an element of a list)
// and whether the element's position is 0.
struct Match {
  const ConfigCatalogItem* catalogItem = nullptr;
  std::string baseName;
  bool firstPosition = true;
};

// Walks the catalog in file order. A list item looks at names of two parts around one "_"; the
// second part must then be a number, whatever the first part is.
base::Result<Match> matchPair(const std::vector<ConfigCatalogItem>& catalog,
                              const std::string& name) {
  // The first catalog item that matches wins. Worked case: with a list item "dns", the name
  // "dns_1" gives base name "dns" and firstPosition false; "dns" alone has no "_" and skips that
  // item.
  for (const auto& c : catalog) {
    Match m{&c, name, true};
    if (c.Array) {
      const auto sep = name.find('_');
      if (sep == std::string::npos || name.find('_', sep + 1) != std::string::npos) continue;
      const std::string_view position = std::string_view(name).substr(sep + 1);
      if (!isDecimal(position)) return base::Fail("Wrong format of name for array: " + c.Name);
      m.baseName = name.substr(0, sep);
      // The number only decides whether the list restarts; FromAPIJSON appends elements in pair
      // order, so "dns_0" then "dns_5" gives a two-element list.
      m.firstPosition = isZero(position);
    }
    if (m.baseName == c.Name) return m;
  }
  return base::Fail("Item not found in catalog: " + name);
}

base::Error describeMismatch(const base::json::Value& v, std::string_view type) {
  // The generic text is used when TypeMismatch produces no message.
  auto err = base::json::detail::TypeMismatch(v, "", type);
  return base::MakeError(base::StatusConfigError,
                         err.value_or(base::Fail("json: cannot unmarshal")));
}

}  // namespace

namespace detail {

// Members are visited in the source object's order and each must name a catalog item, else the
// whole conversion fails with 406.
base::Result<std::vector<item>, base::Error> mapToJSONArray(const base::json::Value& source) {
  auto catalog = GetConfigCatalog();
  if (!catalog) return catalog.error();
  std::vector<item> pairs;
  for (auto it = source.begin(); it != source.end(); ++it) {
    const std::string& name = it.key();
    const base::json::Value& value = it.value();
    const ConfigCatalogItem* c = findItem(**catalog, name);
    if (c == nullptr) return configError("Item not found in catalog: " + name);
    if (c->Type == kTypeInt) {
      if (!value.is_number()) return configError("Wrong value type for item: " + name);
      // Fractions are cut toward zero: 2.9 gives "2", -2.9 gives "-2".
      const double whole = std::trunc(value.get<double>());
      // Beyond the 64-bit range there is no whole number to write: refuse rather than wrap.
      if (!(whole >= -0x1p63 && whole < 0x1p63)) {
        return configError("Value out of range for item: " + name);
      }
      pairs.push_back(item{name, std::to_string(static_cast<std::int64_t>(whole))});
    } else if (c->Type == kTypeBool) {
      if (!value.is_boolean()) return configError("Wrong value type for item: " + name);
      pairs.push_back(item{name, value.get<bool>() ? "true" : "false"});
    } else if (!c->Array) {
      // Any other non-list type passes through whatever JSON value it holds, only normalized.
      pairs.push_back(item{name, normalized(value)});
    } else if (c->Type == kTypeString) {
      // A null list contributes no pairs; an empty array likewise yields none.
      if (value.is_null()) continue;
      const auto badList = [&] {
        return configError("Wrong format of array for item: " +
                           base::json::Write(normalized(value), base::json::Style::Compact));
      };
      if (!value.is_array()) return badList();
      std::size_t index = 0;
      for (const auto& element : value) {
        if (!element.is_string()) return badList();
        // Elements are named from index 0, so element k becomes "<name>_k", the form matchPair
        // reads back.
        pairs.push_back(item{name + "_" + std::to_string(index++), element});
      }
    } else {
      return configError("Unsupported array type for item: " + name);
    }
  }
  return pairs;
}

}  // namespace detail

base::Result<std::string, base::Error> ToAPIJSON(std::string_view source) {
  auto parsed = parse(source);
  if (!parsed) return base::MakeError(base::StatusConfigError, parsed.error());
  base::json::Value object = std::move(*parsed);
  // A null text becomes an empty object, so the answer is the text null.
  if (object.is_null()) object = base::json::Value::object();  // null holds no members
  if (!object.is_object()) return describeMismatch(object, "object");
  auto pairs = detail::mapToJSONArray(object);
  if (!pairs) return pairs.error();
  return writeAPIForm(*pairs);
}

base::Result<std::string, base::Error> ToAPIJSONArray(std::string_view source) {
  auto parsed = parse(source);
  if (!parsed) return base::MakeError(base::StatusConfigError, parsed.error());
  const base::json::Value& objects = *parsed;
  // A null outer value is let through like an empty array; each element is converted separately,
  // and the first failing one ends the whole call.
  if (!objects.is_null() && !objects.is_array()) return describeMismatch(objects, "array");
  std::vector<item> all;
  for (const auto& object : objects) {
    if (object.is_null()) continue;  // null holds no members
    if (!object.is_object()) return describeMismatch(object, "object");
    auto pairs = detail::mapToJSONArray(object);
    if (!pairs) return pairs.error();
    for (auto& p : *pairs) all.push_back(std::move(p));
  }
  return writeAPIForm(all);
}

base::Result<std::string> FromAPIJSON(std::string_view source) {
  auto catalog = GetConfigCatalog();
  if (!catalog) {
    const base::Error& e = catalog.error();
    // A catalog failure loses its status code here: its inner error is returned if it has one,
    // otherwise its description.
    return e.Err ? *e.Err : base::Fail(base::DescribeError(e));
  }
  auto parsed = parse(source);
  if (!parsed) return parsed.error();
  std::vector<item> pairs;
  // Decodes the array into items through item::Fields; a text that is not an array of {name,
  // value} objects fails here.
  if (auto err = base::json::FromValue(*parsed, pairs)) return *err;

  base::json::Value result = base::json::Value::object();
  for (const auto& pair : pairs) {
    auto match = matchPair(**catalog, pair.Name);
    if (!match) return match.error();
    const ConfigCatalogItem& c = *match->catalogItem;
    if (c.Type == kTypeInt || c.Type == kTypeBool) {
      if (!pair.Value.is_string()) return base::Fail("Wrong value type for item: " + pair.Name);
      const auto& text = pair.Value.get_ref<const std::string&>();
      if (c.Type == kTypeInt) {
        auto number = parseInt32(text);
        if (!number) return number.error();
        // The catalog's range, where it sets one (0 leaves a bound open).
        const IntegerRange& range = c.IntVerification;
        // Worked case: Min 1, Max 0 refuses 0 and accepts 1000000000; a bound of exactly 0 cannot
        // be enforced this way.
        if ((range.Min != 0 && *number < range.Min) || (range.Max != 0 && *number > range.Max)) {
          return base::Fail("Value out of range for item: " + pair.Name);
        }
        result[pair.Name] = *number;
      } else {
        auto truth = parseBool(text);
        if (!truth) return truth.error();
        result[pair.Name] = *truth;
      }
    } else if (c.Array) {
      if (c.Type != kTypeString) return base::Fail("Unsupported array type for item: " + pair.Name);
      // Indexing creates a null member when absent. Only a first-position pair turns it into an
      // array, so "dns_1" before any "dns_0" fails. A second "dns_0" starts the list afresh,
      // discarding the elements gathered before it.
      base::json::Value& list = result[match->baseName];
      if (match->firstPosition) list = base::json::Value::array();
      if (!list.is_array() || !pair.Value.is_string()) {
        return base::Fail("Wrong format of name for array: " + pair.Name);
      }
      list.push_back(pair.Value);
    } else {
      // Items that are neither integer, truth value nor list are stored as sent, unchecked.
      result[pair.Name] = pair.Value;
    }
  }
  // Normalizing sorts members by name and turns numbers into doubles before the compact write.
  return base::json::Write(normalized(result), base::json::Style::Compact);
}

}  // namespace trellick::settings
