/*
 * Tests the two-way conversion between the internal settings record, a JSON object keyed by
 * catalog item names, and the API form, an array of name/value pairs whose scalar values travel as
 * texts. ToAPIJSON and ToAPIJSONArray spread objects into pairs, splitting each list into
 * name_index pairs, and FromAPIJSON parses the texts back by catalog type and gathers indexed
 * pairs into lists again. Each fixture resets the cached catalog before and after a test and
 * writes or copies configcatalog.json into a scoped working directory, so every test reads its own
 * catalog file. The shipped catalog is also checked against the members the time settings record
 * exchanges, and a full record is sent through both conversions and compared.
 */
#include "settings/api_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "captured_lines.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "named_cases.h"
#include "scoped_work_dir.h"
#include "settings/catalog.h"
#include "time/time_config.h"
#include "time/timezone.h"

namespace trellick::settings {
namespace {

using ::testing::HasSubstr;

// Types chosen to reach every branch: lists of each kind, an int list, a pass-through type.
constexpr const char* kTestCatalog = R"([
  {"name": "timezone", "type": "string"},
  {"name": "ntpEnable", "type": "bool"},
  {"name": "ntpServer", "type": "string", "array": true},
  {"name": "ntpPollIntervalMin", "type": "int"},
  {"name": "error", "type": "object"},
  {"name": "defaultGateway", "type": "ipv4"},
  {"name": "ports", "type": "int", "array": true},
  {"name": "hosts", "type": "ipv4", "array": true},
  {"name": "Upper", "type": "string"}
])";

// Fixture for the conversions against kTestCatalog; the catalog is read from the working directory
// that dir provides.
class ApiJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the file is written so a catalog cached by an earlier test is not
    // used instead of this one.
    detail::ResetConfigCatalog();
    dir.Write("configcatalog.json", kTestCatalog);
  }
  // Resetting again keeps this test's catalog from reaching any later test or fixture.
  void TearDown() override { detail::ResetConfigCatalog(); }

  // Holds configcatalog.json for the test's lifetime; the conversions open it by its relative
  // name.
  testing::ScopedWorkDir dir;
  // Collects log lines so ConversionsPassTheCatalogsFailureOn can look for the catalog reading
  // error.
  testing::LogCapture log;
  testing::FakeRunner host;  // the test catalog has no zone item: no command is expected
};

// One pair of the API form as the agent writes it (tab-indented, at depth 1 of the array).
std::string pair(const std::string& name, const std::string& value) {
  // The value is inserted as raw JSON, so callers add their own quotes; pair("a", "\"b\"") yields
  // a tab-indented object with name a and value "b", matching the output layout of ToAPIJSON.
  return "\t{\n\t\t\"name\": \"" + name + "\",\n\t\t\"value\": " + value + "\n\t}";
}
// Wraps pairs in the array layout of the API output: two pairs give "[\n" + p1 + ",\n" + p2 +
// "\n]". No case calls it with nothing, since an empty conversion is expected as "null".
std::string form(std::initializer_list<std::string> pairs) {
  std::string out = "[";
  bool first = true;
  for (const auto& p : pairs) {
    out += first ? "\n" : ",\n";
    out += p;
    first = false;
  }
  return out + "\n]";
}

// One ToAPIJSON case; a code of zero means success is expected and api is compared, any other code
// means failure and message is compared.
struct ToCase {
  const char* name;
  std::string source;
  std::string api;            // expected output, when the conversion succeeds
  base::StatusCode code = 0;  // expected code, when it fails
  const char* message = "";   // expected underlying text
  bool decoderText = false;   // the message is part of a decoder's text
  // Prints only the case name so failure reports name the case instead of dumping every field.
  friend void PrintTo(const ToCase& c, std::ostream* os) { *os << c.name; }
};

class ToAPIJSONTest : public ApiJsonTest, public ::testing::WithParamInterface<ToCase> {};

TEST_P(ToAPIJSONTest, Converts) {
  const ToCase& c = GetParam();
  auto out = ToAPIJSON(c.source);
  if (c.code == 0) {
    // The streamed message is evaluated only when the assertion fails, so out.error() is read only
    // when there is an error.
    ASSERT_TRUE(out.ok()) << base::DescribeError(out.error());
    EXPECT_EQ(*out, c.api);
  } else {
    // Likewise *out is read only when the assertion fails, that is, when a value was produced
    // unexpectedly.
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().Code, c.code);
    // Decoder failures are matched by substring because only part of the decoder's text is fixed
    // here; every other message must match in full.
    if (c.decoderText) {
      EXPECT_THAT(base::DescribeError(out.error()), HasSubstr(c.message));
    } else {
      EXPECT_EQ(base::DescribeError(out.error()), c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToAPIJSONTest,
    ::testing::Values(
        ToCase{"list_spread_in_order", R"({"ntpServer": ["a", "b"]})",
               form({pair("ntpServer_0", "\"a\""), pair("ntpServer_1", "\"b\"")})},
        ToCase{"null_list_vanishes", R"({"ntpServer": null, "ntpEnable": false})",
               form({pair("ntpEnable", "\"false\"")})},
        ToCase{"empty_list_vanishes", R"({"ntpServer": []})", "null"},
        ToCase{"empty_object_is_null", "{}", "null"}, ToCase{"null_source_is_null", "null", "null"},
        ToCase{"int_and_bool_become_texts", R"({"ntpPollIntervalMin": 6, "ntpEnable": true})",
               form({pair("ntpPollIntervalMin", "\"6\""), pair("ntpEnable", "\"true\"")})},
        ToCase{"int_truncated_toward_zero", R"({"ntpPollIntervalMin": -2.5})",
               form({pair("ntpPollIntervalMin", "\"-2\"")})},
        ToCase{"int_smallest_64_bit", R"({"ntpPollIntervalMin": -9223372036854775808})",
               form({pair("ntpPollIntervalMin", "\"-9223372036854775808\"")})},
        ToCase{"int_list_item_is_an_int", R"({"ports": 8.9})", form({pair("ports", "\"8\"")})},
        // Other values pass unchanged, objects with their members in byte order and numbers in
        // the internal form's shortest text.
        ToCase{
            "object_passes_in_byte_order",
            R"({"error": {"error_message": "x", "error_code": 302.0, "Z": [1.50, null]}})",
            form({"\t{\n\t\t\"name\": \"error\",\n\t\t\"value\": {\n\t\t\t\"Z\": [\n\t\t\t\t1.5,"
                  "\n\t\t\t\tnull\n\t\t\t],\n\t\t\t\"error_code\": 302,\n\t\t\t\"error_message\": "
                  "\"x\"\n\t\t}\n\t}"})},
        ToCase{"text_escaped", R"({"timezone": "<a&b>", "defaultGateway": null})",
               form({pair("timezone", "\"\\u003ca\\u0026b\\u003e\""),
                     pair("defaultGateway", "null")})},
        ToCase{"unknown_member", R"({"ntpEnable": true, "nosuch": 1})", "", 406,
               "Item not found in catalog: nosuch"},
        ToCase{"name_matched_exactly", R"({"upper": "x"})", "", 406,
               "Item not found in catalog: upper"},
        ToCase{"int_from_text", R"({"ntpPollIntervalMin": "6"})", "", 406,
               "Wrong value type for item: ntpPollIntervalMin"},
        ToCase{"int_beyond_64_bit", R"({"ntpPollIntervalMin": 9223372036854775808})", "", 406,
               "Value out of range for item: ntpPollIntervalMin"},
        ToCase{"int_far_beyond_64_bit", R"({"ntpPollIntervalMin": -1e300})", "", 406,
               "Value out of range for item: ntpPollIntervalMin"},
        ToCase{"bool_from_text", R"({"ntpEnable": "true"})", "", 406,
               "Wrong value type for item: ntpEnable"},
        ToCase{"list_with_a_number", R"({"ntpServer": ["a", 1]})", "", 406,
               "Wrong format of array for item: [\"a\",1]"},
        ToCase{"list_as_text", R"({"ntpServer": "a"})", "", 406,
               "Wrong format of array for item: \"a\""},
        ToCase{"list_as_object", R"({"ntpServer": {"b": 2, "a": 1}})", "", 406,
               "Wrong format of array for item: {\"a\":1,\"b\":2}"},
        ToCase{"unsupported_list_type", R"({"hosts": ["192.0.2.1"]})", "", 406,
               "Unsupported array type for item: hosts"},
        ToCase{"array_source", R"([{"ntpEnable": true}])", "", 406,
               "json: cannot unmarshal array into value of type object"},
        ToCase{"not_json", "{not json", "", 406, "syntax error", true},
        ToCase{"empty_source", "", "", 406, "syntax error", true},
        ToCase{"nested_too_deep", R"({"error":)" + std::string(100, '['), "", 406,
               "JSON nested deeper than 64 levels"}),
    testing::CaseName());

// ToAPIJSONArray runs each object through the same spreading and joins all their pairs in source
// order; null and empty objects add nothing, and a repeated name such as ntpEnable is kept twice.
TEST_F(ApiJsonTest, ToAPIJSONArrayJoinsThePairsOfEveryObject) {
  auto out = ToAPIJSONArray(
      R"([{"ntpEnable": true}, null, {}, {"ntpEnable": false, "ntpServer": ["a"]}])");
  ASSERT_TRUE(out.ok()) << base::DescribeError(out.error());
  EXPECT_EQ(*out, form({pair("ntpEnable", "\"true\""), pair("ntpEnable", "\"false\""),
                        pair("ntpServer_0", "\"a\"")}));

  // An empty or null array gives "null", just as an empty object does for ToAPIJSON.
  EXPECT_EQ(ToAPIJSONArray("[]").value(), "null");
  EXPECT_EQ(ToAPIJSONArray("null").value(), "null");

  // Each failure, whether a wrong outer type, a non-object element, an unknown item or broken
  // JSON, is checked for the same StatusConfigError code.
  for (const auto& [source, message] : std::vector<std::pair<const char*, const char*>>{
           {R"({"ntpEnable": true})", "json: cannot unmarshal object into value of type array"},
           {R"([{"ntpEnable": true}, 5])",
            "json: cannot unmarshal number 5 into value of type object"},
           {R"([{"ntpEnable": true}, {"nosuch": 1}])", "Item not found in catalog: nosuch"},
           {"[", "syntax error"}}) {
    auto failed = ToAPIJSONArray(source);
    ASSERT_FALSE(failed.ok()) << source;
    EXPECT_EQ(failed.error().Code, base::StatusConfigError) << source;
    EXPECT_THAT(base::DescribeError(failed.error()), HasSubstr(message)) << source;
  }
}

// One FromAPIJSON case; an empty error means success is expected and internal is compared.
struct FromCase {
  const char* name;
  std::string source;
  std::string internal;      // expected output, when the conversion succeeds
  const char* error = "";    // expected text, when it fails
  bool decoderText = false;  // the error is part of a decoder's text
  friend void PrintTo(const FromCase& c, std::ostream* os) { *os << c.name; }
};

class FromAPIJSONTest : public ApiJsonTest, public ::testing::WithParamInterface<FromCase> {};

TEST_P(FromAPIJSONTest, Converts) {
  const FromCase& c = GetParam();
  auto out = FromAPIJSON(c.source);
  // Tests error for the empty text to choose between the success and failure checks.
  if (*c.error == '\0') {
    // FromAPIJSON reports failure through error().text, unlike ToAPIJSON's code and DescribeError.
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(*out, c.internal);
  } else {
    ASSERT_FALSE(out.ok()) << *out;
    if (c.decoderText) {
      EXPECT_THAT(out.error().text, HasSubstr(c.error));
    } else {
      EXPECT_EQ(out.error().text, c.error);
    }
  }
}

// Worked cases: _0 starts a list and any other index that parses appends, so _0, _5, _+2 give
// ["a","b","c"], while _00 also counts as zero and restarts it to ["c"]; a later pair overwrites
// an earlier one with the same name, so "False" then "1" leaves true; ints parse only within the
// 32-bit range; the outer array and pair object count toward the depth limit, so 62 inner openers
// pass and 63 fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromAPIJSONTest,
    ::testing::Values(
        FromCase{
            "list_rebuilt",
            R"([{"name": "ntpServer_0", "value": "a"}, {"name": "ntpServer_1", "value": "b"}])",
            R"({"ntpServer":["a","b"]})"},
        FromCase{"positions_only_zero_or_not",
                 R"([{"name": "ntpServer_0", "value": "a"}, {"name": "ntpServer_5", "value": "b"},
                     {"name": "ntpServer_+2", "value": "c"}])",
                 R"({"ntpServer":["a","b","c"]})"},
        FromCase{"position_zero_starts_again",
                 R"([{"name": "ntpServer_0", "value": "a"}, {"name": "ntpServer_1", "value": "b"},
                     {"name": "ntpServer_00", "value": "c"}])",
                 R"({"ntpServer":["c"]})"},
        FromCase{"members_in_byte_order",
                 R"([{"name": "timezone", "value": "UTC"}, {"name": "Upper", "value": 1},
                     {"name": "ntpEnable", "value": "T"}])",
                 R"({"Upper":1,"ntpEnable":true,"timezone":"UTC"})"},
        FromCase{
            "int_texts",
            R"([{"name": "ntpPollIntervalMin", "value": "+7"}, {"name": "ports_1", "value": "-2147483648"}])",
            R"({"ntpPollIntervalMin":7,"ports_1":-2147483648})"},
        FromCase{
            "bool_texts",
            R"([{"name": "ntpEnable", "value": "False"}, {"name": "ntpEnable", "value": "1"}])",
            R"({"ntpEnable":true})"},
        FromCase{"values_pass_unchanged_in_internal_form",
                 R"([{"name": "error", "value": {"b": 1.0, "a": [2.50, null, {"d": 0, "c": 1}]}},
                     {"name": "defaultGateway"}])",
                 R"({"defaultGateway":null,"error":{"a":[2.5,null,{"c":1,"d":0}],"b":1}})"},
        FromCase{"members_matched_without_letter_case",
                 R"([{"NAME": "timezone", "Value": "UTC", "other": 1}])", R"({"timezone":"UTC"})"},
        FromCase{"nothing", "[]", "{}"}, FromCase{"null", "null", "{}"},
        FromCase{"element_alone", R"([{"name": "ntpServer_1", "value": "b"}])", "",
                 "Wrong format of name for array: ntpServer_1"},
        FromCase{"element_not_text", R"([{"name": "ntpServer_0", "value": 5}])", "",
                 "Wrong format of name for array: ntpServer_0"},
        FromCase{"bad_index_names_the_list", R"([{"name": "ntpServer_x", "value": "a"}])", "",
                 "Wrong format of name for array: ntpServer"},
        // A name of two parts reaching a list item is judged by its index before its base name.
        FromCase{"two_part_name_with_bad_index", R"([{"name": "default_gateway", "value": "a"}])",
                 "", "Wrong format of name for array: ntpServer"},
        FromCase{"three_part_name", R"([{"name": "a_b_1", "value": "a"}])", "",
                 "Item not found in catalog: a_b_1"},
        FromCase{"unknown_name", R"([{"name": "ntpEnable", "value": "1"}, {"name": "nosuch"}])", "",
                 "Item not found in catalog: nosuch"},
        FromCase{"bare_list_name", R"([{"name": "ntpServer", "value": "a"}])", "",
                 "Item not found in catalog: ntpServer"},
        FromCase{"name_missing", R"([{"value": "a"}])", "", "Item not found in catalog: "},
        FromCase{"int_not_a_number", R"([{"name": "ntpPollIntervalMin", "value": "7x"}])", "",
                 "parsing integer \"7x\": invalid syntax"},
        FromCase{"int_empty", R"([{"name": "ntpPollIntervalMin", "value": ""}])", "",
                 "parsing integer \"\": invalid syntax"},
        FromCase{"int_blank", R"([{"name": "ntpPollIntervalMin", "value": " 7"}])", "",
                 "parsing integer \" 7\": invalid syntax"},
        FromCase{"int_above_range", R"([{"name": "ntpPollIntervalMin", "value": "2147483648"}])",
                 "", "parsing integer \"2147483648\": value out of range"},
        FromCase{"int_below_range", R"([{"name": "ntpPollIntervalMin", "value": "-2147483649"}])",
                 "", "parsing integer \"-2147483649\": value out of range"},
        FromCase{"int_far_beyond_64_bit",
                 R"([{"name": "ntpPollIntervalMin", "value": "99999999999999999999999"}])", "",
                 "parsing integer \"99999999999999999999999\": value out of range"},
        FromCase{"int_from_number", R"([{"name": "ntpPollIntervalMin", "value": 7}])", "",
                 "Wrong value type for item: ntpPollIntervalMin"},
        FromCase{"bool_yes", R"([{"name": "ntpEnable", "value": "yes"}])", "",
                 "parsing truth value \"yes\": invalid syntax"},
        FromCase{"bool_text_quoted_safely", R"([{"name": "ntpEnable", "value": "a\nb\""}])", "",
                 "parsing truth value \"a\\nb\\\"\": invalid syntax"},
        FromCase{"bool_from_boolean", R"([{"name": "ntpEnable", "value": true}])", "",
                 "Wrong value type for item: ntpEnable"},
        FromCase{"unsupported_list_type", R"([{"name": "hosts_0", "value": "192.0.2.1"}])", "",
                 "Unsupported array type for item: hosts_0"},
        FromCase{"object_source", R"({"name": "ntpEnable", "value": "1"})", "",
                 "json: cannot unmarshal object into value of type array"},
        FromCase{"name_of_wrong_type", R"([{"name": 5, "value": "1"}])", "",
                 "json: cannot unmarshal number 5 into field name of type string"},
        FromCase{"not_json", "[{", "", "syntax error", true},
        FromCase{"empty", "", "", "syntax error", true},
        FromCase{
            "deepest_allowed",
            R"([{"name": "error", "value": )" + std::string(62, '[') + std::string(62, ']') + "}]",
            "{\"error\":" + std::string(62, '[') + std::string(62, ']') + "}"},
        FromCase{
            "nested_too_deep",
            R"([{"name": "error", "value": )" + std::string(63, '[') + std::string(63, ']') + "}]",
            "", "JSON nested deeper than 64 levels"}),
    testing::CaseName());

// With the catalog removed, every conversion that needs it fails: ToAPIJSON with a file reading
// code, and FromAPIJSON with the open error even for an empty form, which is also logged.
// ToAPIJSONArray on an empty array succeeds because no object is converted.
TEST_F(ApiJsonTest, ConversionsPassTheCatalogsFailureOn) {
  std::filesystem::remove("configcatalog.json");
  auto to = ToAPIJSON(R"({"ntpEnable": true})");
  ASSERT_FALSE(to.ok());
  EXPECT_EQ(to.error().Code, base::StatusFileReadingError);
  auto toArray = ToAPIJSONArray("[]");
  ASSERT_TRUE(toArray.ok()) << "no object, no catalog needed";
  auto from = FromAPIJSON("[]");
  ASSERT_FALSE(from.ok());
  EXPECT_EQ(from.error().text, "open configcatalog.json: no such file or directory");
  EXPECT_TRUE(log.Contains(
      "Error reading config catalog file: open configcatalog.json: no such file or directory"));

  // Writing an object instead of an array then yields a JSON reading error, which shows the
  // earlier failed load was not kept and the file is read again.
  dir.Write("configcatalog.json", "{}");
  auto bad = ToAPIJSON("{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, base::StatusReadingJSONError);
}

// 20000 pairs with indexes 0 to 19999 must all land, in order, in one ntpServer list; the output
// is parsed again and its length is counted.
TEST_F(ApiJsonTest, HugeFormsConvertWithoutTrouble) {
  std::string source = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) source += ",";
    source += R"({"name": "ntpServer_)" + std::to_string(i) + R"(", "value": "s)" +
              std::to_string(i) + R"("})";
  }
  source += "]";
  auto out = FromAPIJSON(source);
  ASSERT_TRUE(out.ok());
  base::json::Value parsed = base::json::Parse(*out).value();
  EXPECT_EQ(parsed["ntpServer"].size(), 20000u);
}

// The shipped catalog, checked against the records the endpoints exchange.
class ShippedCatalogTest : public ::testing::Test {
 protected:
  // Copies the catalog from the source tree, so these tests follow whatever the shipped file
  // holds.
  void SetUp() override {
    detail::ResetConfigCatalog();
    const auto shipped = std::filesystem::path(TRELLICK_SOURCE_DIR) / "dist/configcatalog.json";
    std::filesystem::copy_file(shipped, dir.path() / "configcatalog.json");
    // Sets the previous time zone before any test runs; TearDown clears it to an empty string so
    // later tests do not see it.
    time::SetPrevTimeZone("Asia/Kolkata (GMT+05:30)");
  }
  void TearDown() override {
    detail::ResetConfigCatalog();
    time::SetPrevTimeZone("");
  }

  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  // Answers zone queries through host with two zones and their offsets; the timezone enum check
  // below relies on these.
  testing::FakeZones zones{host, {{"Asia/Kolkata", "+0530"}, {"UTC", "+0000"}}, "Asia/Kolkata"};
};

// Every member the conversions exchange must exist in the shipped catalog with the type the
// record's JSON uses; text members must be neither lists nor int or bool, since ToAPIJSON would
// convert those differently.
TEST_F(ShippedCatalogTest, FitsEveryExchangedMember) {
  auto catalog = GetConfigCatalog();
  ASSERT_TRUE(catalog.ok()) << base::DescribeError(catalog.error());
  // Linear search by exact name; it returns nullptr when the item is missing, so each lookup is
  // checked before use.
  auto find = [&](const std::string& name) -> const ConfigCatalogItem* {
    for (const auto& c : **catalog) {
      if (c.Name == name) return &c;
    }
    return nullptr;
  };
  for (const char* text : {"timezone", "defaultGateway", "datetime", "interface", "ip", "mask",
                           "dns1", "dns2", "error"}) {
    const auto* c = find(text);
    ASSERT_NE(c, nullptr) << text;
    EXPECT_FALSE(c->Array) << text;
    EXPECT_NE(c->Type, "int") << text;
    EXPECT_NE(c->Type, "bool") << text;
  }
  for (const char* flag : {"ntpEnable", "ntpSynced", "dhcp"}) {
    const auto* c = find(flag);
    ASSERT_NE(c, nullptr) << flag;
    EXPECT_EQ(c->Type, "bool") << flag;
  }
  for (const char* number : {"ntpPollIntervalMin", "ntpPollIntervalMax"}) {
    const auto* c = find(number);
    ASSERT_NE(c, nullptr) << number;
    EXPECT_EQ(c->Type, "int") << number;
    // Each poll interval must carry a range whose lower end is below its upper end.
    EXPECT_LT(c->IntVerification.Min, c->IntVerification.Max) << number;
  }
  const auto* servers = find("ntpServer");
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->Type, "string");
  EXPECT_TRUE(servers->Array);
  // Every catalog item needs a display name, a description and an access of rw or r.
  for (const auto& c : **catalog) {
    EXPECT_FALSE(c.DisplayName.empty()) << c.Name;
    EXPECT_FALSE(c.Description.empty()) << c.Name;
    EXPECT_THAT(c.Access, ::testing::AnyOf("rw", "r")) << c.Name;
  }
  // The expected values pair each zone given to zones with its offset written as GMT+hh:mm.
  EXPECT_THAT(find("timezone")->EnumVerification.AvailableValues,
              ::testing::ElementsAre("Asia/Kolkata (GMT+05:30)", "UTC (GMT+00:00)"));
}

TEST_F(ShippedCatalogTest, NumbersOutsideTheCatalogsRangeAreRefused) {
  // Builds a one-pair form with a text value; it shadows the file-level form helper inside this
  // test.
  const auto form = [](const char* name, const char* value) {
    return std::string(R"([{"name": ")") + name + R"(", "value": ")" + value + R"("}])";
  };
  // Values at and inside the range ends are accepted for ntpPollIntervalMin.
  for (const char* value : {"-6", "0", "24"}) {
    EXPECT_TRUE(FromAPIJSON(form("ntpPollIntervalMin", value)).ok()) << value;
  }
  // For ntpPollIntervalMax, -7, 25 and 2147483647 parse as 32-bit ints yet are refused with the
  // range message, so the catalog's bounds are checked after the integer parse.
  for (const char* value : {"-7", "25", "2147483647"}) {
    auto refused = FromAPIJSON(form("ntpPollIntervalMax", value));
    ASSERT_FALSE(refused.ok()) << value;
    EXPECT_EQ(refused.error().text, "Value out of range for item: ntpPollIntervalMax");
  }
}

TEST_F(ShippedCatalogTest, TimeSettingsTravelThereAndBack) {
  time::SystemConfig config;
  config.TimeZone = "Asia/Kolkata (GMT+05:30)";
  config.NTPEnable = true;
  config.NTPServer = {"ntp1.example.com", "192.0.2.5"};
  config.NTPPollIntervalMin = 4;
  config.NTPPollIntervalMax = 6;
  config.DefaultGateway = "192.0.2.1";
  // A set error fills an object member, which must pass through both conversions unchanged.
  config.Error = base::MakeError(base::StatusGatewayGettingError);

  // The record goes through Marshal, ToAPIJSON, FromAPIJSON and Unmarshal; the list and the int
  // must come out as indexed pairs with text values on the way.
  auto api = ToAPIJSON(base::json::Marshal(config));
  ASSERT_TRUE(api.ok()) << base::DescribeError(api.error());
  EXPECT_THAT(*api, HasSubstr("\"name\": \"ntpServer_1\",\n\t\t\"value\": \"192.0.2.5\""));
  EXPECT_THAT(*api, HasSubstr("\"name\": \"ntpPollIntervalMax\",\n\t\t\"value\": \"6\""));

  auto internal = FromAPIJSON(*api);
  ASSERT_TRUE(internal.ok()) << internal.error().text;
  time::SystemConfig back;
  // Unmarshal's result is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::json::Unmarshal(*internal, back));
  // Comparing the marshalled texts checks every member at once without needing equality on the
  // record type.
  EXPECT_EQ(base::json::Marshal(back), base::json::Marshal(config));
}

}  // namespace
}  // namespace trellick::settings
