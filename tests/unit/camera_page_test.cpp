#include "cameras/camera_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "named_cases.h"

namespace trellick::cameras {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The radio inputs of a page, "1" then "0" unless told otherwise.
std::string radios(const char* first = "1", const char* second = "0") {
  return std::string("<input type=\"radio\" name=\"EnableSvc\" value=\"") + first +
         "\">On\n<input type=\"radio\" name=\"EnableSvc\" value=\"" + second + "\">Off\n";
}

struct EnabledCase {
  const char* name;
  std::string page;
  bool want;
  friend void PrintTo(const EnabledCase& c, std::ostream* os) { *os << c.name; }
};

class ParseCameraNTPEnabledTest : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(ParseCameraNTPEnabledTest, FirstRuleThatDecidesGivesTheAnswer) {
  EXPECT_EQ(parseCameraNTPEnabled(GetParam().page), GetParam().want);
}

const std::string kOffBranch =
    "if (1 == 0) { EnableSvc[0].checked = true; } else { EnableSvc[1].checked = true; }";

INSTANTIATE_TEST_SUITE_P(
    Pages, ParseCameraNTPEnabledTest,
    ::testing::Values(
        // An assignment of the quoted value 1 wins over inputs and scripts that say off.
        EnabledCase{
            "ValueAssignmentWins",
            radios("0", "0") + "<script>f.EnableSvc.value = \"1\";\n" + kOffBranch + "</script>",
            true},
        EnabledCase{"PlainAssignment", radios("0", "0") + "<script>EnableSvc=\"1\"</script>", true},
        EnabledCase{"AssignmentOfZeroDecidesNothing",
                    radios() + "<script>EnableSvc.value = \"0\";</script>", false},
        EnabledCase{"CheckedInputForOn",
                    "<input type=\"radio\" name='EnableSvc' value='1' checked>On", true},
        EnabledCase{"CheckedInputAcrossLines",
                    "<input type=\"radio\"\n name=\"EnableSvc\"\n value=\"1\"\n checked>", true},
        // "checked" belongs to another element: the tag of the input ends first.
        EnabledCase{"CheckedInputForOffOnly",
                    "<input name=\"EnableSvc\" value=\"0\" checked><input name=\"EnableSvc\" "
                    "value=\"1\">",
                    false},
        // The condition is false, so entry 1 (value 0) is the one the script marks.
        EnabledCase{"BranchElseMarksOff", radios() + "<script>" + kOffBranch + "</script>", false},
        EnabledCase{"BranchThenMarksOn",
                    radios() + "<script>if ( 0==0 ) {\n EnableSvc[0].checked=true;\n} else "
                               "{ EnableSvc[1].checked = true; }</script>",
                    true},
        EnabledCase{"UnquotedRadioValues",
                    "<input name=EnableSvc value=0><input name=EnableSvc value=1>"
                    "<script>if (7 == 0) { EnableSvc[0].checked = true; } else "
                    "{ EnableSvc[1].checked = true; }</script>",
                    true},
        // Entry 5 does not exist: the last rule takes the first marked entry of the page, also 5.
        EnabledCase{"BranchOutOfRangeFallsThrough",
                    radios() + "<script>if (0 == 0) { EnableSvc[5].checked = true; } else "
                               "{ EnableSvc[5].checked = true; }</script>",
                    false},
        // ... and when an earlier script marks entry 0, that one decides.
        EnabledCase{"BranchOutOfRangeFallsToFirstMarkedEntry",
                    radios() + "<script>function on() { EnableSvc[0].checked = true; }\n"
                               "if (0 == 0) { EnableSvc[5].checked = true; } else "
                               "{ EnableSvc[5].checked = true; }</script>",
                    true},
        // A condition too long for 64 bits does not read: the first marked entry (1, off) decides.
        EnabledCase{"BranchNumberTooLongFallsThrough",
                    radios() +
                        "<script>if (99999999999999999999 == 0) { EnableSvc[1].checked = true; } "
                        "else { EnableSvc[0].checked = true; }</script>",
                    false},
        EnabledCase{"MarkedEntryOn",
                    radios("0", "1") + "<script>EnableSvc[1].checked = true;</script>", true},
        EnabledCase{"MarkedEntryOff", radios() + "<script>EnableSvc[1].checked = true;</script>",
                    false},
        EnabledCase{"MarkedEntryOutOfRange",
                    radios() + "<script>EnableSvc[2].checked = true;</script>", false},
        EnabledCase{"MarkedEntryNumberTooLong",
                    radios() + "<script>EnableSvc[18446744073709551616].checked = true;</script>",
                    false},
        EnabledCase{"MarkedEntryWithoutRadios", "<script>EnableSvc[0].checked = true;</script>",
                    false},
        EnabledCase{"NoMarkers", "<html><body>System time</body></html>", false},
        EnabledCase{"EmptyPage", "", false}),
    testing::CaseName());

TEST(ParseCameraNTPState, ReadsTheScriptValuesAndEveryOption) {
  const std::string page =
      "<script>\n"
      "  f.SvrAddr.value = \" 192.0.2.10 \";\n"
      "  f.NssTimeZone.value=\"Europe/Berlin\";\n"
      "  f.SvrPeriod.value =\n\"60\";\n"
      "  f.SvrAddr.value = \"198.51.100.1\";\n"  // the first assignment counts
      "  EnableSvc.value = \"1\";\n"
      "</script>\n"
      "<select name=\"NssTimeZone\"><option value=\"Europe/Berlin\">Berlin</option>\n"
      "<option value=\"Etc/GMT-1\">GMT+1</option></select>\n"
      "<select name=\"SvrPeriod\"><option value=\"60\">1 h</option></select>\n";
  const cameraNTPState state = parseCameraNTPState(page);
  EXPECT_TRUE(state.Enabled);
  EXPECT_EQ(state.Server, "192.0.2.10");
  EXPECT_EQ(state.TimeZone, "Europe/Berlin");
  EXPECT_EQ(state.Period, "60");
  EXPECT_THAT(state.SupportedTimezones, ElementsAre("60", "Etc/GMT-1", "Europe/Berlin"));
}

TEST(ParseCameraNTPState, PageWithoutMarkersGivesAnEmptyState) {
  EXPECT_EQ(parseCameraNTPState("<html><body>Please log in</body></html>"), cameraNTPState{});
}

TEST(ExtractOptionValues, TrimsDropsEmptyAndCountsEachValueOnce) {
  const std::string page =
      "<option value=\"Etc/GMT-3\">a</option>"
      "<option   value=\" Etc/GMT-3 \">b</option>"
      "<option value=\" \">c</option>"
      "<option value=\"\">d</option>"
      "<option selected value=\"Asia/Tokyo\">e</option>"  // another attribute first: not counted
      "<option\nvalue=\"UTC\">f</option>";
  EXPECT_THAT(extractOptionValues(page), ElementsAre("Etc/GMT-3", "UTC"));
  EXPECT_THAT(extractOptionValues("<select></select>"), IsEmpty());
}

TEST(ExtractQuotedValue, TakesTheFirstGroupOfTheLeftmostMatch) {
  EXPECT_EQ(extractQuotedValue("a=\" x \" a=\"y\"", R"re(a="([^"]*)")re"), "x");
  EXPECT_EQ(extractQuotedValue("b=\"x\"", R"re(a="([^"]*)")re"), "");
  // A value may span lines and hold bytes that are not UTF-8; it is taken byte for byte.
  EXPECT_EQ(extractQuotedValue("a=\"l1\nl2\xff\"", R"re(a="([^"]*)")re"), "l1\nl2\xff");
  EXPECT_EQ(extractQuotedValue("a=\"x\"", "a=\"(unclosed"), "");
}

}  // namespace
}  // namespace trellick::cameras
