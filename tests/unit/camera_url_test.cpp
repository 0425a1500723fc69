#include "cameras/camera_url.h"

#include <gtest/gtest.h>

#include "named_cases.h"

namespace trellick::cameras {
namespace {

struct URICase {
  const char* name;
  std::string raw;
  std::string want;  // the base URL, or the error's text
  friend void PrintTo(const URICase& c, std::ostream* os) { *os << c.name; }
};

class NormalizeCameraURLTest : public ::testing::TestWithParam<URICase> {};

TEST_P(NormalizeCameraURLTest, GivesTheBaseURL) {
  auto base = normalizeCameraURL(GetParam().raw);
  ASSERT_TRUE(base.ok()) << base.error().text;
  EXPECT_EQ(*base, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NormalizeCameraURLTest,
    ::testing::Values(
        URICase{"BareAddressTrimmed", " 192.168.1.64 ", "http://192.168.1.64"},
        URICase{"PathAndQueryDropped", "https://10.0.0.8:8443/video/ch1?x=1",
                "https://10.0.0.8:8443"},
        URICase{"UserInformationDropped", "http://admin:secret@192.168.1.64/cgi",
                "http://192.168.1.64"},
        URICase{"PasswordWithAtSign", "admin:p@ss@192.0.2.5:8080", "http://192.0.2.5:8080"},
        URICase{"HostNameAndFragment", "cam-1.local#top", "http://cam-1.local"},
        URICase{"QueryRightAfterHost", "192.0.2.5?a=b", "http://192.0.2.5"},
        URICase{"TrailingSlash", "http://192.0.2.65/", "http://192.0.2.65"},
        URICase{"EmptyPortLeftOut", "http://192.0.2.5:/x", "http://192.0.2.5"},
        URICase{"IPv6InBrackets", "[2001:db8::7]:8080/x", "http://[2001:db8::7]:8080"},
        URICase{"IPv6WithZone", "http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]"},
        // The scheme is compared without regard to case, and written in lower case.
        URICase{"UpperCaseScheme", "HTTP://192.0.2.5", "http://192.0.2.5"},
        URICase{"MixedCaseHttps", " hTTpS://cam.local:8443/x", "https://cam.local:8443"},
        // A host and port, or user information, are no scheme: "http://" goes in front.
        URICase{"HostNameAndPort", "cam.local:8080/x", "http://cam.local:8080"},
        URICase{"UserInformationWithoutScheme", "admin:pw@cam.local", "http://cam.local"}),
    testing::CaseName());

class NormalizeCameraURLErrorTest : public ::testing::TestWithParam<URICase> {};

TEST_P(NormalizeCameraURLErrorTest, FailsWithTheReason) {
  auto base = normalizeCameraURL(GetParam().raw);
  ASSERT_FALSE(base.ok()) << *base;
  EXPECT_EQ(base.error().text, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NormalizeCameraURLErrorTest,
    ::testing::Values(
        URICase{"OnlyWhiteSpace", "   ", "empty camera URI"},
        URICase{"Nothing", "", "empty camera URI"},
        URICase{"OnlyTheScheme", "http://", "invalid camera URI: http://"},
        URICase{"NoHostKeepsTheTextAsReceived", " https:///x ", "invalid camera URI:  https:///x "},
        // The argument is shown as received, but never with its password.
        URICase{"NoHostWithCredentials", "http://root:s3cret@/x",
                "invalid camera URI: http://root:xxxxx@/x"},
        // Another scheme is refused, whatever its case; nothing is contacted.
        URICase{"RtspStream", "rtsp://192.0.2.64:554/stream1",
                "camera URI scheme is not http or https"},
        URICase{"UpperCaseOtherScheme", "ONVIF://192.0.2.64",
                "camera URI scheme is not http or https"},
        URICase{"OtherSchemeWithoutAuthority", "rtsp:/192.0.2.64",
                "camera URI scheme is not http or https"},
        URICase{"HttpWithoutAuthority", "http:/192.0.2.64", "invalid camera URI: http:/192.0.2.64"},
        // No error quotes the authority, which may hold a password: one with an unencoded "#"
        // ends the authority early, and the password's first part reads as the port.
        URICase{"PasswordWithHash", "http://admin:Pass#123@10.0.0.5", "invalid port after host"},
        URICase{"PasswordWithSlash", "admin:Pa/ss@10.0.0.5", "invalid port after host"},
        URICase{"PortNotANumber", "192.0.2.5:abc", "invalid port after host"},
        URICase{"PortTooLarge", "192.0.2.5:65536", "invalid port after host"},
        URICase{"PortOfManyDigits", "192.0.2.5:000000000000000000080000",
                "invalid port after host"},
        URICase{"BareIPv6", "fe80::1", "invalid port after host"},
        URICase{"UnclosedBracket", "[2001:db8::7", "missing ']' in host"},
        URICase{"NotAnIPv6Address", "[2001:zz::7]", "invalid IPv6 host"},
        URICase{"GarbageAfterBracket", "[::1]x:80", "invalid character after host"},
        URICase{"SpaceInHost", "cam 1.local", "invalid character in host name"},
        URICase{"NonASCIIHost", "kam\xc3\xa9ra", "invalid character in host name"},
        URICase{"BrokenEscapeInHost", "cam%4", "invalid escape in host name"},
        URICase{"ControlCharacter", "192.0.2.5/\x01", "invalid control character in URI"}),
    testing::CaseName());

class RedactCameraURITest : public ::testing::TestWithParam<URICase> {};

TEST_P(RedactCameraURITest, HidesOnlyThePassword) {
  EXPECT_EQ(redactCameraURI(GetParam().raw), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RedactCameraURITest,
    ::testing::Values(
        URICase{"WithScheme", "http://admin:secret@192.0.2.5/x", "http://admin:xxxxx@192.0.2.5/x"},
        URICase{"WithoutScheme", " admin:secret@192.0.2.5", " admin:xxxxx@192.0.2.5"},
        URICase{"PasswordWithAtSign", "rtsp://a:p@ss@h:554/s", "rtsp://a:xxxxx@h:554/s"},
        URICase{"UserOnly", "http://admin@192.0.2.5", "http://admin@192.0.2.5"},
        URICase{"AtSignInPath", "192.0.2.5/a@b:c", "192.0.2.5/a@b:c"},
        // A password may hold "#", "/" or "?" unencoded: it reaches up to the last "@".
        URICase{"PasswordWithHash", "http://admin:Pass#123@10.0.0.5",
                "http://admin:xxxxx@10.0.0.5"},
        URICase{"PasswordWithSlashAndQuestionMark", "admin:a/b?c@10.0.0.5/x",
                "admin:xxxxx@10.0.0.5/x"},
        // An "@" in a query after a port hides more than a password rather than risk showing one.
        URICase{"AtSignInQueryAfterAPort", "http://cam:8080/x?u=a@b", "http://cam:xxxxx@b"},
        URICase{"NoUserInformation", "http://192.0.2.5:8080/", "http://192.0.2.5:8080/"},
        URICase{"Blank", "  ", "  "}),
    testing::CaseName());

TEST(ParseURI, KeepsTheUserInformationApart) {
  auto parts = detail::parseURI("https://op:pw@[2001:db8::1]:443/p?q#f");
  ASSERT_TRUE(parts.ok()) << parts.error().text;
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->userinfo, "op:pw");
  EXPECT_EQ(parts->host, "[2001:db8::1]");
  EXPECT_EQ(parts->port, "443");
}

}  // namespace
}  // namespace trellick::cameras
