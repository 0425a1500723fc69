// The one JSON writer and reader of the agent.
//
// Writing follows the rules the agent's peers rely on: members of records in declaration order,
// members of free tables in byte order of their names, one tab per level when indented, the
// characters < > & and the separators U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD and
// numbers in their shortest form (3.0 is written 3).
//
// Reading matches members to record fields without regard to letter case (an exact match wins),
// ignores members that match no field, and fails the whole read when a member has the wrong type.
//
// A record takes part by declaring its fields once, in order:
//
//   struct Point {
//     std::int64_t X = 0;
//     std::optional<std::string> Label;
//     template <class Self, class Visitor>
//     static void Fields(Self& self, Visitor& v) {
//       v("x", self.X);
//       v("label", self.Label, json::OmitEmpty);
//     }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace trellick::base::json {

using Value = nlohmann::ordered_json;

enum class Style { Compact, Indented };

// Field options.
enum FieldOption : unsigned { None = 0, OmitEmpty = 1 };

// Writes a value by the rules above. Never fails: NaN and infinities are written as null.
std::string Write(const Value& v, Style style);

// Parses one JSON text (only white space may follow it).
Result<Value> Parse(std::string_view text);

// Writes a string as a JSON string literal (with the quotes) by the rules above.
void WriteString(std::string& out, std::string_view s);

// Whether the text is valid UTF-8 throughout (what JSON and YAML texts must be).
bool IsValidUtf8(std::string_view s);
// The text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Text of a JSON value's kind, as used in type-mismatch messages ("string", "number", ...).
std::string_view KindName(const Value& v);

namespace detail {

bool EqualFoldAscii(std::string_view a, std::string_view b);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

struct ProbeVisitor {
  template <class F>
  void operator()(std::string_view, F&, unsigned = None) {}
};

template <class T>
concept Record = requires(T& t, ProbeVisitor& v) {
  T::Fields(t, v);
};

template <class T>
Value ToValue(const T& x);

template <class T>
bool IsEmpty(const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    return !x;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return x == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return x.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !x.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return x.is_null();
  } else {
    return false;  // records are never empty
  }
}

struct WriteVisitor {
  Value& out;
  template <class F>
  void operator()(std::string_view key, const F& field, unsigned opts = None) {
    if ((opts & OmitEmpty) != 0 && IsEmpty(field)) return;
    out[std::string(key)] = ToValue(field);
  }
};

template <class T>
Value ToValue(const T& x) {
  if constexpr (IsOptional<T>::value) {
    return x ? ToValue(*x) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& e : x) a.push_back(ToValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    Value o = Value::object();  // std::map iterates in byte order of the names
    for (const auto& [k, e] : x) o[k] = ToValue(e);
    return o;
  } else if constexpr (Record<T>) {
    Value o = Value::object();
    WriteVisitor w{o};
    T::Fields(x, w);
    return o;
  } else {
    return Value(x);
  }
}

MaybeFailure TypeMismatch(const Value& v, std::string_view field, std::string_view type);

template <class T>
MaybeFailure FromValue(const Value& v, T& out, std::string_view field);

struct ReadVisitor {
  const Value& in;
  MaybeFailure err;
  // Each input member is handed to the field it matches: the field with exactly its name, else the
  // first whose name matches without regard to case. A later duplicate member overwrites.
  struct Slot {
    std::string_view key;
    std::function<MaybeFailure(const Value&)> assign;
  };
  std::vector<Slot> slots;

  template <class F>
  void operator()(std::string_view key, F& field, unsigned = None) {
    slots.push_back(Slot{key, [&field, key](const Value& v) { return FromValue(v, field, key); }});
  }

  MaybeFailure Apply() {
    for (auto it = in.begin(); it != in.end(); ++it) {
      const std::string& name = it.key();
      const Slot* match = nullptr;
      for (const auto& s : slots) {
        if (s.key == name) {
          match = &s;
          break;
        }
      }
      if (match == nullptr) {
        for (const auto& s : slots) {
          if (EqualFoldAscii(s.key, name)) {
            match = &s;
            break;
          }
        }
      }
      if (match == nullptr) continue;
      // A member of the wrong type fails the read, but the other members are still decoded, so
      // that a reader that tolerates bad content keeps what could be read.
      if (auto e = match->assign(it.value()); e && !err) err = std::move(e);
    }
    return err;
  }
};

template <class T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

template <class T>
MaybeFailure FromValue(const Value& v, T& out, std::string_view field) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (auto e = FromValue(v, inner, field)) return e;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return std::nullopt;
  } else {
    // null leaves a plain field as it was
    if (v.is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeMismatch(v, field, TypeName<T>());
      out = v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return TypeMismatch(v, field, TypeName<T>());
        out = static_cast<T>(u);
      } else if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
          if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            return TypeMismatch(v, field, TypeName<T>());
        } else {
          if (i < 0) return TypeMismatch(v, field, TypeName<T>());
        }
        out = static_cast<T>(i);
      } else {
        return TypeMismatch(v, field, TypeName<T>());
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeMismatch(v, field, TypeName<T>());
      out = v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeMismatch(v, field, TypeName<T>());
      out = v.get<std::string>();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeMismatch(v, field, TypeName<T>());
      T items;
      items.reserve(v.size());
      for (const auto& e : v) {
        typename T::value_type item{};
        if (auto err = FromValue(e, item, field)) return err;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeMismatch(v, field, TypeName<T>());
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type item{};
        if (auto err = FromValue(it.value(), item, field)) return err;
        out[it.key()] = std::move(item);
      }
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return TypeMismatch(v, field, TypeName<T>());
      ReadVisitor r{v, std::nullopt, {}};
      T::Fields(out, r);
      return r.Apply();
    } else {
      static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
    return std::nullopt;
  }
}

}  // namespace detail

// The JSON value of a record or plain value.
template <class T>
Value ToValue(const T& x) {
  return detail::ToValue(x);
}

// Writes a record or plain value as JSON text.
template <class T>
std::string Marshal(const T& x, Style style = Style::Compact) {
  return Write(detail::ToValue(x), style);
}

// Reads a parsed value into a record or plain value. On failure the target may be partly filled.
template <class T>
MaybeFailure FromValue(const Value& v, T& out) {
  return detail::FromValue(v, out, "");
}

// Parses a text and reads it into a record or plain value.
template <class T>
MaybeFailure Unmarshal(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  return detail::FromValue(*parsed, out, "");
}

}  // namespace trellick::base::json
