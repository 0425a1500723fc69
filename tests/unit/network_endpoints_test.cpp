// The addressing endpoint, /api/ip, called directly: the API form of the managed interface's
// addressing, and changes that are applied or refused whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/handlers.h"
#include "base/json.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_kernel_network.h"
#include "fake_netplan_host.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "settings/catalog.h"

namespace trellick::api {
namespace {

using ::testing::HasSubstr;

// The fixture loads this document into the fake netplan host, and every refused change is compared
// against this same constant to prove nothing was rewritten.
constexpr const char* kDocument = testing::kStaticEth0Document;

std::string pair(const std::string& name, const std::string& value) {
  return "\t{\n\t\t\"name\": \"" + name + "\",\n\t\t\"value\": \"" + value + "\"\n\t}";
}

class IpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    settings.Dns = "1.1.1.1,8.8.8.8";
    settings.AppVersion = "1";
    config.Set(settings);
    const auto shipped = std::filesystem::path(TRELLICK_SOURCE_DIR) / "dist/configcatalog.json";
    // The catalog is copied into the scratch directory, and the cached catalog is reset, so
    // nothing cached by an earlier test carries over. TearDown resets it again for the next test.
    std::filesystem::copy_file(shipped, dir.path() / "configcatalog.json");
    settings::detail::ResetConfigCatalog();
    netplan.SetDocument(kDocument);
  }
  void TearDown() override { settings::detail::ResetConfigCatalog(); }

  // Calls the handler directly with a request for /api/ip, Path and RequestURI alike. It returns
  // the writer so tests read status, headers and body without a server.
  ResponseWriter Serve(const std::string& method, const std::string& body = {}) {
    Request r;
    r.Method = method;
    r.Path = r.RequestURI = "/api/ip";
    r.Body = body;
    ResponseWriter w;
    ipHandler(w, r);
    return w;
  }

  testing::ScopedConfig config;
  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  testing::StdoutCapture out;
  testing::FakeRunner host;
  // netplan is built on host, so host must be declared first; members are constructed in
  // declaration order.
  testing::FakeNetplanHost netplan{host};
  testing::FakeKernelNetwork kernel{{{"eth0", {"192.0.2.10", "255.255.255.0"}}, {"lo", {}}}};
};

TEST_F(IpEndpointTest, GetAnswersTheConfiguredInterfaceInTheApiForm) {
  const ResponseWriter w = Serve("GET");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "");
  EXPECT_EQ(w.Body(), "[\n" + pair("interface", "eth0") + ",\n" + pair("ip", "192.0.2.10") + ",\n" +
                          pair("mask", "255.255.255.0") + ",\n" + pair("dhcp", "false") + ",\n" +
                          pair("dns1", "192.0.2.1") + "\n]");
  EXPECT_EQ(netplan.Writes(), 0);
}

// An empty AppConfig names no interface: the handler still reads eth0's kernel address once, yet
// answers StatusUnknownInterface.
TEST_F(IpEndpointTest, GetWithoutAConfiguredInterfaceReadsEveryInterface) {
  config.Set(config::AppConfig{});
  // Every interface is looked up in the configured interface's entry, which there is none of.
  const ResponseWriter w = Serve("GET");
  EXPECT_EQ(w.Body(), base::ToJSON(base::MakeError(base::StatusUnknownInterface)));
  EXPECT_EQ(kernel.InetReads("eth0"), 1);
}

TEST_F(IpEndpointTest, AChangeIsAppliedAndAnsweredWithErrorCodeZero) {
  const ResponseWriter w = Serve("POST", R"([{"name": "ip", "value": "192.0.2.20"},
      {"name": "mask", "value": "255.255.255.0"}, {"name": "defaultGateway", "value": "192.0.2.1"},
      {"name": "dns1", "value": "1.1.1.1"}, {"name": "dhcp", "value": "false"}])");
  EXPECT_EQ(w.Body(), base::ToJSON(base::Error{}));
  EXPECT_THAT(netplan.Document().value_or(""), HasSubstr("        - 192.0.2.20/24\n"));
  EXPECT_THAT(netplan.Document().value_or(""), HasSubstr("          - 1.1.1.1\n"));
  EXPECT_EQ(netplan.Check(), "");
}

// One refused request: the name used for the test case, the body sent, and the error_code the
// answer must carry.
struct BadChange {
  const char* name;
  std::string body;
  base::StatusCode code;
  friend void PrintTo(const BadChange& c, std::ostream* os) { *os << c.name; }
};

class RefusedChange : public IpEndpointTest, public ::testing::WithParamInterface<BadChange> {};

// Builds a change in the API form from ip, mask, defaultGateway and dns1. Each value goes through
// WriteString, so quotes, newlines and non-ASCII bytes reach the handler as JSON-escaped text. The
// list is never empty, so back() is always the trailing comma, which becomes the closing bracket.
std::string change(const std::string& ip, const std::string& mask, const std::string& gateway,
                   const std::string& dns1 = "1.1.1.1") {
  std::string body = "[";
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"ip", ip},
                                    {"mask", mask},
                                    {"defaultGateway", gateway},
                                    {"dns1", dns1}}) {
    std::string v;
    base::json::WriteString(v, value);
    body += R"({"name": ")" + name + R"(", "value": )" + v + "},";
  }
  body.back() = ']';
  return body;
}

// A refused change answers the error JSON and leaves the document as it was, byte for byte.
TEST_P(RefusedChange, AnswersTheErrorAndChangesNothing) {
  const ResponseWriter w = Serve("PUT", GetParam().body);
  EXPECT_EQ(w.Status(), 200);
  auto answer = base::json::Parse(w.Body());
  ASSERT_TRUE(answer.ok()) << w.Body();
  EXPECT_EQ((*answer)["error_code"], GetParam().code);
  EXPECT_EQ(netplan.Document(), kDocument);
  EXPECT_EQ(netplan.Writes(), 0);
  EXPECT_EQ(host.Count("sudo netplan generate && sudo netplan apply"), 0u);
}

// Wrong shape, broken JSON and a non-boolean dhcp give StatusBadJSON; an empty list gives
// StatusEmptyRequest. Text injected into the address or gateway gives StatusNotSameNetwork. A bad
// mask or name server, including a 200000-character one, gives StatusIPSettingError.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedChange,
    ::testing::Values(
        BadChange{"NotAnApiForm", "{\"ip\": \"192.0.2.20\"}", base::StatusBadJSON},
        BadChange{"NotJson", "[{", base::StatusBadJSON},
        BadChange{"DhcpNotABoolean", R"([{"name": "dhcp", "value": "maybe"}])",
                  base::StatusBadJSON},
        BadChange{"NothingSent", "[]", base::StatusEmptyRequest},
        BadChange{"GatewayOutside", change("192.0.2.20", "255.255.255.0", "10.0.0.1"),
                  base::StatusNotSameNetwork},
        BadChange{"ShellInAddress", change("192.0.2.20$(reboot)", "255.255.255.0", "192.0.2.1"),
                  base::StatusNotSameNetwork},
        BadChange{"YamlInGateway", change("192.0.2.20", "255.255.255.0", "192.0.2.1\n- 10.0.0.1"),
                  base::StatusNotSameNetwork},
        BadChange{"YamlInMask", change("192.0.2.20", "{255.255.255.0: x}", "192.0.2.1"),
                  base::StatusIPSettingError},
        BadChange{"ShellInNameServer",
                  change("192.0.2.20", "255.255.255.0", "192.0.2.1", "1.1.1.1`reboot`"),
                  base::StatusIPSettingError},
        BadChange{"YamlInNameServer",
                  change("192.0.2.20", "255.255.255.0", "192.0.2.1", "1.1.1.1\n  - : y"),
                  base::StatusIPSettingError},
        BadChange{"NonAsciiNameServer",
                  change("192.0.2.20", "255.255.255.0", "192.0.2.1",
                         "\xe2\x80\xa8"
                         "1.1.1.1"),
                  base::StatusIPSettingError},
        BadChange{"HugeNameServer",
                  change("192.0.2.20", "255.255.255.0", "192.0.2.1", std::string(200000, 'x')),
                  base::StatusIPSettingError}),
    testing::CaseName());

}  // namespace
}  // namespace trellick::api
