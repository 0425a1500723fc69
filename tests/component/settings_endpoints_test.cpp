// The time-settings, catalog and clock endpoints over a real TCP connection on loopback, with the
// host replaced by the fake runner: chrony's configuration kept in memory and edited by the
// agent's own sed and echo commands, the zones answered by FakeZones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_files.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "http_test_client.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "settings/catalog.h"
#include "time/timezone.h"

namespace trellick::api {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The one host file the fake serves from memory; Answer builds every command it matches from this
// path, so a change here changes every expected command.
constexpr const char* kChronyConf = "/etc/chrony/chrony.conf";

// chrony.conf as the fake host keeps it: the agent reads it itself (the host's other files are
// read as before the fake), and edits it with sed deletions and echo appends.
class FakeChrony {
 public:
  // Registers Answer on the fake runner and swaps the agent's file reader for one that answers
  // chrony.conf from the same State; both lambdas hold a copy of state_, so State lives as long as
  // either is installed.
  FakeChrony(testing::FakeRunner& host, std::vector<std::string> lines)
      : state_(std::make_shared<State>()) {
    state_->lines = std::move(lines);
    host.Handle([s = state_](const testing::Call& call) { return s->Answer(call); });
    // The reader installed before is known only once ReplaceFileReader returns, so the new reader
    // captures this shared slot and the slot is filled afterwards; an empty slot falls back to
    // base::ReadFile.
    auto others = std::make_shared<time::detail::FileReader>();
    previous_ = time::detail::ReplaceFileReader(
        [s = state_, others](const std::string& path) -> base::Result<std::string> {
          if (path == kChronyConf) return s->Text();
          return *others ? (*others)(path) : base::ReadFile(path);
        });
    *others = previous_;
  }
  // Puts back the reader that was in place before, so files read after this object is gone no
  // longer see the in-memory text.
  ~FakeChrony() { time::detail::ReplaceFileReader(std::move(previous_)); }
  FakeChrony(const FakeChrony&) = delete;
  FakeChrony& operator=(const FakeChrony&) = delete;

  // Returns a copy taken under the lock, since Answer may change the lines from a server thread
  // while a test reads them.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->m);
    return state_->lines;
  }

 private:
  // Shared between the runner's handler, the file reader and Lines; the mutex guards both fields.
  struct State {
    std::mutex m;
    std::vector<std::string> lines;
    std::optional<std::string> written;  // the temporary file beside it

    // Every line gets its own line feed, so the text ends with one whenever there is at least one
    // line.
    std::string Text() {
      std::lock_guard lock(m);
      std::string text;
      for (const auto& l : lines) text += l + "\n";
      return text;
    }

    // Plays the commands the agent edits chrony.conf with against lines; std::nullopt means this
    // handler does not answer the call. The lock is held for the whole match, so one edit is
    // applied entirely before the next is looked at.
    std::optional<testing::Outcome> Answer(const testing::Call& call) {
      const std::string& c = call.command;
      const std::string conf = kChronyConf;
      std::lock_guard lock(m);
      if (c == "cat " + conf) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        return testing::Output(text);
      }
      // A whole new file: written beside the file, then renamed over it.
      if (c == "sudo dd of=" + conf + ".tmp conv=fsync status=none" && call.input) {
        written = *call.input;
        return testing::Output("");
      }
      // The rename applies only after a dd stored text; empty pieces are dropped, so the file's
      // trailing line feed adds no empty line, and written is cleared so a second rename without a
      // new dd is not answered.
      if (c == "sudo mv -fT " + conf + ".tmp " + conf && written) {
        lines.clear();
        for (auto& l : base::SplitAt(*written, '\n')) {
          if (!l.empty()) lines.push_back(std::move(l));
        }
        written.reset();
        return testing::Output("");
      }
      // The sed and echo forms are answered only when run through a shell.
      if (!call.shell) return std::nullopt;
      const std::string sedHead = "sudo sed -i '/^";
      const std::string sedTail = "/d' " + conf + " ";
      // For example sudo sed -i '/^server/d' /etc/chrony/chrony.conf followed by a space leaves
      // prefix server and removes every line starting with it; the trailing space is part of the
      // command matched.
      if (c.starts_with(sedHead) && c.ends_with(sedTail)) {
        const std::string prefix =
            c.substr(sedHead.size(), c.size() - sedHead.size() - sedTail.size());
        std::erase_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
        return testing::Output("");
      }
      const std::string echoHead = "sudo sh -c \"echo '";
      const std::string echoTail = "' >> " + conf + "\"";
      // The text between the single quotes is appended as one line, for instance server c.example
      // minpoll 4 maxpoll 6.
      if (c.starts_with(echoHead) && c.ends_with(echoTail)) {
        lines.push_back(c.substr(echoHead.size(), c.size() - echoHead.size() - echoTail.size()));
        return testing::Output("");
      }
      return std::nullopt;
    }
  };
  std::shared_ptr<State> state_;
  time::detail::FileReader previous_;
};

// What a default Error encodes to, the answer the clock endpoints give on success in these tests.
std::string emptyError() { return base::ToJSON(base::Error{}); }
// The encoded Error with a code and message, its second field left empty, as the endpoints are
// expected to answer.
std::string errorJSON(base::StatusCode code, const std::string& message) {
  return base::ToJSON(base::Error{code, std::nullopt, message});
}

// The API served on a free loopback port, on an appliance whose eth0 has the default route via
// 192.0.2.1, set to Europe/Berlin, with chrony using two servers.
class SettingsEndpointsTest : public ::testing::Test {
 protected:
  // The shipped catalog is copied into the scratch directory, and the cached catalog is dropped so
  // that this copy is the one read.
  void SetUp() override {
    const auto shipped = std::filesystem::path(TRELLICK_SOURCE_DIR) / "dist/configcatalog.json";
    std::filesystem::copy_file(shipped, dir.path() / "configcatalog.json");
    std::filesystem::create_directory(dir.path() / "config");
    settings::detail::ResetConfigCatalog();
    // The remembered zone starts as the label for the fake's current zone, Europe/Berlin at +0100,
    // and TearDown clears it again.
    time::SetPrevTimeZone("Europe/Berlin (GMT+01:00)");

    files.WriteRoutes("eth0", "010200C0");  // via 192.0.2.1

    ServerOptions options;
    options.Address = "127.0.0.1";
    options.Address = "127.0.0.1";
    options.Port = 0;
    // The router is built once and moved into the handler, so every request goes through the same
    // instance.
    server = std::make_unique<HttpServer>(
        [router = NewRouter()](ResponseWriter& w, const Request& r) { router.ServeHTTP(w, r); },
        options);
    ASSERT_EQ(server->Start(), std::nullopt);
  }
  // The server goes first, so no request can still be running while the catalog cache and the
  // remembered zone are reset.
  void TearDown() override {
    server.reset();
    settings::detail::ResetConfigCatalog();
    time::SetPrevTimeZone("");
  }

  std::optional<testing::HttpAnswer> Fetch(std::string_view method, std::string_view target,
                                           std::string_view body = {}) {
    return testing::Fetch(server->Port(), method, target, body);
  }

  // Whether any command changed the host (everything the agent runs under sudo).
  bool hostChanged() const {
    const auto calls = host.Calls();
    return std::any_of(calls.begin(), calls.end(),
                       [](const testing::Call& c) { return c.command.starts_with("sudo"); });
  }

  // The position of the first call whose command begins with `prefix`; -1 when none.
  long position(std::string_view prefix) const {
    // Indexes follow the order the fake runner saw the calls in, so comparing two positions tells
    // which command ran first.
    const auto commands = host.Commands();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].starts_with(prefix)) return static_cast<long>(i);
    }
    return -1;
  }

  // Members are built in declaration order and destroyed in reverse: host comes before zones and
  // chrony, which take it by reference and register on it, so it outlives them; server, declared
  // last, is destroyed first.
  testing::ScopedConfig scopedConfig{testing::ApplianceSettings()};
  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  testing::StdoutCapture stdoutLines;
  testing::FakeHostFiles files;
  testing::FakeRunner host;
  // Two zones with their offsets and Berlin as the current one; the catalog labels, such as
  // Europe/Berlin (GMT+01:00), follow these offsets.
  testing::FakeZones zones{
      host, {{"Europe/Berlin", "+0100"}, {"Asia/Kolkata", "+0530"}}, "Europe/Berlin"};
  // Two server lines with minpoll 4 and maxpoll 6, the values GET reports as ntpPollIntervalMin
  // and ntpPollIntervalMax, among lines the agent has to keep.
  FakeChrony chrony{
      host,
      {"# Welcome to the chrony configuration file.", "server a.example minpoll 4 maxpoll 6",
       "server b.example minpoll 4 maxpoll 6", "makestep 1 -1", "maxdistance 16.0", "allow",
       "local stratum 10", "driftfile /var/lib/chrony/chrony.drift"}};
  std::unique_ptr<HttpServer> server;
};

// One element of the tab-indented arrays the endpoints answer; value is given already as JSON, so
// strings arrive quoted and the error element as an object.
std::string pair(const std::string& name, const std::string& value) {
  return "\t{\n\t\t\"name\": \"" + name + "\",\n\t\t\"value\": " + value + "\n\t}";
}

// The numbers and the flag come back as strings, one ntpServer_N per server line in file order,
// and the last element carries an error object with code 0.
TEST_F(SettingsEndpointsTest, GetConfigGivesEveryServerAndTextsForNumbersAndFlags) {
  auto a = Fetch("GET", "/api/config");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body,
            "[\n" + pair("timezone", "\"Europe/Berlin (GMT+01:00)\"") + ",\n" +
                pair("ntpEnable", "\"true\"") + ",\n" + pair("ntpServer_0", "\"a.example\"") +
                ",\n" + pair("ntpServer_1", "\"b.example\"") + ",\n" +
                pair("ntpPollIntervalMin", "\"4\"") + ",\n" + pair("ntpPollIntervalMax", "\"6\"") +
                ",\n" + pair("defaultGateway", "\"192.0.2.1\"") + ",\n" +
                pair("error", "{\n\t\t\t\"error_code\": 0\n\t\t}") + "\n]");
  EXPECT_FALSE(hostChanged());
}

TEST_F(SettingsEndpointsTest, PostWithOnlyNtpEnableChangesOnlyThat) {
  // An update that succeeds answers 200 with no body and no Content-Type; the rewritten
  // chrony.conf below keeps its comment first but has driftfile moved right after it, so the check
  // fixes the order as well.
  auto a = Fetch("POST", "/api/config", R"([{"name": "ntpEnable", "value": "false"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "");
  EXPECT_FALSE(a->Has("Content-Type"));

  // No server line is left; the rest of chrony's settings is rewritten as it was.
  EXPECT_THAT(chrony.Lines(), ElementsAre("# Welcome to the chrony configuration file.",
                                          "driftfile /var/lib/chrony/chrony.drift", "makestep 1 -1",
                                          "maxdistance 16.0", "allow", "local stratum 10"));
  // The zone is applied as it was read, and the same label restarts nothing; the gateway read is
  // the one in place, so the route is left alone.
  EXPECT_GE(position("sudo timedatectl set-timezone Europe/Berlin --adjust-system-clock"), 0);
  EXPECT_EQ(position("sudo ip route"), -1);
  EXPECT_EQ(position("sudo systemctl restart mendo_core"), -1);
  // The servers are remembered, so that switching NTP on again restores them.
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["a.example","b.example"])");

  auto after = Fetch("GET", "/api/config");
  ASSERT_TRUE(after);
  // With the server lines gone, ntpEnable reads back as false.
  EXPECT_THAT(after->body, ::testing::HasSubstr(pair("ntpEnable", "\"false\"")));
}

// Only server names are sent; each new server line takes minpoll 4 and maxpoll 6 from the lines
// already in the file, and chrony is enabled and restarted afterwards.
TEST_F(SettingsEndpointsTest, PostWithNewServersKeepsThePollingLimits) {
  auto a = Fetch("POST", "/api/config",
                 R"([{"name": "ntpServer_0", "value": "c.example"},
                     {"name": "ntpServer_1", "value": "192.0.2.7"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "");
  EXPECT_THAT(chrony.Lines(), Contains("server c.example minpoll 4 maxpoll 6"));
  EXPECT_THAT(chrony.Lines(), Contains("server 192.0.2.7 minpoll 4 maxpoll 6"));
  EXPECT_THAT(chrony.Lines(), Not(Contains("server a.example minpoll 4 maxpoll 6")));
  EXPECT_GE(position("sudo systemctl enable chrony && sudo systemctl restart chrony"), 0);
}

TEST_F(SettingsEndpointsTest, RequestsBeyondWhatChronyShouldBeAskedAreRefusedBeforeAnyChange) {
  // Seventeen servers, ntpServer_0 to ntpServer_16, one more than the 16 allowed.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) {
    seventeen += std::string(i ? "," : "") + R"({"name": "ntpServer_)" + std::to_string(i) +
                 R"(", "value": "s)" + std::to_string(i) + R"(.example"})";
  }
  seventeen += "]";
  struct Case {
    std::string body;
    std::string message;
  };
  // A minimum of 8 alone is checked against the stored maximum of 6 and blamed on the maximum;
  // 2147483647 lies outside the catalog's range for the maximum, -6 to 24 as the catalog test
  // shows.
  const Case cases[] = {
      {seventeen, "Too many values for item: ntpServer (at most 16)"},
      {R"([{"name": "ntpPollIntervalMin", "value": "8"}])",
       "Value out of range for item: ntpPollIntervalMax (below ntpPollIntervalMin)"},
      {R"([{"name": "ntpPollIntervalMax", "value": "2147483647"}])",
       "Value out of range for item: ntpPollIntervalMax"},
  };
  for (const auto& c : cases) {
    auto a = Fetch("POST", "/api/config", c.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, errorJSON(base::StatusBadJSON, c.message));
  }
  // No command under sudo ran for any case, so every check happens before the first change.
  EXPECT_EQ(position("sudo"), -1);
  EXPECT_THAT(chrony.Lines(), Contains("server a.example minpoll 4 maxpoll 6"));
}

TEST_F(SettingsEndpointsTest, PostThatFailsToApplyAnswersTheApplicationsError) {
  // Mars/Olympus is not among the fake zones; the failure is told in the JSON body while the HTTP
  // status stays 200.
  auto a = Fetch("POST", "/api/config", R"([{"name": "timezone", "value": "Mars/Olympus"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, errorJSON(base::StatusTimeZoneNotFound, "Time zone not found: Mars/Olympus"));
  // Refused before anything changed: chrony, cron and the route are as they were.
  EXPECT_EQ(position("sudo"), -1);
  EXPECT_THAT(chrony.Lines(), Contains("server a.example minpoll 4 maxpoll 6"));
}

struct BadBodyCase {
  const char* name;
  std::string body;
  std::string message;  // the whole message, or a part of a decoder's text
  bool decoderText = false;
  friend void PrintTo(const BadBodyCase& c, std::ostream* os) { *os << c.name; }
};

// 20001 pairs, all with the same unknown name, make a large body whose answer still names the item
// once.
std::string manyUnknownPairs() {
  std::string body = "[";
  for (int i = 0; i < 20000; ++i) body += R"({"name": "nosuch", "value": "x"},)";
  body += R"({"name": "nosuch", "value": "x"}])";
  return body;
}

class BadConfigBodyTest : public SettingsEndpointsTest,
                          public ::testing::WithParamInterface<BadBodyCase> {};

// Both endpoints decode the body the same way. The failure travels as error_code 403 inside a 200
// answer; decoder texts are matched as substrings, and the agent's own messages must also be
// logged after the Bad request prefix.
TEST_P(BadConfigBodyTest, Answers403AndChangesNothing) {
  const auto& c = GetParam();
  for (const char* path : {"/api/config", "/api/datetime"}) {
    auto a = Fetch("POST", path, c.body);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 200) << path;
    auto answer = base::json::Parse(a->body);
    ASSERT_TRUE(answer.ok()) << a->body;
    EXPECT_EQ((*answer)["error_code"], 403) << path;
    const std::string message = (*answer)["error_message"].get<std::string>();
    if (c.decoderText) {
      EXPECT_THAT(message, ::testing::HasSubstr(c.message)) << path;
    } else {
      EXPECT_EQ(message, c.message) << path;
    }
  }
  EXPECT_FALSE(hostChanged());
  if (!c.decoderText) {
    EXPECT_TRUE(log.Contains("Bad request: Bad JSON: " + c.message));
  }
}

// DeeplyNested has 5001 opening brackets and 5001 closing ones, balanced but far beyond the 64
// levels allowed; ManyUnknownNames builds its body once, when the cases are made.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigBodyTest,
    ::testing::Values(
        BadBodyCase{"Empty", "", "syntax error", true},
        BadBodyCase{"NotJson", "ntpEnable=false", "syntax error", true},
        BadBodyCase{"AnObject", R"({"name": "ntpEnable", "value": "false"})",
                    "cannot unmarshal object", true},
        BadBodyCase{"PairsOfTheWrongShape", R"([["ntpEnable", "false"]])", "cannot unmarshal array",
                    true},
        BadBodyCase{"UnknownName", R"([{"name": "ntpEnable", "value": "false"},
                                       {"name": "reboot", "value": "now"}])",
                    "Item not found in catalog: reboot"},
        BadBodyCase{"ManyUnknownNames", manyUnknownPairs(), "Item not found in catalog: nosuch"},
        BadBodyCase{"BadNumber", R"([{"name": "ntpPollIntervalMin", "value": "6; reboot"}])",
                    "parsing integer \"6; reboot\": invalid syntax"},
        BadBodyCase{"BadFlag", R"([{"name": "ntpEnable", "value": "yes"}])",
                    "parsing truth value \"yes\": invalid syntax"},
        BadBodyCase{"DeeplyNested", "[" + std::string(5000, '[') + std::string(5001, ']'),
                    "JSON nested deeper than 64 levels"}),
    testing::CaseName());

TEST_F(SettingsEndpointsTest, PostWhoseMergedRecordDoesNotDecodeAnswers403) {
  // Each pair alone is well formed; the failure comes when the merged settings are decoded and
  // timezone meets a number where it takes a string.
  auto a = Fetch("POST", "/api/config", R"([{"name": "timezone", "value": 5}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body,
            errorJSON(base::StatusBadJSON,
                      "json: cannot unmarshal number 5 into field timezone of type string"));
  EXPECT_FALSE(hostChanged());
}

TEST_F(SettingsEndpointsTest, BodiesBeyondTheServersLimitChangeNothing) {
  // More than 2 MiB of body, whose first pair would switch NTP off if it were applied; any status
  // other than 200 passes as long as no sudo command ran.
  std::string body = R"([{"name": "ntpEnable", "value": "false"}, {"name": "timezone", "value": ")";
  body += std::string(std::size_t{2} * 1024 * 1024, 'x') + "\"}]";
  auto a = Fetch("POST", "/api/config", body);
  ASSERT_TRUE(a);
  EXPECT_NE(a->status, 200);
  EXPECT_FALSE(hostChanged());
}

TEST_F(SettingsEndpointsTest, OtherMethodsAnswer400WithoutABody) {
  for (const auto& [method, path] :
       std::vector<std::pair<const char*, const char*>>{{"PUT", "/api/config"},
                                                        {"DELETE", "/api/config"},
                                                        {"POST", "/api/ntp-status"},
                                                        {"PUT", "/api/ntp-status"}}) {
    // A body is sent anyway, so the 400 comes from the method and not from a missing body.
    auto a = Fetch(method, path, "[]");
    ASSERT_TRUE(a) << method << " " << path;
    EXPECT_EQ(a->status, 400) << method << " " << path;
    EXPECT_EQ(a->body, "") << method << " " << path;
  }
  EXPECT_FALSE(hostChanged());
}

TEST_F(SettingsEndpointsTest, NtpStatusTellsWhetherChronyUsesASource) {
  // A source line marked ^* means chrony uses it, giving true; a failing chronyc gives false
  // rather than an error.
  host.On("chronyc -n sources",
          testing::Output("MS Name/IP address  Stratum Poll Reach LastRx Last sample\n"
                          "==========================================================\n"
                          "^* 192.0.2.5          2   6   377    33   +12us[  +20us] +/- 15ms\n"));
  auto synced = Fetch("GET", "/api/ntp-status");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->body, "[\n" + pair("ntpSynced", "\"true\"") + "\n]");

  host.On("chronyc -n sources", testing::Exit(1));
  auto notSynced = Fetch("GET", "/api/ntp-status");
  ASSERT_TRUE(notSynced);
  EXPECT_EQ(notSynced->body, "[\n" + pair("ntpSynced", "\"false\"") + "\n]");
}

TEST_F(SettingsEndpointsTest, SynchronizeTimeTellsWhetherTheClockIsSynchronised) {
  // The rule is keyed on the bare program name; the synchronized line is picked out of the output
  // by the agent itself.
  const std::string check = "timedatectl";  // its line is picked in-process
  host.On(check, testing::Output("System clock synchronized: yes\n"));
  // POST and GET both work here; synchronised answers a default Error, not synchronised error 505,
  // spelled out literally below.
  EXPECT_EQ(Fetch("POST", "/api/synchronize-time")->body, emptyError());
  host.On(check, testing::Output("System clock synchronized: no\n"));
  EXPECT_EQ(Fetch("GET", "/api/synchronize-time")->body,
            base::ToJSON(base::MakeError(base::StatusNtpSettingError)));
  EXPECT_EQ(Fetch("GET", "/api/synchronize-time")->body, "{\n\t\"error_code\": 505\n}");
  // A failing timedatectl gives the executing-command error with its exit status as the message.
  host.On(check, testing::Exit(1));
  EXPECT_EQ(Fetch("GET", "/api/synchronize-time")->body,
            errorJSON(base::StatusExecutingCommandError, "exit status 1"));
}

TEST_F(SettingsEndpointsTest, CatalogListsTheHostsZonesAndOneVerificationPerItem) {
  auto a = Fetch("GET", "/api/config/catalog");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The raw text fixes the layout and that timezone comes first; the parsed array then checks the
  // content.
  EXPECT_TRUE(a->body.starts_with("[\n\t{\n\t\t\"name\": \"timezone\",\n")) << a->body;
  auto catalog = base::json::Parse(a->body);
  ASSERT_TRUE(catalog.ok());
  ASSERT_TRUE(catalog->is_array());
  for (const auto& item : *catalog) {
    // No item may carry both an enum and an int verification.
    EXPECT_FALSE(item.contains("enum_verification") && item.contains("int_verification"));
    if (item["name"] == "timezone") {
      EXPECT_EQ(
          item["enum_verification"]["available_values"],
          base::json::Value::array({"Europe/Berlin (GMT+01:00)", "Asia/Kolkata (GMT+05:30)"}));
    }
    if (item["name"] == "ntpPollIntervalMax") {
      EXPECT_EQ(item["int_verification"], base::json::Parse(R"({"min": -6, "max": 24})").value());
    }
  }
  // Any method reads it; the zone list is built once while the zone stays.
  auto again = Fetch("POST", "/api/config/catalog");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, a->body);
  // Two fetches, one listing run: the zone list is cached while the current zone stays.
  EXPECT_EQ(zones.ListRuns(), 1u);

  // A zone's daylight-saving switch reaches the answer once its labels are made again.
  zones.SetOffset("Europe/Berlin", "+0200");
  // Dropping the cached labels makes the next fetch build them from the new +0200 offset.
  settings::detail::ExpireZoneLabels();
  auto switched = Fetch("GET", "/api/config/catalog");
  ASSERT_TRUE(switched);
  // (The item's description quotes the old label as its example; the values stand after a tab.)
  EXPECT_THAT(switched->body, HasSubstr("\t\"Europe/Berlin (GMT+02:00)\""));
  EXPECT_THAT(switched->body, Not(HasSubstr("\t\"Europe/Berlin (GMT+01:00)\"")));
}

TEST_F(SettingsEndpointsTest, CatalogThatCannotBeReadAnswers801) {
  // Removed by relative name, the same name the error message quotes.
  std::filesystem::remove("configcatalog.json");
  auto a = Fetch("GET", "/api/config/catalog");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, errorJSON(base::StatusFileReadingError,
                               "open configcatalog.json: no such file or directory"));
  // The conversions report the same failure.
  EXPECT_EQ(Fetch("GET", "/api/ntp-status")->body,
            errorJSON(base::StatusFileReadingError,
                      "open configcatalog.json: no such file or directory"));
}

TEST_F(SettingsEndpointsTest, GetDateTimeGivesTheClockWithItsLineFeed) {
  host.On("date \"+%Y-%m-%dT%H:%M:%S\"", testing::Output("2024-05-01T14:03:09\n"));
  auto a = Fetch("GET", "/api/datetime");
  ASSERT_TRUE(a);
  // The date output keeps its line feed in the value, escaped as \n in the JSON.
  EXPECT_EQ(a->body, "[\n" + pair("datetime", "\"2024-05-01T14:03:09\\n\"") + "\n]");
  EXPECT_TRUE(log.Contains("Executing command: date \"+%Y-%m-%dT%H:%M:%S\""));

  host.On("date \"+%Y-%m-%dT%H:%M:%S\"", testing::Exit(2));
  EXPECT_EQ(Fetch("GET", "/api/datetime")->body,
            errorJSON(base::StatusExecutingCommandError, "exit status 2"));
}

// The clock programs run, each as an argv of its own.
std::vector<std::vector<std::string>> clockRuns(const testing::FakeRunner& host) {
  // Shell calls are skipped and the tool is looked for at argv[1], so only runs like sudo date -s
  // count, while reads like date +%Y-%m-%dT%H:%M:%S do not.
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : host.Calls()) {
    if (c.shell || c.argv.size() < 2) continue;
    if (c.argv[1] == "timedatectl" || c.argv[1] == "date" || c.argv[1] == "hwclock") {
      runs.push_back(c.argv);
    }
  }
  return runs;
}

// The argv vectors the clock tools are expected to get, with the T of the input replaced by a
// space in the time text.
const std::vector<std::string> kSetTime{"sudo", "timedatectl", "set-time", "2024-05-01 14:03:09"};
const std::vector<std::string> kDateSet{"sudo", "date", "-s", "2024-05-01 14:03:09"};
const std::vector<std::string> kHwclock{"sudo", "hwclock", "--systohc"};

// Setting the clock first removes chrony's server lines, then runs timedatectl set-time, and the
// last command of all is a cron restart; date is never tried when timedatectl succeeds.
TEST_F(SettingsEndpointsTest, SettingTheClockSwitchesNtpOffFirst) {
  auto a =
      Fetch("POST", "/api/datetime", R"([{"name": "datetime", "value": "2024-05-01T14:03:09"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, emptyError());
  EXPECT_THAT(chrony.Lines(), Not(Contains(::testing::StartsWith("server "))));
  EXPECT_THAT(clockRuns(host), Contains(kSetTime));
  EXPECT_THAT(clockRuns(host), Not(Contains(kDateSet)));
  const long sourcesRemoved = position("sudo sed -i '/^server/d'");
  const long clockSet = position("sudo timedatectl set-time");
  // sourcesRemoved is checked to be 0 or more before it is compared, so a -1 cannot pass the
  // less-than check below.
  EXPECT_GE(sourcesRemoved, 0);
  EXPECT_LT(sourcesRemoved, clockSet);
  EXPECT_LT(clockSet, static_cast<long>(host.Commands().size()) - 1);
  EXPECT_EQ(host.Commands().back(), "sudo systemctl restart cron");
  EXPECT_TRUE(log.Contains("Executing command: sudo timedatectl set-time 2024-05-01 14:03:09"));
}

TEST_F(SettingsEndpointsTest, TheDateAndTimeReadIsTakenBackAsItStands) {
  // GET answers the text with its line feed; a client that sends it back sets that time.
  auto a = Fetch("DELETE", "/api/datetime",
                 R"([{"name": "datetime", "value": "2024-05-01T14:03:09\n"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, emptyError());
  EXPECT_THAT(clockRuns(host), Contains(kSetTime));
}

TEST_F(SettingsEndpointsTest, HeadChangesNothing) {
  host.On("date \"+%Y-%m-%dT%H:%M:%S\"", testing::Output("2024-05-01T14:03:09\n"));
  // Even with an unparseable value, HEAD answers 200 and runs nothing under sudo.
  auto a = Fetch("HEAD", "/api/datetime", R"([{"name": "datetime", "value": "bogus"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(position("sudo"), -1);
}

TEST_F(SettingsEndpointsTest, WhenNtpCannotBeSwitchedOffTheClockIsLeftAlone) {
  // The key matches the sed command exactly, its trailing space included; its failure ends the
  // request before any clock tool runs.
  host.On("sudo sed -i '/^server/d' /etc/chrony/chrony.conf ", testing::Exit(1));
  auto a =
      Fetch("POST", "/api/datetime", R"([{"name": "datetime", "value": "2024-05-01T14:03:09"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, errorJSON(base::StatusExecutingCommandError, "exit status 1"));
  EXPECT_THAT(clockRuns(host), IsEmpty());
}

struct ClockCase {
  const char* name;
  bool setTimeFails;
  bool dateFails;
  bool hwclockFails;
  std::vector<std::vector<std::string>> runs;
  std::string body;
  friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class ClockFallbackTest : public SettingsEndpointsTest,
                          public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockFallbackTest, FallsBackToDateAndTheHardwareClock) {
  const auto& c = GetParam();
  // A failing rule exits 1, a succeeding one prints nothing.
  const auto outcome = [](bool fails) { return fails ? testing::Exit(1) : testing::Output(""); };
  host.On("sudo timedatectl set-time 2024-05-01 14:03:09", outcome(c.setTimeFails));
  host.On("sudo date -s 2024-05-01 14:03:09", outcome(c.dateFails));
  host.On("sudo hwclock --systohc", outcome(c.hwclockFails));
  auto a =
      Fetch("PUT", "/api/datetime", R"([{"name": "datetime", "value": "2024-05-01 14:03:09"}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, c.body);
  EXPECT_EQ(clockRuns(host), c.runs);
  // Once by the NTP change, and once more after the clock was set.
  EXPECT_EQ(host.Count("sudo systemctl restart cron"), c.body == emptyError() ? 2u : 1u);
}

// timedatectl alone when it works; when it fails, date -s and then hwclock --systohc; a failing
// date stops before hwclock, and a failing hwclock still fails the request with exit status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockFallbackTest,
    ::testing::Values(
        ClockCase{"TimedatectlWorks", false, false, false, {kSetTime}, emptyError()},
        ClockCase{
            "DateAndHwclock", true, false, false, {kSetTime, kDateSet, kHwclock}, emptyError()},
        ClockCase{"DateFails",
                  true,
                  true,
                  false,
                  {kSetTime, kDateSet},
                  errorJSON(base::StatusExecutingCommandError, "exit status 1")},
        ClockCase{"HwclockFails",
                  true,
                  false,
                  true,
                  {kSetTime, kDateSet, kHwclock},
                  errorJSON(base::StatusExecutingCommandError, "exit status 1")}),
    testing::CaseName());

struct BadTimeCase {
  const char* name;
  const char* pairs;
  const char* shown;  // the received text, as the message quotes it
  // The reason most cases share; the calendar cases give their own.
  const char* why = "expected YYYY-MM-DD HH:MM:SS";
  friend void PrintTo(const BadTimeCase& c, std::ostream* os) { *os << c.name; }
};

class BadDateTimeTest : public SettingsEndpointsTest,
                        public ::testing::WithParamInterface<BadTimeCase> {};

TEST_P(BadDateTimeTest, NeverReachesAClockTool) {
  const auto& c = GetParam();
  auto a = Fetch("POST", "/api/datetime", c.pairs);
  ASSERT_TRUE(a);
  // The message quotes the received text, then the reason after a colon, under the
  // executing-command error code.
  EXPECT_EQ(a->body, errorJSON(base::StatusExecutingCommandError,
                               std::string("invalid date and time ") + c.shown + ": " +
                                   c.why));
  // Refused before anything changed: no clock tool, and NTP is still on.
  EXPECT_THAT(clockRuns(host), IsEmpty());
  EXPECT_EQ(position("sudo"), -1);
  EXPECT_THAT(chrony.Lines(), Contains("server a.example minpoll 4 maxpoll 6"));
}

// Options and extra text are refused by form, impossible dates by calendar, with the month's day
// count in the reason: 30 for April, 28 for February 2023 and 2100, 29 for February 2024.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDateTimeTest,
    ::testing::Values(
        BadTimeCase{"AnOption", R"([{"name": "datetime", "value": "-H host"}])", "\"-H host\""},
        BadTimeCase{"OptionAfterTheDate",
                    R"([{"name": "datetime", "value": "2024-05-01T14:03:09 -H host"}])",
                    "\"2024-05-01T14:03:09 -H host\""},
        BadTimeCase{
            "TwoLines",
            R"([{"name": "datetime", "value": "2024-05-01T14:03:09\n2024-05-02T00:00:00"}])",
            "\"2024-05-01T14:03:09\\n2024-05-02T00:00:00\""},
        BadTimeCase{"DateOnly", R"([{"name": "datetime", "value": "2024-05-01"}])",
                    "\"2024-05-01\""},
        BadTimeCase{"WithAZone", R"([{"name": "datetime", "value": "2024-05-01T14:03:09Z"}])",
                    "\"2024-05-01T14:03:09Z\""},
        BadTimeCase{"Missing", R"([{"name": "ntpEnable", "value": "true"}])", "\"\""},
        BadTimeCase{"Relative", R"([{"name": "datetime", "value": "tomorrow"}])", "\"tomorrow\""},
        // The right form, but no moment of the calendar: refused before NTP is switched off.
        BadTimeCase{"NoSuchMonthDayOrTime",
                    R"([{"name": "datetime", "value": "2024-13-45 25:61:61"}])",
                    "\"2024-13-45 25:61:61\"", "expected a month of 01 to 12"},
        BadTimeCase{"MonthZero", R"([{"name": "datetime", "value": "2024-00-10T10:00:00"}])",
                    "\"2024-00-10T10:00:00\"", "expected a month of 01 to 12"},
        BadTimeCase{"DayZero", R"([{"name": "datetime", "value": "2024-05-00T10:00:00"}])",
                    "\"2024-05-00T10:00:00\"", "expected a day of 01 to 31 in 2024-05"},
        BadTimeCase{"ThirtyFirstOfAThirtyDayMonth",
                    R"([{"name": "datetime", "value": "2024-04-31T10:00:00"}])",
                    "\"2024-04-31T10:00:00\"", "expected a day of 01 to 30 in 2024-04"},
        BadTimeCase{"TwentyNinthOfFebruaryOutsideALeapYear",
                    R"([{"name": "datetime", "value": "2023-02-29T10:00:00"}])",
                    "\"2023-02-29T10:00:00\"", "expected a day of 01 to 28 in 2023-02"},
        BadTimeCase{"CenturyThatIsNoLeapYear",
                    R"([{"name": "datetime", "value": "2100-02-29T10:00:00"}])",
                    "\"2100-02-29T10:00:00\"", "expected a day of 01 to 28 in 2100-02"},
        BadTimeCase{"ThirtiethOfFebruaryInALeapYear",
                    R"([{"name": "datetime", "value": "2024-02-30T10:00:00"}])",
                    "\"2024-02-30T10:00:00\"", "expected a day of 01 to 29 in 2024-02"},
        BadTimeCase{"Hour24", R"([{"name": "datetime", "value": "2024-05-01T24:00:00"}])",
                    "\"2024-05-01T24:00:00\"", "expected an hour of 00 to 23"},
        BadTimeCase{"Minute60", R"([{"name": "datetime", "value": "2024-05-01T23:60:00"}])",
                    "\"2024-05-01T23:60:00\"", "expected a minute of 00 to 59"},
        BadTimeCase{"Second60", R"([{"name": "datetime", "value": "2024-05-01T23:59:60"}])",
                    "\"2024-05-01T23:59:60\"", "expected a second of 00 to 59"},
        BadTimeCase{"BeforeTheClocksEpoch",
                    R"([{"name": "datetime", "value": "1969-12-31T23:59:59"}])",
                    "\"1969-12-31T23:59:59\"", "expected a year from 1970"}),
    testing::CaseName());

// The calendar's edges that exist are set.
TEST_F(SettingsEndpointsTest, EveryDayOfTheCalendarIsTaken) {
  // 2024-02-29 and 2000-02-29 fall in leap years, 2000 being a century divisible by 400, unlike
  // 2100 refused above; 1970-01-01 00:00:00 is the first moment accepted. The space form is passed
  // to set-time unchanged.
  for (const char* moment : {"2024-02-29 23:59:59", "2000-02-29 00:00:00", "2023-12-31 12:30:45",
                             "1970-01-01 00:00:00"}) {
    SCOPED_TRACE(moment);
    auto a = Fetch("POST", "/api/datetime",
                   std::string(R"([{"name": "datetime", "value": ")") + moment + R"("}])");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, emptyError());
    EXPECT_THAT(clockRuns(host),
                Contains(std::vector<std::string>{"sudo", "timedatectl", "set-time", moment}));
  }
}

}  // namespace
}  // namespace trellick::api
