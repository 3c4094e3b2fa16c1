// agent-browser runs (the fake helper as a real child process): the run's contract, the
// identity check around it, DevTools calls, the page identity and the page step's outcomes.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "browser_fixture.h"
#include "engine/browser/page_scripts.h"
#include "log_capture.h"
#include "orv/base64.h"
#include "records/browser_target.h"
#include "safety/guard.h"

namespace orv::computer::engine {
namespace {

namespace fs = std::filesystem;
using orv::test::FakeScenario;

// Builds a fake reply whose stdout is the helper's JSON envelope, success true with the given
// data.
Json ok_data(const Json& data) { return {{"stdout", Json{{"success", true}, {"data", data}}.dump()}}; }

// Fixture in which the fake host owns a browser on port 24242 and the stored port file points at
// it, so the engine's steps go to that browser.
class BrowserCalls : public BrowserEngineTest {
 protected:
  BrowserCalls() {
    host->own_browser(24242, profile);
    std::filesystem::create_directories(state_dir);
    write_stored_port(port_file, 24242, std::nullopt);
  }
  // The connection used by devtools_call and page_identity: the fake helper, its config file in
  // the state folder, and browser-1 on port 24242.
  BrowserConnection connection() {
    return BrowserConnection{orv::test::fixture_path("fake_agent_browser"), state_dir / "agent-browser.json",
                             "browser-1", 24242};
  }
  std::vector<Json> runs(const std::string& key = "") { return scenario.runs(key); }
  ToolOutput step(const Json& args, const ResolvedBrowserTarget* resolved = nullptr, std::stop_token stop = {}) {
    return engine->browser_input_step(args, resolved, stop);
  }
};

// Conflicting AGENT_BROWSER_ variables are put into the test's own environment. This shows the
// engine replaces them with its own six, while names outside that exact prefix (lower case, or no
// trailing underscore) pass through unchanged. They are unset right after the step so later tests
// don't inherit them.
TEST_F(BrowserCalls, TheHelperGetsExactlyTheSixVariablesItsFolderAndItsInput) {
  ::setenv("AGENT_BROWSER_SESSION", "mine", 1);
  ::setenv("AGENT_BROWSER_EXECUTABLE_PATH", "/tmp/evil", 1);
  ::setenv("agent_browser_lower", "kept", 1);
  ::setenv("AGENT_BROWSER", "kept too", 1);
  ToolOutput out = step({{"op", "act"}, {"action", "fill"}, {"target", "@e1"}, {"text", "hi -- there"}});
  ::unsetenv("AGENT_BROWSER_SESSION");
  ::unsetenv("AGENT_BROWSER_EXECUTABLE_PATH");
  ::unsetenv("agent_browser_lower");
  ::unsetenv("AGENT_BROWSER");
  EXPECT_EQ(out.text, "Browser step completed.");
  auto batch = runs("batch");
  ASSERT_EQ(batch.size(), 1u);
  Json env = batch[0]["env"];
  Json ours = Json::object();
  // Only prefixed keys are collected, so the comparison below is exact: a seventh variable or a
  // leaked parent value fails it.
  for (auto it = env.begin(); it != env.end(); ++it)
    if (it.key().starts_with("AGENT_BROWSER_")) ours[it.key()] = it.value();
  EXPECT_EQ(ours, (Json{{"AGENT_BROWSER_SESSION", "orvanta"},
                        {"AGENT_BROWSER_NAMESPACE", "orvanta"},
                        {"AGENT_BROWSER_CONTENT_BOUNDARIES", "1"},
                        {"AGENT_BROWSER_NO_VERSION_CHECK", "1"},
                        {"AGENT_BROWSER_IDLE_TIMEOUT_MS", "900000"},
                        {"AGENT_BROWSER_CONFIG", (state_dir / "agent-browser.json").string()}}));
  EXPECT_EQ(env["agent_browser_lower"], "kept");
  EXPECT_EQ(env["AGENT_BROWSER"], "kept too");
  EXPECT_EQ(batch[0]["cwd"], state_dir.string());
  // The fill's text goes as a JSON batch on stdin, so text containing -- never reaches the command
  // line.
  EXPECT_EQ(batch[0]["stdin"], R"([["fill","@e1","hi -- there"]])");
  // The command line holds only the DevTools websocket URL, built from the port and browser id,
  // plus fixed batch flags.
  EXPECT_EQ(batch[0]["argv"], (Json{"--cdp", "ws://127.0.0.1:24242/devtools/browser/browser-1", "batch", "--bail",
                                    "--json", "--omit-command"}));
}

TEST_F(BrowserCalls, ARunIsStoppableBoundedInTimeAndItsOutputBounded) {
  // The tabs read sleeps 20 s. The stopper waits until that run has started and then stops it, so
  // the stop lands mid-run.
  scenario.reply("tab", {{"sleep_ms", 20000}});
  std::stop_source stop;
  std::jthread stopper([&] {
    orv::test::eventually([&] { return runs("tab").size() == 1; });
    stop.request_stop();
  });
  EXPECT_EQ(step({{"op", "read"}, {"view", "tabs"}}, nullptr, stop.get_token()).text, "Stopped.");
  stopper.join();

  // The default limit is 40 s. make_engine with 300 ms gives a short limit that exercises the
  // timeout path against the helper's 20 s sleep.
  EXPECT_EQ(kBrowserCliTimeout, std::chrono::seconds(40));
  EXPECT_EQ(SystemBrowserCli().timeout(), std::chrono::seconds(40));
  engine = make_engine(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  ToolOutput timed_out = step({{"op", "read"}, {"view", "tabs"}});
  EXPECT_EQ(timed_out.text, "The browser step took too long.");
  EXPECT_TRUE(timed_out.failed && timed_out.timed_out) << "cut off at the limit: it may have acted";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << "well before the helper's 20 s";
  // kill with signal 0 failing means the pid no longer exists, so each stopped or timed-out helper
  // was ended rather than left running.
  for (const Json& run : runs("tab")) {
    int pid = run["pid"];
    EXPECT_TRUE(orv::test::eventually([&] { return ::kill(pid, 0) != 0; })) << "the helper is gone";
  }

  // Blanks past the cap are read to the end, and a read of nothing but blanks is done.
  engine = make_engine();
  // The fake pads stdout with one more blank than the cap before the page text, yet the text still
  // arrives whole and trimmed.
  scenario.reply("snapshot", {{"pad_stdout", kMaxBrowserCliOutput + 1}, {"stdout", "the page"}});
  ToolOutput blanks = step({{"op", "read"}});
  EXPECT_EQ(blanks.text, "the page");
  EXPECT_FALSE(blanks.failed);

  // A program that can't be launched is a failed run, not a cut-off one.
  auto missing = SystemBrowserCli().run(state_dir / "no-such-program", {}, BrowserCliCall{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "The browser engine couldn't run.");
  EXPECT_FALSE(missing.error().cut_off);
}

// A helper that prints far more than is kept (20 MB): it is read to its end with its head and
// tail kept. A read gives the first 40000 characters, a failed run the last 600, and a reply that
// must be read as one JSON document was cut, so it tells nothing.
TEST_F(BrowserCalls, OutputPastTheCapKeepsItsHeadAndTail) {
  const std::string line = "The page says hello. ";  // 21 bytes
  const std::size_t times = 1000000;
  // One part repeated a million times: 21 bytes × 1,000,000 = 21,000,000 bytes, far past the cap.
  const std::string past_the_cap = Json::array({Json::array({line, times})}).dump();
  auto many = [&](Json reply) {
    reply["stdout_parts"] = Json::parse(past_the_cap);
    return reply;
  };
  std::string page;
  // 2000 copies make 42,000 bytes, enough to cover both the 40,000-character read and the
  // 600-character tail.
  for (int i = 0; i < 2000; ++i) page += line;

  scenario.reply("snapshot", many(Json::object()));
  ToolOutput read = step({{"op", "read"}});
  EXPECT_FALSE(read.failed);
  EXPECT_EQ(read.text, page.substr(0, 40000));

  // The same flood followed by "the end" and exit 1: the failure message is the last 600
  // characters of everything printed.
  scenario.reply("snapshot", many({{"stdout", "the end"}, {"exit", 1}}));
  ToolOutput failed = step({{"op", "read"}});
  EXPECT_TRUE(failed.failed);
  const std::string said = page + "the end";
  EXPECT_EQ(failed.text, "The browser step failed: " + said.substr(said.size() - 600));

  // A reply whose middle was dropped may still read as JSON (a long text shortened): it is not read.
  Json json_cut = {{"stdout_parts", Json::array({Json::array({R"({"success":true,"data":{"text":")", 1}),
                                                 Json::array({line, times}), Json::array({R"("}})", 1})})}};
  // This reply is valid JSON as a whole, but its middle falls past the cap and is dropped. The cut
  // flag must make the call refuse it instead of reading a shortened text.
  scenario.reply("get-attr-type", json_cut);
  auto data = devtools_call(*engine, connection(), {"get", "attr", "@e1", "type"}, {});
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "The browser didn't say what the page holds.");
  // The same trick on the batch reply's array form: the step fails instead of accepting a document
  // with its middle missing.
  json_cut["stdout_parts"][0][0] = R"([{"success":true,"text":")";
  json_cut["stdout_parts"][2][0] = R"("}])";
  scenario.reply("batch", json_cut);
  EXPECT_EQ(step({{"op", "act"}, {"action", "fill"}, {"target", "@e1"}, {"text", "hi"}}).text,
            "The browser input step failed.");

  // What the run keeps: the cap's head and the tail, however long the output.
  scenario.reply("snapshot", many(Json::object()));
  auto kept = SystemBrowserCli().run(orv::test::fixture_path("fake_agent_browser"), {"snapshot"},
                                     BrowserCliCall{{}, std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->stdout_cut);
  // The kept size is the cap plus the tail, however much more the helper printed.
  EXPECT_EQ(kept->stdout_text.size(), kMaxBrowserCliOutput + kBrowserCliOutputTail);
}

// A stop requested before the step must return Stopped and launch no helper run.
TEST_F(BrowserCalls, AStopBeforeTheRunStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  ToolOutput out = step({{"op", "read"}}, nullptr, stop.get_token());
  EXPECT_EQ(out.text, "Stopped.");
  EXPECT_TRUE(runs("snapshot").empty());
}

// Every run is between two looks at the browser's id. A look that gets no answer in time (a busy
// computer) is made again, within 5 s in all: a browser that answers late is the same browser and
// the step runs; one that never answers is said to be so, never called changed; another id, or
// none, is a changed browser, however late it comes.
TEST_F(BrowserCalls, TheBrowserIsLookedAtBeforeAndAfterEveryRun) {
  // An id entry that makes the fake host give no answer to that look.
  const std::string late = FakeBrowserHost::kNoAnswer;
  const std::string_view ran_text = "the page";
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> looks;  // after the start's own two; the last repeats
    std::string_view text;
    bool ran;
    const char* warning;  // the one warning logged, if any
  };
  const std::vector<Case> cases = {
      {"unchanged", {"browser-1"}, ran_text, true, nullptr},
      {"gone before", {std::nullopt}, kChangedBeforeCallText, false, "computer-browser-changed-before-call"},
      {"another before", {"browser-2"}, kChangedBeforeCallText, false, "computer-browser-changed-before-call"},
      {"late before", {late, late, late, "browser-1"}, ran_text, true, nullptr},
      {"never before", {late}, kNoAnswerBeforeCallText, false, "computer-browser-no-answer-before-call"},
      {"late, then another before", {late, "browser-2"}, kChangedBeforeCallText, false,
       "computer-browser-changed-before-call"},
      {"another after", {"browser-1", "browser-2"}, kBrowserChangedDuringCallText, true,
       "computer-browser-changed-during-call"},
      {"late after", {"browser-1", late, late, "browser-1"}, ran_text, true, nullptr},
      {"never after", {"browser-1", late}, kBrowserNoAnswerAfterCallText, true, "computer-browser-no-answer-after-call"},
  };
  scenario.reply("snapshot", {{"stdout", std::string(ran_text)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv::test::LogCapture log;
    host->browsers[24242].ids = {"browser-1", "browser-1"};  // the start's version look and proof
    host->browsers[24242].ids.insert(host->browsers[24242].ids.end(), c.looks.begin(), c.looks.end());
    const std::size_t runs_before = runs("snapshot").size();
    const auto t0 = clock->steady_now();
    ToolOutput out = step({{"op", "read"}});
    const auto took = clock->steady_now() - t0;
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(runs("snapshot").size() - runs_before, c.ran ? 1u : 0u) << "whether the step ran";
    // Cut off part way only when it ran and the look after it failed.
    EXPECT_EQ(out.timed_out, c.ran && c.text != ran_text);
    for (const char* line : {"computer-browser-changed-before-call", "computer-browser-changed-during-call",
                             "computer-browser-no-answer-before-call", "computer-browser-no-answer-after-call"})
      EXPECT_EQ(log.lines(line).size(), c.warning != nullptr && std::string_view(line) == c.warning ? 1u : 0u) << line;
    // Each of the two looks waits at most its budget.
    EXPECT_LE(took, 2 * kBrowserIdLookBudget);
    // When the browser never answers before the run, the look keeps retrying for nearly its whole
    // budget. It lasts at least the budget less one request's timeout, because the last try may
    // begin just before the budget ends.
    if (c.text == kNoAnswerBeforeCallText) {
      EXPECT_GE(took, kBrowserIdLookBudget - kDevtoolsRequestTimeout) << "it looked again for a while";
      EXPECT_LE(took, kBrowserIdLookBudget);
    }
  }

  // A step stopped while the browser doesn't answer: stopped, nothing run, no more looks.
  host->browsers[24242].ids = {late};
  // The stop is already requested and the first look gets no answer, so the call gives up after
  // that single look and runs nothing.
  std::stop_source stop;
  stop.request_stop();
  const std::size_t runs_before = runs().size();
  const int looks_before = host->id_looks;
  auto stopped = devtools_call(*engine, connection(), {"tab", "list"}, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Stopped.");
  EXPECT_EQ(runs().size(), runs_before);
  EXPECT_EQ(host->id_looks, looks_before + 1);
}

TEST_F(BrowserCalls, DevtoolsCallsGiveTheReplysDataOrOneSentence) {
  const std::string kNoAnswer = "The browser didn't say what the page holds.";
  // Each reply maps to either the data returned or the one failure sentence. Surrounding
  // whitespace is tolerated and a missing data field gives null. success must be the boolean true,
  // and exit 1 still yields data when the reply says success. An array, an empty output or success
  // false all fail.
  const std::vector<std::pair<Json, std::variant<Json, std::string>>> cases = {
      {ok_data({{"refs", Json::object()}}), Json{{"refs", Json::object()}}},
      {{{"stdout", "\n  {\"success\":true}  \n"}}, Json(nullptr)},
      {{{"stdout", R"({"success":true,"data":[1]})"}, {"exit", 1}}, Json::array({1})},
      {{{"stdout", R"({"success":"true","data":1})"}}, kNoAnswer},
      {{{"stdout", R"({"success":false,"error":"no page"})"}}, kNoAnswer},
      {{{"stdout", "[{\"success\":true}]"}}, kNoAnswer},
      {{{"stdout", ""}}, kNoAnswer},
  };
  for (const auto& [reply, expected] : cases) {
    scenario.reply("snapshot", reply);
    auto data = devtools_call(*engine, connection(), {"snapshot", "-c"}, {});
    if (const auto* text = std::get_if<std::string>(&expected)) {
      ASSERT_FALSE(data) << reply.dump();
      EXPECT_EQ(data.error(), *text);
    } else {
      ASSERT_TRUE(data) << reply.dump() << " " << data.error();
      EXPECT_EQ(*data, std::get<Json>(expected));
    }
  }
  // devtools_call puts --json before the subcommand and its arguments, unlike the batch step's
  // flags.
  EXPECT_EQ(runs("snapshot").back()["argv"],
            (Json{"--cdp", "ws://127.0.0.1:24242/devtools/browser/browser-1", "--json", "snapshot", "-c"}));
}

TEST_F(BrowserCalls, PageIdentityNamesTheActiveTabsDocument) {
  Json page = {{"url", "http://a.test/"}, {"origin", "http://a.test"}, {"timeOrigin", 17.5}};
  scenario.reply("eval-identity", ok_data({{"result", page}}));
  // The tab list mixes a non-object entry and two active tabs. The first active one is taken, and
  // its targetId is kept untrimmed.
  scenario.reply("tab", ok_data({{"tabs", {{{"active", false}, {"targetId", "A"}},
                                           "not a tab",
                                           {{"active", true}, {"targetId", " B "}},
                                           {{"active", true}, {"targetId", "C"}}}}}));
  auto id = page_identity(*engine, connection(), {});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, Json::array({" B ", page})) << "the first active tab, its id as given";
  // The identity script reaches the helper base64-encoded as the last argument. Its length is
  // pinned, so any edit to the script shows up here.
  EXPECT_EQ(runs("eval-identity")[0]["argv"].back(), base64_encode(kPageIdentityScript));
  EXPECT_EQ(kPageIdentityScript.size(), 83u);

  // active must be the boolean true. The string form means no active tab, which is a target
  // change, and no script runs.
  scenario.reply("tab", ok_data({{"tabs", {{{"active", "true"}, {"targetId", "A"}}}}}));
  EXPECT_EQ(page_identity(*engine, connection(), {}).error(), safety::kTargetChangedText);
  EXPECT_EQ(runs("eval-identity").size(), 1u) << "no script without an active tab";

  // An active tab with no targetId: the script still runs first, and only then does the missing id
  // fail the identity.
  scenario.reply("tab", ok_data({{"tabs", {{{"active", true}}}}}));
  EXPECT_EQ(page_identity(*engine, connection(), {}).error(), safety::kTargetChangedText);
  EXPECT_EQ(runs("eval-identity").size(), 2u) << "the script runs before the target id is looked at";

  scenario.reply("tab", ok_data({{"tabs", {{{"active", true}, {"targetId", "A"}}}}}));
  // A null timeOrigin fails the identity, while a missing origin is accepted.
  scenario.reply("eval-identity", ok_data({{"result", {{"url", "http://a.test/"}, {"timeOrigin", nullptr}}}}));
  EXPECT_EQ(page_identity(*engine, connection(), {}).error(), safety::kTargetChangedText);
  scenario.reply("eval-identity", ok_data({{"result", {{"url", "http://a.test/"}, {"timeOrigin", 1}}}}));
  EXPECT_TRUE(page_identity(*engine, connection(), {})) << "no origin is fine";
}

// Object key order is ignored, but numbers must match in both kind and value: an integer never
// equals a float of the same magnitude, and a signed value never equals an unsigned one.
TEST(SameJson, NumbersCompareByKindAndValue) {
  EXPECT_FALSE(same_json(Json::parse("5"), Json::parse("5.0")));
  EXPECT_TRUE(same_json(Json::parse("5"), Json::parse("5")));
  EXPECT_FALSE(same_json(Json::parse("1765719345123.456"), Json::parse("1765719345123.457")));
  EXPECT_TRUE(same_json(Json::parse(R"(["T",{"url":"u","timeOrigin":1.5}])"),
                        Json::parse(R"(["T",{"timeOrigin":1.5,"url":"u"}])")));
  EXPECT_FALSE(same_json(Json::parse(R"({"url":"u#a"})"), Json::parse(R"({"url":"u#b"})")));
  EXPECT_FALSE(same_json(Json::parse("-1"), Json::parse("18446744073709551615")));
}

TEST_F(BrowserCalls, StepOutcomes) {
  struct Case {
    const char* name;
    Json args;
    std::string key;
    Json reply;
    std::string text;
    bool failed;
  };
  const std::string long_error = std::string(1400, 'a') + std::string(600, 'z');
  // Acts need exactly one successful entry in an array; exit 1, two entries or a bare object fail.
  // Failure text uses stderr when present, else the last 600 characters of stdout, so this
  // 2000-character error (1400 a's, then 600 z's) reports only the z's. Reads are trimmed, blank
  // output gives "Done.", and long output keeps 40,000 characters.
  const std::vector<Case> cases = {
      {"act ok", {{"op", "act"}, {"action", "type"}, {"target", "@e1"}}, "batch", Json::array() /* the fake's default */, "Browser step completed.", false},
      {"act exit 1", {{"op", "act"}, {"action", "type"}, {"target", "@e1"}}, "batch",
       {{"stdout", R"([{"success":true}])"}, {"exit", 1}}, "The browser input step failed.", true},
      {"act two", {{"op", "act"}, {"action", "type"}, {"target", "@e1"}}, "batch",
       {{"stdout", R"([{"success":true},{"success":true}])"}}, "The browser input step failed.", true},
      {"act object", {{"op", "act"}, {"action", "type"}, {"target", "@e1"}}, "batch",
       {{"stdout", R"({"success":true})"}}, "The browser input step failed.", true},
      {"failed, stderr", {{"op", "read"}}, "snapshot", {{"stdout", "  \n"}, {"stderr", "no page\n"}, {"exit", 1}},
       "The browser step failed: no page", true},
      {"failed, tail", {{"op", "act"}, {"action", "back"}}, "back", {{"stdout", long_error}, {"exit", 2}},
       "The browser step failed: " + std::string(600, 'z'), true},
      {"failed, silent", {{"op", "act"}, {"action", "reload"}}, "reload", {{"exit", 1}}, "The browser step failed.", true},
      {"read empty", {{"op", "read"}}, "snapshot", {{"stdout", " \n "}}, "Done.", false},
      {"read trimmed", {{"op", "read"}}, "snapshot", {{"stdout", "\n- page\n"}}, "- page", false},
      {"read long", {{"op", "read"}}, "snapshot", {{"stdout", std::string(50000, 'p')}}, std::string(40000, 'p'), false},
      {"refused", {{"op", "act"}, {"action", "hover"}}, "", Json(), "browser_page can't hover.", true},
  };
  for (const auto& c : cases) {
    // The refused hover has no key, so no reply is scripted and no helper run is expected.
    if (!c.key.empty()) scenario.reply(c.key, c.reply);
    ToolOutput out = step(c.args);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.failed, c.failed) << c.name;
    EXPECT_FALSE(out.image) << c.name;
  }
}

TEST_F(BrowserCalls, AScreenshotComesBackShrunkAndItsFolderGoes) {
  // A 2560×1600 picture comes back at 1280×800 as RGB bytes: 1280 × 800 × 3 = 3,072,000.
  scenario.reply("screenshot", {{"picture", {2560, 1600}}, {"stdout", "saved"}});
  ToolOutput out = step({{"op", "read"}, {"view", "screenshot"}});
  ASSERT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text, "The page as it looks now.");
  ASSERT_TRUE(out.image);
  EXPECT_EQ(out.image->width, 1280u);
  EXPECT_EQ(out.image->height, 800u);
  EXPECT_EQ(out.image->rgb_pixels.size(), std::size_t(1280) * 800 * 3);  // fitted once, for the picture job
  // The screenshot path is the last argv entry, inside a temporary orv-page- folder that must be
  // removed once the step is done.
  fs::path picture = runs("screenshot")[0]["argv"].back().get<std::string>();
  EXPECT_EQ(picture.filename(), "page.png");
  EXPECT_TRUE(picture.parent_path().filename().string().starts_with("orv-page-"));
  EXPECT_FALSE(fs::exists(picture.parent_path()));

  // With no file written, or with exit 1, the step fails and the folder is still removed.
  scenario.reply("screenshot", {{"stdout", "saved"}});  // no file written
  EXPECT_EQ(step({{"op", "read"}, {"view", "screenshot"}}).text, "The page's picture couldn't be read.");
  scenario.reply("screenshot", {{"picture", {10, 10}}, {"exit", 1}});
  EXPECT_TRUE(step({{"op", "read"}, {"view", "screenshot"}}).failed);
  EXPECT_FALSE(fs::exists(fs::path(runs("screenshot").back()["argv"].back().get<std::string>()).parent_path()));
}

// The approved act: the browser, the page, the element's attributes and the focused field
// are looked at again before anything is done.
class ApprovedStep : public BrowserCalls {
 protected:
  // The approved target: browser-1 on 24242, tab T1 showing page, with its element known at
  // approval.
  ApprovedStep() {
    resolved.browser = StartedBrowser{24242, "browser-1"};
    resolved.identity = Json::array({"T1", page});
    resolved.target.elementKnown = true;
  }
  // The step runs with the same args the target records, so only the live state checked by the
  // engine can differ.
  ToolOutput run(Json args) {
    args["op"] = "act";
    resolved.args = args;
    return step(args, &resolved);
  }
  bool acted(const std::string& key) { return !runs(key).empty(); }

  Json page = {{"url", "http://page.test/"}, {"origin", "http://page.test"}, {"timeOrigin", 1000.5}};
  ResolvedBrowserTarget resolved;
};

// Each check fails before anything is done. A different browser id stops the step before any
// helper run. A timeOrigin off by 0.00001 is another document. A tab look that times out counts as
// changed. Only when all of these match does reload run.
TEST_F(ApprovedStep, AnotherBrowserOrPageStopsTheStepBeforeAnythingIsDone) {
  resolved.browser.browser_id = "browser-0";
  EXPECT_EQ(run({{"action", "reload"}}).text, safety::kTargetChangedText);
  EXPECT_TRUE(runs().empty());
  resolved.browser.browser_id = "browser-1";
  resolved.identity = Json::array({"T1", {{"url", "http://page.test/"}, {"origin", "http://page.test"}, {"timeOrigin", 1000.50001}}});
  EXPECT_EQ(run({{"action", "reload"}}).text, safety::kTargetChangedText);
  EXPECT_FALSE(acted("reload"));
  resolved.identity = Json::array({"T1", page});
  scenario.reply("tab", {{"sleep_ms", 20000}});
  engine = make_engine(std::chrono::milliseconds(300));
  EXPECT_EQ(run({{"action", "reload"}}).text, safety::kTargetChangedText) << "a timed-out look is a change";
  scenario.reply("tab", Json::array());  // the default tab list again
  engine = make_engine();
  EXPECT_EQ(run({{"action", "reload"}}).text, "Done");
  EXPECT_TRUE(acted("reload"));
}

TEST_F(ApprovedStep, AnElementActComparesTheFieldsAttributes) {
  struct Case {
    const char* name;
    Json target;
    Json type_reply;
    std::optional<std::string> field_type;
    bool runs;
  };
  // The element's type attribute is compared trimmed but case-sensitively, and a blank value
  // counts as absent. Targets with a leading space, seven digits or a letter other than e fail,
  // and a name target fails without any attribute read.
  const std::vector<Case> cases = {
      {"same type", "@e3", ok_data({{"value", " email "}}), "email", true},
      {"case counts", "@e3", ok_data({{"value", "email"}}), "Email", false},
      {"both absent", "@e3", ok_data({{"value", nullptr}}), std::nullopt, true},
      {"blank is absent", "@e3", ok_data({{"value", "  "}}), "", true},
      {"one absent", "@e3", ok_data({{"value", "text"}}), std::nullopt, false},
      {"name target", "Email", ok_data({{"value", "email"}}), "email", false},
      {"ref with space", " @e3", ok_data({{"value", "email"}}), "email", false},
      {"seven digits", "@e1234567", ok_data({{"value", "email"}}), "email", false},
      {"not e", "@f3", ok_data({{"value", "email"}}), "email", false},
  };
  for (const auto& c : cases) {
    // Each case's replies and recorded runs live in its own scenario, so the run counts cover only
    // that case.
    FakeScenario fresh;
    fresh.reply("get-attr-type", c.type_reply);
    fresh.reply("get-attr-autocomplete", ok_data({{"value", nullptr}}));
    resolved.target.fieldType = c.field_type;
    resolved.target.autocomplete = "";
    ToolOutput out = run({{"action", "fill"}, {"target", c.target}, {"text", "x"}});
    EXPECT_EQ(out.text, c.runs ? "Browser step completed." : std::string(safety::kTargetChangedText)) << c.name;
    EXPECT_EQ(!fresh.runs("batch").empty(), c.runs) << c.name;
    if (std::string(c.name) == "name target") {
      EXPECT_TRUE(fresh.runs("get-attr-type").empty()) << "no attribute read";
    }
  }
}

TEST_F(ApprovedStep, AKeyThatTypesOrSubmitsComparesTheFocusedField) {
  Json field = {{"role", "textbox"}, {"name", "Query"}, {"type", ""}, {"autocomplete", ""}};
  resolved.target.role = "textbox";
  resolved.target.name = "Query";
  resolved.target.fieldType = "";
  resolved.target.autocomplete = "";
  struct Case {
    std::optional<std::string> key;
    bool compared;
  };
  // A paste shortcut puts text into the focused field as typing does.
  for (const auto& c : std::vector<Case>{{"a", true}, {"shift+a", true}, {"Enter", true}, {"space", true},
                                         {std::nullopt, true}, {"ctrl+v", true}, {"cmd+v", true},
                                         {"Control+V", true}, {"ctrl+shift+v", true}, {"shift+insert", true},
                                         {"cmd+a", false}, {"ctrl+c", false}, {"ctrl+shift+k", false},
                                         {"insert", false}, {"Tab", false}, {"Escape", false}}) {
    // Keys that type a character, submit, or paste (ctrl or cmd with v in any case, with shift, or
    // shift+insert) read the focused field first. Select-all, copy, other shortcuts, insert alone,
    // Tab and Escape skip that read.
    FakeScenario fresh;
    fresh.reply("eval-focused", ok_data({{"result", field}}));
    resolved.target.key = c.key;
    ToolOutput out = run({{"action", "press"}, {"text", c.key.value_or("Enter")}});
    EXPECT_FALSE(out.failed) << c.key.value_or("(none)") << ": " << out.text;
    EXPECT_EQ(fresh.runs("eval-focused").size(), c.compared ? 1u : 0u) << c.key.value_or("(none)");
    if (c.compared && !fresh.runs("eval-focused").empty()) {
      EXPECT_EQ(fresh.runs("eval-focused")[0]["argv"].back(), base64_encode(kFocusedFieldScript));
    }
  }
  // The focused-field script's length is pinned in the same way as the identity script's.
  EXPECT_EQ(kFocusedFieldScript.size(), 1609u);
}

// The focus moved to another field between the approval and the press: nothing is pasted there.
TEST_F(ApprovedStep, APasteIsRefusedWhenTheFocusMovedToAnotherField) {
  resolved.target.role = "textbox";
  resolved.target.name = "Query";
  for (const char* key : {"ctrl+v", "cmd+v", "shift+insert"}) {
    FakeScenario fresh;
    // The focused field now reports a password box with a different name from the approved Query
    // box, so each paste key must be refused with no press run.
    fresh.reply("eval-focused", ok_data({{"result", {{"role", "textbox"}, {"name", "Password"}, {"type", "password"}}}}));
    resolved.target.key = key;
    ToolOutput out = run({{"action", "press"}, {"text", key}});
    EXPECT_EQ(out.text, safety::kTargetChangedText) << key;
    EXPECT_TRUE(fresh.runs("press").empty()) << key;
  }
}

TEST_F(ApprovedStep, TheFocusedFieldsAnswerDecides) {
  resolved.target.key = "Enter";
  struct Case {
    const char* name;
    Json answer;
    std::optional<std::string> role;
    bool known;
    bool runs;
  };
  // A null answer means nothing is focused, which passes only when the approved role was document.
  // An unknown-frame answer passes only when the element was not known at approval. A bare string
  // answer fails. Otherwise role and name must match after trimming.
  const std::vector<Case> cases = {
      {"nothing focused, document", nullptr, "document", true, true},
      {"nothing focused, textbox", nullptr, "textbox", true, false},
      {"unknown frame, unknown", {{"unknown", true}}, std::nullopt, false, true},
      {"unknown frame, known", {{"unknown", true}}, std::nullopt, true, false},
      {"unknown false", {{"unknown", false}, {"role", "textbox"}}, "textbox", true, false},
      {"a text", "textbox", "textbox", true, false},
      {"other field", {{"role", "textbox"}, {"name", "Search"}}, "textbox", true, false},
      {"same field", {{"role", " textbox "}, {"name", "Query"}}, "textbox", true, true},
  };
  for (const auto& c : cases) {
    FakeScenario fresh;
    fresh.reply("eval-focused", ok_data({{"result", c.answer}}));
    resolved.target.role = c.role;
    // The name Query is set only for the case that should pass as a textbox, so it matches that
    // answer's name.
    resolved.target.name = c.runs && c.role == "textbox" ? std::optional<std::string>("Query") : std::nullopt;
    resolved.target.elementKnown = c.known;
    ToolOutput out = run({{"action", "press"}, {"text", "Enter"}});
    EXPECT_EQ(out.failed, !c.runs) << c.name << ": " << out.text;
    EXPECT_EQ(!fresh.runs("press").empty(), c.runs) << c.name;
  }
}

TEST_F(ApprovedStep, AStopDuringTheChecksRunsNothing) {
  std::stop_source stop;
  // The tab list reports T1 active, matching the approved identity, so the checks go on to the
  // identity script.
  scenario.reply("tab", {{"stdout", Json{{"success", true}, {"data", {{"tabs", {{{"active", true}, {"targetId", "T1"}}}}}}}.dump()}});
  // The stop comes while the page's identity is being read, however long the machine takes to
  // get there: the read answers only long after.
  Json slow_identity = ok_data({{"result", page}});
  // The identity read sleeps 60 s, so a stop requested once that read has begun arrives while it
  // is still running.
  slow_identity["sleep_ms"] = 60000;
  scenario.reply("eval-identity", slow_identity);
  std::jthread stopper([&] {
    orv::test::eventually([&] { return runs("eval-identity").size() >= 1; });
    stop.request_stop();
  });
  resolved.args = {{"op", "act"}, {"action", "reload"}};
  ToolOutput out = step(resolved.args, &resolved, stop.get_token());
  EXPECT_TRUE(out.failed);
  // Either text is accepted; what the test requires is that reload never runs.
  EXPECT_TRUE(out.text == "Stopped." || out.text == safety::kTargetChangedText) << out.text;
  EXPECT_TRUE(runs("reload").empty());
}

}  // namespace
}  // namespace orv::computer::engine
