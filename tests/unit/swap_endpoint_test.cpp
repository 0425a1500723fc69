// The swap endpoint, /api/set-swap, called directly: switching and resizing swap through the
// scripts, refusals that change nothing, and saving the choice without losing other changes.
#include "api/swap_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/handlers.h"
#include "base/json.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"

namespace trellick::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(SwapSizeFits, LeavesTheMarginFree) {
  const detail::SwapRoom room{kSwapMargin + 2048 * kMiB, 0};
  EXPECT_TRUE(detail::SwapSizeFits(2048, room));
  EXPECT_FALSE(detail::SwapSizeFits(2049, room));
  EXPECT_FALSE(detail::SwapSizeFits(0, room));
  EXPECT_FALSE(detail::SwapSizeFits(-1, room));
  // The swap file in place is replaced: its space counts.
  EXPECT_TRUE(detail::SwapSizeFits(3072, {kSwapMargin + 2048 * kMiB, 1024 * kMiB}));
  EXPECT_FALSE(detail::SwapSizeFits(1, {kSwapMargin / 2, 0}));
  EXPECT_FALSE(detail::SwapSizeFits(INT64_MAX, room));
}

class ScopedSwapRoom {
 public:
  explicit ScopedSwapRoom(detail::SwapRoomProbe probe)
      : previous_(detail::ReplaceSwapRoomProbe(std::move(probe))) {}
  ~ScopedSwapRoom() { detail::ReplaceSwapRoomProbe(std::move(previous_)); }
  ScopedSwapRoom(const ScopedSwapRoom&) = delete;
  ScopedSwapRoom& operator=(const ScopedSwapRoom&) = delete;

 private:
  detail::SwapRoomProbe previous_;
};

constexpr const char* kConfigFile = R"({
	"networkName": "eth0",
	"logsHost": "192.0.2.50",
	"rtoMin": "10ms",
	"swapEnabled": true,
	"swapSize": 1024,
	"swapFirstRunDisableDone": true,
	"appVersion": "1"
})";

class SwapEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("config/config.json", kConfigFile);
    dir.Write("resources/config.json", kConfigFile);
    host.On("sudo scripts/get-network-interface.sh", testing::Output("eth0\n"));
    // What the agent holds in memory: loaded at start, since changed by another task.
    config::AppConfig settings;
    ASSERT_EQ(base::json::Unmarshal(kConfigFile, settings), std::nullopt);
    settings.LogsHost = "198.51.100.9";
    config.Set(settings);
  }

  ResponseWriter Serve(const std::string& query) {
    Request r;
    r.Method = "GET";
    r.RequestURI = "/api/set-swap?" + query;
    r.Path = "/api/set-swap";
    r.RawQuery = query;
    ResponseWriter w;
    swapHandler(w, r);
    return w;
  }

  config::AppConfig Saved() {
    config::AppConfig saved;
    EXPECT_EQ(base::json::Unmarshal(dir.Read("config/config.json"), saved), std::nullopt);
    return saved;
  }

  testing::ScopedWorkDir dir;
  testing::ScopedConfig config;
  testing::LogCapture log;
  testing::StdoutCapture out;
  testing::FakeRunner host;
  ScopedSwapRoom room{[]() -> base::Result<detail::SwapRoom> {
    return detail::SwapRoom{kSwapMargin + 3072 * kMiB, 1024 * kMiB};
  }};
};

std::vector<std::string> swapCommands(const testing::FakeRunner& host) {
  std::vector<std::string> out;
  for (const auto& c : host.Commands()) {
    if (c.find("swap.sh") != std::string::npos) out.push_back(c);
  }
  return out;
}

TEST_F(SwapEndpointTest, ANewSizeWhileOnSwitchesTheOldOffFirst) {
  const ResponseWriter w = Serve("swap=1&size=2048");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), R"({"error":"","status":"Success"})");
  EXPECT_THAT(
      swapCommands(host),
      ElementsAre("sudo chmod +x scripts/disable-swap.sh", "sudo scripts/disable-swap.sh",
                  "sudo chmod +x scripts/enable-swap.sh", "sudo scripts/enable-swap.sh 2048"));
  EXPECT_EQ(Saved().SwapEnabled, true);
  EXPECT_EQ(Saved().SwapSize, 2048);
  EXPECT_EQ(config::Config()->SwapEnabled, true);
  EXPECT_EQ(config::Config()->SwapSize, 2048);
  // The file's record is saved: a log collector learnt in memory stays out of the file (where it
  // would count as configured from the next start on), and stays in memory.
  EXPECT_EQ(Saved().LogsHost, "192.0.2.50");
  EXPECT_EQ(config::Config()->LogsHost, "198.51.100.9");
}

// An edit of the file since the start is kept, and a start whose load failed (nothing in memory)
// does not make a change write a record of empty settings.
TEST_F(SwapEndpointTest, TheFileIsChangedNotReplacedByWhatIsInMemory) {
  std::string edited = kConfigFile;
  edited.replace(edited.find("10ms"), 4, "20ms");
  dir.Write("config/config.json", edited);
  config.Set(config::AppConfig{});
  EXPECT_EQ(Serve("swap=0").Body(), R"({"error":"","status":"Success"})");
  EXPECT_EQ(Saved().RtoMin, "20ms");
  EXPECT_EQ(Saved().LogsHost, "192.0.2.50");
  EXPECT_EQ(Saved().SwapEnabled, false);
  EXPECT_EQ(config::Config()->SwapEnabled, false);
  EXPECT_EQ(config::Config()->RtoMin, "");
}

// A request looks for the default interface once: waiting for one would hold every other host
// change (the address change that would repair the route among them) behind it.
TEST_F(SwapEndpointTest, TheLoadNeverWaitsForTheInterface) {
  config::detail::interfaceWait() = {std::chrono::seconds(2), std::chrono::milliseconds(10)};
  host.On("sudo scripts/get-network-interface.sh", testing::Output(""));
  EXPECT_EQ(Serve("swap=0").Body(), R"({"error":"","status":"Success"})");
  config::detail::interfaceWait() = {};
  EXPECT_EQ(host.Count("sudo scripts/get-network-interface.sh"), 1u);
  EXPECT_EQ(config::Config()->NetworkName, "eth0");
}

TEST_F(SwapEndpointTest, OffWithoutSizeKeepsTheSize) {
  EXPECT_EQ(Serve("swap=0").Body(), R"({"error":"","status":"Success"})");
  EXPECT_THAT(swapCommands(host),
              ElementsAre("sudo chmod +x scripts/disable-swap.sh", "sudo scripts/disable-swap.sh"));
  EXPECT_EQ(Saved().SwapEnabled, false);
  EXPECT_EQ(Saved().SwapSize, 1024);
}

// The answer and the saved settings agree: a change the script could not make is not saved, and one
// that cannot be saved is not a success.
TEST_F(SwapEndpointTest, AFailingScriptOrSaveIsAnsweredAndNothingSaysOtherwise) {
  host.On("sudo scripts/enable-swap.sh 512", testing::Exit(2, "no space\n"));
  EXPECT_EQ(Serve("swap=1&size=512").Body(), R"({"error":"exit status 2","status":"Failed"})");
  EXPECT_EQ(dir.Read("config/config.json"), kConfigFile);
  EXPECT_EQ(config::Config()->SwapSize, 1024);

  host.Handle([](const testing::Call& call) -> std::optional<testing::Outcome> {
    if (call.command == "sudo scripts/enable-swap.sh 2048") std::remove("config/config.json");
    return std::nullopt;
  });
  const std::string answer = Serve("swap=1&size=2048").Body();
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("status":"Failed")"));
  EXPECT_THAT(answer, ::testing::HasSubstr("config/config.json"));
  EXPECT_EQ(config::Config()->SwapSize, 1024);
}

TEST_F(SwapEndpointTest, AChangeMadeMeanwhileByAnotherTaskIsKept) {
  host.Handle([](const testing::Call& call) -> std::optional<testing::Outcome> {
    if (call.command != "sudo scripts/enable-swap.sh 2048") return std::nullopt;
    config::UpdateConfig([](config::AppConfig& c) { c.LogsHost = "203.0.113.7"; });
    return testing::Output("");
  });
  EXPECT_EQ(Serve("swap=1&size=2048").Body(), R"({"error":"","status":"Success"})");
  EXPECT_EQ(config::Config()->LogsHost, "203.0.113.7");
  EXPECT_EQ(config::Config()->SwapSize, 2048);
  EXPECT_EQ(Saved().SwapSize, 2048);
}

TEST_F(SwapEndpointTest, AConfigurationThatCannotBeLoadedIsAnswered) {
  dir.Write("config/config.json", "{broken");
  const ResponseWriter w = Serve("swap=1");
  auto answer = base::json::Parse(w.Body());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["status"], "Failed");
  EXPECT_NE((*answer)["error"], "");
  EXPECT_THAT(swapCommands(host), IsEmpty());
}

struct RefusedSwap {
  const char* name;
  std::string query;
  std::string error;
  friend void PrintTo(const RefusedSwap& c, std::ostream* os) { *os << c.name; }
};

class SwapRefusal : public SwapEndpointTest, public ::testing::WithParamInterface<RefusedSwap> {};

// A refused request runs nothing, loads nothing and saves nothing.
TEST_P(SwapRefusal, ChangesNothing) {
  const ResponseWriter w = Serve(GetParam().query);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  std::string error;
  base::json::WriteString(error, GetParam().error);
  EXPECT_EQ(w.Body(), R"({"error":)" + error + R"(,"status":"Failed"})");
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(dir.Read("config/config.json"), kConfigFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapRefusal,
    ::testing::Values(
        RefusedSwap{"NoParameters", "", "invalid parameter value"},
        RefusedSwap{"SwapNotABit", "swap=yes", "invalid parameter value"},
        RefusedSwap{"SizeNotANumber", "swap=1&size=2G", "invalid size parameter"},
        RefusedSwap{"SizeWithCommand", "swap=1&size=512%3Breboot", "invalid size parameter"},
        RefusedSwap{"SizeZero", "swap=1&size=0", "invalid size parameter"},
        RefusedSwap{"SizeNegative", "swap=1&size=-512", "invalid size parameter"},
        RefusedSwap{"SizeOverflows", "swap=1&size=99999999999999999999", "invalid size parameter"},
        // 3072 MiB free beyond the margin and the 1024 MiB file in place.
        RefusedSwap{"SizeBeyondTheRoom", "swap=1&size=4097", "invalid size parameter"},
        RefusedSwap{"SizeBeyondTheRoomWhileOff", "swap=0&size=1000000", "invalid size parameter"}),
    testing::CaseName());

TEST_F(SwapEndpointTest, TheLargestSizeTheRoomHoldsIsTaken) {
  EXPECT_EQ(Serve("swap=1&size=%2B4096").Body(), R"({"error":"","status":"Success"})");
  EXPECT_EQ(Saved().SwapSize, 4096);
}

}  // namespace
}  // namespace trellick::api
