/*
 * Tests how build_engine picks and switches engines. Unless the engine variable names something
 * else, it builds a FallbackEngine that on each start asks the fake agent-desktop for its
 * permissions and, if accessibility is granted, runs agent-desktop; otherwise it starts the fake
 * cua-driver daemon and logs a fallback line. A later start that finds permission granted stops
 * that daemon first, while a request already under way finishes on the engine it began on. The
 * last tests check where the helper and cua-driver programs are looked up.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "engine/agent_desktop_engine.h"
#include "engine/cua_driver_engine.h"
#include "engine/fallback_engine.h"
#include "fake_scenario.h"
#include "orv/log.h"
#include "orv/temp.h"
#include "test_paths.h"

namespace orv::computer::engine {
namespace {

using namespace std::chrono_literals;
using orv::test::FakeScenario;
using orv::test::fixture_path;

// Permission replies in the helper's envelope form; only the accessibility state differs.
constexpr const char* kGranted = R"({"ok":true,"data":{"accessibility":{"state":"granted"}}})";
constexpr const char* kDenied = R"({"ok":true,"data":{"accessibility":{"state":"denied"}}})";

class LogLines {
 public:
  LogLines() {
    // The sink may be called from other threads, so lines_ is guarded by mu_; the destructor
    // removes the sink before the object goes away.
    id_ = add_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(r.target + " " + r.text);
    });
  }
  ~LogLines() { remove_log_sink(id_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int id_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls for up to three seconds until kill with signal 0 fails, meaning the process no longer
// exists.
bool gone(int pid) {
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

EngineConfig fake_config() {
  EngineConfig c;
  c.agent_desktop_path = fixture_path("fake_agent_desktop");
  c.cua_driver_path = fixture_path("fake_cua_driver");
  return c;
}

TEST(EngineSelection, TheEngineVariableChoosesThePairOrCuaDriverAlone) {
  struct Case {
    std::optional<std::string> engine;
    bool pair;
  };
  // Only an unset engine or exactly "agent-desktop" gives the pair; case and whitespace
  // differences, like any other value, pick cua-driver alone.
  const Case cases[] = {{std::nullopt, true},           {"agent-desktop", true}, {"Agent-Desktop", false},
                        {"cua-driver", false},          {"agent-desktop ", false}, {"anything", false}};
  for (const auto& c : cases) {
    EngineConfig config = fake_config();
    config.engine = c.engine;
    EnginePtr e = build_engine(config, EngineContext{});
    EXPECT_EQ(dynamic_cast<FallbackEngine*>(e.get()) != nullptr, c.pair) << c.engine.value_or("(unset)");
    EXPECT_EQ(dynamic_cast<CuaDriverEngine*>(e.get()) != nullptr, !c.pair) << c.engine.value_or("(unset)");
    EXPECT_EQ(e->name(), c.pair ? "agent-desktop" : "cua-driver");
    // Building an engine starts nothing.
    EXPECT_FALSE(e->is_running());
  }
  // An empty variable counts as unset.
  ::setenv("ORVANTA_COMPUTER_ENGINE", "", 1);
  EXPECT_FALSE(engine_config_from_env().engine.has_value());
  ::setenv("ORVANTA_COMPUTER_ENGINE", "cua-driver", 1);
  EXPECT_EQ(build_engine(engine_config_from_env(), EngineContext{})->name(), "cua-driver");
  ::unsetenv("ORVANTA_COMPUTER_ENGINE");
}

TEST(EngineSelection, AgentDesktopWhenItsPermissionsSayGranted) {
  FakeScenario s;
  s.reply("permissions", {{"stdout", kGranted}});
  LogLines log;
  EnginePtr e = build_engine(fake_config(), EngineContext{});
  EXPECT_TRUE(e->available({}));
  // Granted permissions start agent-desktop directly, with no cua-driver daemon and no fallback
  // log.
  EXPECT_EQ(e->start({}), "1.4.0");
  EXPECT_EQ(e->name(), "agent-desktop");
  EXPECT_TRUE(e->is_running());
  EXPECT_TRUE(s.runs("serve").empty());
  EXPECT_TRUE(log.lines().empty());
  e->stop();
  EXPECT_FALSE(e->is_running());
}

TEST(EngineSelection, CuaDriverOtherwiseAndTheSwitchBack) {
  FakeScenario s;
  // Each start consumes the next permissions reply in turn: denied, then unparseable, then
  // granted.
  s.reply("permissions", Json::array({{{"stdout", kDenied}}, {{"stdout", "garbage"}}, {{"stdout", kGranted}}}));
  LogLines log;
  EnginePtr e = build_engine(fake_config(), EngineContext{std::nullopt, "com.orvanta.desktop", std::nullopt});
  EXPECT_EQ(e->start({}), "0.41.2");
  EXPECT_EQ(e->name(), "cua-driver");
  EXPECT_TRUE(e->is_running());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"orv_computer::engine computer-engine-fallback engine=cua-driver"});

  // Still not available: the running daemon is kept, not restarted.
  EXPECT_EQ(e->start({}), "0.41.2");
  EXPECT_EQ(s.runs("serve").size(), 1u);
  // The unparseable reply counts as not granted and logs the fallback again.
  EXPECT_EQ(log.lines().size(), 2u);

  // Available again: cua-driver's daemon is stopped before agent-desktop starts.
  auto serve = s.runs("serve")[0];
  // The daemon's fourth argument is a path in its own folder; that folder must be gone once the
  // daemon stops.
  std::filesystem::path folder = std::filesystem::path(serve["argv"][3].get<std::string>()).parent_path();
  EXPECT_EQ(e->start({}), "1.4.0");
  EXPECT_EQ(e->name(), "agent-desktop");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(gone(serve["pid"]));
}

TEST(EngineSelection, APerformUnderWayFinishesOnItsEngine) {
  FakeScenario s;
  // The first start falls back; the second sees granted and switches while list_apps, delayed 600
  // ms, is still running on cua-driver.
  s.reply("permissions", Json::array({{{"stdout", kDenied}}, {{"stdout", kGranted}}}));
  s.reply("list_apps", {{"sleep_ms", 600}, {"stdout", R"({"apps":["from cua-driver"]})"}});
  EnginePtr e = build_engine(fake_config(), EngineContext{});
  ASSERT_EQ(e->start({}), "0.41.2");
  std::expected<ToolOutput, std::string> slow;
  std::jthread step([&] { slow = e->perform("list_apps", Json::object(), {}); });
  for (int i = 0; i < 200 && s.runs("list_apps").empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // the client has reached the daemon
  EXPECT_EQ(e->start({}), "1.4.0");
  step.join();
  ASSERT_TRUE(slow.has_value()) << slow.error();
  // The result comes from cua-driver even though the switch happened mid-request.
  EXPECT_EQ(slow->structured, Json::parse(R"({"apps":["from cua-driver"]})"));
  e->stop();
}

TEST(EngineSelection, WithoutAnAgentDesktopProgramEveryStartFallsBack) {
  FakeScenario s;
  LogLines log;
  EngineConfig config;
  config.cua_driver_path = fixture_path("fake_cua_driver");
  EnginePtr e = build_engine(config, EngineContext{});
  EXPECT_EQ(e->start({}), "0.41.2");
  EXPECT_EQ(e->start({}), "0.41.2");
  // With no agent-desktop path no permissions are asked, and each start logs the fallback.
  EXPECT_TRUE(s.runs("permissions").empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>(2, "orv_computer::engine computer-engine-fallback engine=cua-driver")));
  e->stop();
}

TEST(EngineSelection, TheHelperPathComesFromTheResourceFolder) {
  FakeScenario s;
  s.reply("permissions", {{"stdout", kGranted}});
  auto resources = unique_temp_path("orv-res-").value();
  EngineConfig config = fake_config();
  EnginePtr e = build_engine(config, EngineContext{resources, std::nullopt, std::nullopt});
  EXPECT_TRUE(e->start({}).has_value());
  auto runs = s.runs("permissions");
  ASSERT_EQ(runs.size(), 1u);
  // With a resource folder the helper path lies under its bin/agent-desktop/x64 and is passed
  // through the environment.
  EXPECT_EQ(runs[0]["env"]["AGENT_DESKTOP_MACOS_HELPER_PATH"],
            (resources / "bin" / "agent-desktop" / "x64" / "agent-desktop-macos-helper").string());

  // Without a resource folder: beside the program.
  FakeScenario s2;
  s2.reply("permissions", {{"stdout", kGranted}});
  EnginePtr beside = build_engine(config, EngineContext{});
  EXPECT_TRUE(beside->start({}).has_value());
  EXPECT_EQ(s2.runs("permissions")[0]["env"]["AGENT_DESKTOP_MACOS_HELPER_PATH"],
            (fixture_path("fake_agent_desktop").parent_path() / "agent-desktop-macos-helper").string());
  remove_tree_quietly(resources);
}

TEST(EngineSelection, CuaDriverPathFromTheResourceFolder) {
  auto resources = unique_temp_path("orv-res-").value();
  std::filesystem::create_directories(resources / "bin");
  // No cua_driver_path is configured, so the engine finds cua-driver under the resource folder's
  // bin.
  std::filesystem::copy_file(fixture_path("fake_cua_driver"), resources / "bin" / "cua-driver");
  FakeScenario s;
  EngineConfig config;
  config.engine = "cua-driver";
  EnginePtr e = build_engine(config, EngineContext{resources, std::nullopt, std::nullopt});
  EXPECT_EQ(e->start({}), "0.41.2");
  EXPECT_TRUE(e->available({}));
  e->stop();
  remove_tree_quietly(resources);
}

}  // namespace
}  // namespace orv::computer::engine
