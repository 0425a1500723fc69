/*
 * Tests the JSON layer. Write renders a Value tree in Compact or Indented style, and IsValidUtf8
 * checks raw bytes. Marshal and Unmarshal map a record to and from JSON through the record's
 * static Fields template, which pairs each member with its key and an optional OmitEmpty.
 * Unmarshal returns an empty optional on success and an error carrying text on failure, while
 * Parse returns a result with ok() and error(). Parameterized cases print only their name through
 * PrintTo.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "named_cases.h"

namespace trellick::base::json {
namespace {

// One writing case: the value, the style and the exact text Write must produce.
struct WriteCase {
  const char* name;
  Value value;
  Style style;
  const char* text;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class JsonWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriteTest, Writes) {
  EXPECT_EQ(Write(GetParam().value, GetParam().style), GetParam().text);
}

// Members are assigned in the listed order, and nested_indented expects them written in that order
// ("b" before "a"), not sorted.
Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v[k] = m;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWriteTest,
    ::testing::Values(
        WriteCase{"whole_double", Value(3.0), Style::Compact, "3"},
        WriteCase{"fraction", Value(0.1), Style::Compact, "0.1"},
        WriteCase{"negative_zero_fraction", Value(-2.5), Style::Compact, "-2.5"},
        WriteCase{"large_double", Value(1e21), Style::Compact, "1e+21"},
        WriteCase{"below_exponent_threshold", Value(123456789012345678901.0 / 1000), Style::Compact,
                  "123456789012345680"},
        WriteCase{"tiny_double", Value(1e-7), Style::Compact, "1e-7"},
        WriteCase{"small_fixed", Value(0.000001), Style::Compact, "0.000001"},
        WriteCase{"tiny_two_digit_exponent", Value(1.5e-12), Style::Compact, "1.5e-12"},
        WriteCase{"int64_extremes",
                  Value::array({Value(std::int64_t{-9223372036854775807 - 1}),
                                Value(std::uint64_t{18446744073709551615u})}),
                  Style::Compact, "[-9223372036854775808,18446744073709551615]"},
        WriteCase{"html_and_separators", Value("<b>&\u2028\u2029</b>"), Style::Compact,
                  "\"\\u003cb\\u003e\\u0026\\u2028\\u2029\\u003c/b\\u003e\""},
        WriteCase{"control_characters", Value(std::string("a\x01\b\f\n\r\t\"\\\x7f", 11)),
                  Style::Compact, "\"a\\u0001\\b\\f\\n\\r\\t\\\"\\\\\x7f\\u0000\""},
        // Each byte that starts no valid sequence becomes one U+FFFD; valid multi-byte text stays.
        WriteCase{"invalid_utf8", Value(std::string("\xff\xc3\x28 \xe2\x82 \xed\xa0\x80 \xc3\xa9")),
                  Style::Compact,
                  "\"\xef\xbf\xbd\xef\xbf\xbd( \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"
                  "\xef\xbf\xbd \xc3\xa9\""},
        WriteCase{"overlong_encoding", Value(std::string("\xc0\xaf")), Style::Compact,
                  "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        WriteCase{"emoji_kept", Value("\xf0\x9f\x98\x80"), Style::Compact, "\"\xf0\x9f\x98\x80\""},
        WriteCase{"nested_indented",
                  object({{"b", 1},
                          {"a", Value::array({true, nullptr})},
                          {"e", Value::object()},
                          {"f", Value::array()}}),
                  Style::Indented,
                  "{\n\t\"b\": 1,\n\t\"a\": [\n\t\ttrue,\n\t\tnull\n\t],\n\t\"e\": {},\n\t\"f\": "
                  "[]\n}"},
        WriteCase{"nested_compact", object({{"b", 1}, {"a", object({{"x", "y"}})}}), Style::Compact,
                  "{\"b\":1,\"a\":{\"x\":\"y\"}}"},
        WriteCase{"not_a_number", Value(std::nan("")), Style::Compact, "null"}),
    testing::CaseName());

// A nested record, so a member that is itself a record is read and written as an object.
struct Inner {
  std::string Name;
  // Takes the record and a visitor as template parameters, so one list of visitor calls gives each
  // member's key to whichever visitor Marshal or Unmarshal passes.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

// Covers each member kind the mapping is tested on: string, int64, bool, double, optionals,
// vector, string-keyed map, nested record, and an int32 for range checks.
struct Record {
  std::string NetworkName;
  std::int64_t Port = 0;
  bool Enabled = false;
  double Ratio = 0;
  std::optional<bool> Flag;
  std::optional<std::int64_t> Size;
  std::vector<std::string> Servers;
  std::map<std::string, std::int64_t> Table;
  Inner Child;
  std::string Note;
  std::int32_t Small = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("networkName", s.NetworkName);
    v("port", s.Port);
    v("enabled", s.Enabled);
    v("ratio", s.Ratio);
    v("flag", s.Flag);
    v("size", s.Size);
    v("servers", s.Servers);
    v("table", s.Table);
    v("child", s.Child);
    // With OmitEmpty, note and small leave no key when empty or zero; the writing test's expected
    // text has neither.
    v("note", s.Note, OmitEmpty);
    v("small", s.Small, OmitEmpty);
  }
};

// The list of valid texts includes the empty text and an embedded zero byte, both of which must
// pass.
TEST(JsonUtf8, ValidOnlyWhenEveryByteBelongsToAWholeCharacter) {
  using Texts = std::initializer_list<std::string_view>;
  for (std::string_view ok : Texts{"", "eth0", "Europe/Z\xC3\xBCrich", "\xE2\x80\xA8",
                                   "\xF0\x9F\x98\x80", std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(IsValidUtf8(ok)) << ok;
  }
  // A stray continuation byte, a cut sequence, an over-long form, a surrogate, beyond U+10FFFF.
  for (std::string_view bad : Texts{"\x80", "\xFF" "1", "\xC3", "a\xE2\x80", "\xC0\xAF",
                                    "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
}

// Keys come out in the order Fields lists them. A nullopt flag writes null, and ratio 2.0 writes
// "2". Map keys are sorted by bytes, so "Alpha" comes before "alpha", which comes before "zeta".
TEST(JsonRecord, WritesInDeclarationOrderWithNullOptionalsAndSortedTables) {
  Record r;
  r.NetworkName = "eth0";
  r.Port = 3956;
  r.Ratio = 2.0;
  r.Size = 4096;
  r.Servers = {"a", "b"};
  r.Table = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}};
  r.Child.Name = "x";
  EXPECT_EQ(
      Marshal(r),
      "{\"networkName\":\"eth0\",\"port\":3956,\"enabled\":false,\"ratio\":2,\"flag\":null,"
      "\"size\":4096,\"servers\":[\"a\",\"b\"],\"table\":{\"Alpha\":2,\"alpha\":3,\"zeta\":1},"
      "\"child\":{\"name\":\"x\"}}");
}

// Reads the Indented text back, so reading must accept its whitespace, then compares both records
// in Compact form.
TEST(JsonRecord, ReadsRoundTrip) {
  Record r;
  r.NetworkName = "eth0";
  r.Flag = false;
  r.Size = 0;
  r.Servers = {"a"};
  r.Note = "n";
  Record back;
  // ASSERT_FALSE because Unmarshal's error optional is empty on success.
  ASSERT_FALSE(Unmarshal(Marshal(r, Style::Indented), back));
  EXPECT_EQ(Marshal(back), Marshal(r));
  // Present-but-false and present-but-zero optionals stay present.
  ASSERT_TRUE(back.Flag.has_value());
  EXPECT_FALSE(*back.Flag);
  ASSERT_TRUE(back.Size.has_value());
}

// Two keys that differ only in case, to pin down which field a member goes to.
struct Two {
  std::string Lower;
  std::string Upper;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Lower);
    v("Name", s.Upper);
  }
};

// "NAME" matches no key exactly, so the first field whose key folds equal ("name", Lower) takes
// it. "Name" goes to Upper by exact match. Unknown members, nested ones included, are skipped
// without error.
TEST(JsonRecord, MatchesMembersWithoutRegardToCaseExactFirstAndIgnoresUnknown) {
  Two t;
  ASSERT_FALSE(Unmarshal(R"({"NAME":"folded","Name":"exact","other":[1,2,{"x":null}]})", t));
  EXPECT_EQ(t.Lower, "folded");  // no exact member: the first field that folds equal takes it
  EXPECT_EQ(t.Upper, "exact");

  Record r;
  ASSERT_FALSE(Unmarshal(R"({"NETWORKNAME":"wlan0","Port":1,"unknown":true})", r));
  EXPECT_EQ(r.NetworkName, "wlan0");
  EXPECT_EQ(r.Port, 1);
}

// A JSON null leaves a plain field as it was but resets an optional. A top-level null leaves the
// whole record untouched and is not an error.
TEST(JsonRecord, NullLeavesPlainFieldsAndClearsOptionals) {
  Record r;
  r.NetworkName = "keep";
  r.Flag = true;
  ASSERT_FALSE(Unmarshal(R"({"networkName":null,"flag":null})", r));
  EXPECT_EQ(r.NetworkName, "keep");
  EXPECT_FALSE(r.Flag.has_value());
  ASSERT_FALSE(Unmarshal("null", r));
  EXPECT_EQ(r.NetworkName, "keep");
}

// A text Unmarshal must reject, with the exact error text expected.
struct BadCase {
  const char* name;
  const char* text;
  const char* message;  // empty: only that it fails
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class JsonReadFailureTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(JsonReadFailureTest, FailsTheWholeRead) {
  Record r;
  auto err = Unmarshal(GetParam().text, r);
  ASSERT_TRUE(err.has_value());
  if (*GetParam().message != '\0') {
    EXPECT_EQ(err->text, GetParam().message);
  }
}

// Messages name the JSON kind (or the number itself), the field key and the target kind, with
// "int" for both int64 and int32. 2147483648 is one past the int32 maximum, so it fails for small;
// 9223372036854775808 is one past the int64 maximum. A wrong kind at the top level reads "into
// value of type object". Malformed input, empty input and trailing text also fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadFailureTest,
    ::testing::Values(
        BadCase{"string_for_int", R"({"port":"80"})",
                "json: cannot unmarshal string into field port of type int"},
        BadCase{"fraction_for_int", R"({"port":1.5})",
                "json: cannot unmarshal number 1.5 into field port of type int"},
        BadCase{"beyond_int32", R"({"small":2147483648})",
                "json: cannot unmarshal number 2147483648 into field small of type int"},
        BadCase{"beyond_int64", R"({"port":9223372036854775808})", ""},
        BadCase{"number_for_bool", R"({"enabled":1})",
                "json: cannot unmarshal number 1 into field enabled of type bool"},
        BadCase{"object_for_list", R"({"servers":{}})",
                "json: cannot unmarshal object into field servers of type array"},
        BadCase{"wrong_item_type", R"({"servers":["a",2]})", ""},
        BadCase{"nested_wrong_type", R"({"child":{"name":false}})", ""},
        BadCase{"array_for_record", "[]", "json: cannot unmarshal array into value of type object"},
        BadCase{"not_json", "{nope", ""}, BadCase{"empty", "", ""},
        BadCase{"trailing_garbage", "{} x", ""}),
    testing::CaseName());

TEST(JsonParse, ReportsTheDecodersTextWithoutTheLibraryTag) {
  auto r = Parse("{\"a\":");
  ASSERT_FALSE(r.ok());
  // rfind starting at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(r.error().text.rfind("parse error", 0), 0u) << r.error().text;
}

}  // namespace
}  // namespace trellick::base::json
