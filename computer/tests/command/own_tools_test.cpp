// The relay's own tools through the whole command path.
#include <gtest/gtest.h>

#include <fstream>

#include "command/executor.h"
#include "command/own_tools.h"
#include "orv/temp.h"
#include "relay/relay_fixture.h"

namespace orv::computer::testing {
namespace {

using namespace std::chrono_literals;
using test::reply;

class OwnTools : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    auto dir = unique_temp_path("orv-downloads-");
    ASSERT_TRUE(dir.has_value());
    downloads = *dir / "Downloads";
  }
  void TearDown() override {
    RelayFixture::TearDown();
    remove_tree_quietly(downloads.parent_path());
  }
  void start_with_downloads(std::optional<std::uint64_t> download_limit = std::nullopt) {
    RelayOptions options;
    options.downloads_dir = downloads;
    if (download_limit) options.download_limit = *download_limit;
    start(config(), options);
  }
  std::string file_link(const std::string& ticket_fill = "t") {
    return "http://localhost:" + std::to_string(service.port()) + "/api/computer/file?x=1&t=orvvt_" +
           std::string(43, ticket_fill[0]);
  }
  std::filesystem::path downloads;
};

TEST_F(OwnTools, ClipboardReadFollowsThePersonsAnswer) {
  engine->set_perform([](std::string_view tool, const Json&, std::stop_token) { return text_output(std::string(tool) + " ok"); });
  host->set_clipboard_answer(ClipboardAnswer::Deny);
  Json r = run(command("clipboard_read"));
  EXPECT_EQ(r["error"], "The person didn't allow reading the clipboard on this computer.");
  EXPECT_TRUE(engine->calls().empty());

  for (auto answer : {ClipboardAnswer::AllowOnce, ClipboardAnswer::AlwaysAllow}) {
    host->set_clipboard_answer(answer);
    r = run(command("clipboard_read"));
    EXPECT_EQ(r["result"]["text"], "clipboard_read ok");
  }
  EXPECT_EQ(service.count("/api/computer/check"), 0u) << "reading is not acting: no pre-check";

}

// A question nobody answers ends with the step: its time running out is no refusal, even when the
// host gives Deny back for the ended question (as the application's host does); the person's stop
// is a stop.
TEST_F(OwnTools, AnUnansweredClipboardQuestionEndsWithTheStep) {
  struct Case {
    const char* name;
    std::optional<ClipboardAnswer> host_gives_when_stopped;
    bool person_stops;
    const char* error;
  };
  constexpr const char* kNobody =
      "Nobody answered the question on the person's computer about reading the clipboard, so it wasn't read.";
  const Case cases[] = {
      {"time runs out, host gives nothing", std::nullopt, false, kNobody},
      {"time runs out, host gives Deny", ClipboardAnswer::Deny, false, kNobody},
      {"person stops, host gives nothing", std::nullopt, true, "Stopped by the person."},
      {"person stops, host gives Deny", ClipboardAnswer::Deny, true, "Stopped by the person."},
  };
  host->set_clipboard_answer(std::nullopt);
  // The step ends on its own once its question does: room for that on a busy machine, so that
  // the step's own outcome is what is posted.
  step_grace = 10s;
  start_once();
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->set_clipboard_answer_when_stopped(c.host_gives_when_stopped);
    Json asked = command("clipboard_read");
    asked["id"] = std::string("clipboard-") + std::to_string(posted);
    asked["deadlineAt"] = unix_millis(clock->wall_now()) + 2100;
    std::size_t before = clock->sleeps().size();
    send(asked);
    handle->wake_relay();
    // The step's deadline timer (its limit: 2100 - 2000 ms) shows that the question is asked.
    ASSERT_TRUE(test::eventually([&] {
      auto s = clock->sleeps();
      return std::find(s.begin() + static_cast<long>(before), s.end(), 100ms) != s.end();
    }));
    if (c.person_stops) handle->cancel_running_step();
    else clock->advance(100ms);
    Json r = result(++posted);
    EXPECT_EQ(r["id"], asked["id"]);
    EXPECT_EQ(r["error"], c.error) << r;
  }
  EXPECT_TRUE(engine->calls().empty()) << "nothing was read";
}

TEST_F(OwnTools, DownloadSavesUnderAFreeNumberedName) {
  service.set_default("/api/computer/file", reply(200, "file body"));
  start_with_downloads();
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "report.tar.gz") << "old";
  std::ofstream(downloads / "notes") << "old";
  std::ofstream(downloads / "notes (1)") << "old";

  Json r = run(command("download_file", Json{{"url", file_link()}, {"file_name", "report.tar.gz"}}));
  EXPECT_EQ(r["result"], Json::parse(R"({"structured":{"bytes":9,"fileName":"report.tar (1).gz"},"text":"Saved report.tar (1).gz to Downloads."})"));
  r = run(command("download_file", Json{{"url", file_link()}, {"file_name", "notes"}}));
  EXPECT_EQ(r["result"]["text"], "Saved notes (2) to Downloads.");
  std::ifstream in(downloads / "notes (2)");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file body");
  auto got = service.requests("/api/computer/file");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("authorization"), std::nullopt) << "file links are fetched without a credential";
  EXPECT_EQ(logs.lines("computer-download-saved").size(), 2u);
}

TEST_F(OwnTools, FailedDownloadLeavesNoFile) {
  start_with_downloads(4);
  service.queue("/api/computer/file", reply(200, "12345"));
  Json r = run(command("download_file", Json{{"url", file_link()}, {"file_name", "big.bin"}}));
  EXPECT_EQ(r["error"], "The file couldn't be downloaded (the link may have expired).");
  EXPECT_FALSE(std::filesystem::exists(downloads / "big.bin"));
  EXPECT_EQ(logs.lines("computer-download-failed"), (std::vector<std::string>{"computer-download-failed error=file too large"}));

  service.queue("/api/computer/file", reply(410, ""));
  r = run(command("download_file", Json{{"url", file_link()}, {"file_name", "gone.bin"}}));
  EXPECT_EQ(r["error"], "The file couldn't be downloaded (the link may have expired).");
  EXPECT_TRUE(std::filesystem::is_empty(downloads));

  // A Downloads path that is a file cannot be made a folder.
  std::filesystem::remove(downloads);
  std::ofstream(downloads) << "not a folder";
  r = run(command("download_file", Json{{"url", file_link()}, {"file_name", "x.bin"}}));
  EXPECT_EQ(r["error"], "The file couldn't be saved in Downloads.");
  EXPECT_EQ(logs.lines("computer-download-create").size(), 1u);
}

TEST_F(OwnTools, DownloadRealLimitIsOneGibibyte) {
  start_with_downloads();
  EXPECT_EQ(shared().download_limit, 1073741824u);
}

TEST_F(OwnTools, VaultFillTypesTheSecretWithoutLoggingOrPostingIt) {
  const std::string secret = "hunter2-very-secret";
  service.set_default("/api/computer/vault", reply(200, Json{{"value", secret}}.dump()));
  int typing_attempts = 0;
  std::vector<Json> typed;
  std::mutex mu;
  engine->set_perform([&](std::string_view tool, const Json& args, std::stop_token) -> std::expected<ToolOutput, std::string> {
    if (tool == "get_recording_state") {
      ToolOutput out = text_output("Recording: enabled = true");
      out.structured = Json{{"enabled", false}};  // the structured answer wins over the text
      return out;
    }
    std::lock_guard lock(mu);
    typed.push_back(args);
    ++typing_attempts;
    return typing_attempts == 1 ? error_output("background typing refused") : text_output("typed");
  });
  Json cmd = command("vault_fill", Json{{"ticket", "orvvt_" + std::string(43, 'v')},
                                        {"element_token", "s0123abcd:4"},
                                        {"pid", 42},
                                        {"delivery_mode", "background"}});
  Json r = run(cmd);
  EXPECT_EQ(r["result"], Json::parse(R"({"structured":{"fill":1},"text":"Filled 1 field."})"));
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0], (Json{{"delivery_mode", "background"}, {"element_token", "s0123abcd:4"}, {"pid", 42}, {"text", secret}}));
  EXPECT_EQ(typed[1]["delivery_mode"], "foreground");
  EXPECT_EQ(service.requests("/api/computer/vault")[0].body, R"({"ticket":"orvvt_)" + std::string(43, 'v') + R"("})");
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.text.find(secret), std::string::npos) << rec.text;
  for (const auto& req : service.requests("/api/computer/result")) EXPECT_EQ(req.body.find(secret), std::string::npos);
}

TEST_F(OwnTools, VaultFillRefusesWhileRecordedOrWhenTheSecretCannotBeHad) {
  struct Case {
    std::function<std::expected<ToolOutput, std::string>()> recording;
    test::ScriptedAnswer vault;
    std::string error;
  } cases[] = {
      {[] { return std::unexpected(std::string("no answer")); }, reply(200, R"({"value":"s"})"),
       "This computer is recording its actions, so nothing was typed."},
      {[] { return text_output("enabled: onward"); }, reply(200, R"({"value":"s"})"),
       "This computer is recording its actions, so nothing was typed."},
      {[] { return text_output("Recording enabled = on"); }, reply(200, R"({"value":"s"})"),
       "This computer is recording its actions, so nothing was typed."},
      {[] { return text_output("enabled: no"); }, reply(200, R"({"value":5})"),
       "The saved secret couldn't be fetched (it may have expired or already been used)."},
      {[] { return text_output("enabled: off"); }, reply(404, ""),
       "The saved secret couldn't be fetched (it may have expired or already been used)."},
  };
  for (auto& c : cases) {
    service.set_default("/api/computer/vault", c.vault);
    std::size_t vault_before = service.count("/api/computer/vault");
    engine->set_perform([&](std::string_view tool, const Json&, std::stop_token) -> std::expected<ToolOutput, std::string> {
      if (tool == "get_recording_state") return c.recording();
      return text_output("typed");
    });
    Json r = run(command("vault_fill", Json{{"ticket", "orvvt_" + std::string(43, 'v')}, {"element_token", "s0123abcd:4"}}));
    EXPECT_EQ(r["error"], c.error);
    if (c.error.rfind("This computer is recording", 0) == 0) {
      EXPECT_EQ(service.count("/api/computer/vault"), vault_before) << "the vault is not asked while recording";
      service.clear_requests();
    }
  }
}

TEST(RecordingText, WordMustStandAlone) {
  static const char* const kYes[3] = {"true", "yes", "on"};
  struct Case {
    const char* text;
    bool on;
  } cases[] = {{"enabled: true", true},   {"Recording: enabled = on", true}, {"ENABLED yes", true},
               {"enabled:    on", false},  {"enabled: onward", false},        {"enabled_state: on", false},
               {"enabled", false},         {"x enabled=on.", true},           {"enabled:on", true}};
  for (const auto& c : cases) EXPECT_EQ(recording_enabled(c.text, kYes), c.on) << c.text;
}

}  // namespace
}  // namespace orv::computer::testing

namespace orv::computer::testing {
namespace {

// The real transport, with a hook that runs once a download has finished writing.
class HookedTransport final : public RelayTransport {
 public:
  explicit HookedTransport(std::string base) : inner_(std::move(base)) {}
  std::expected<RelayResponse, std::string> send_json(RelayRequest request) override {
    return inner_.send_json(std::move(request));
  }
  std::expected<std::uint64_t, std::string> download(const std::string& url, int fd, std::uint64_t max,
                                                     std::stop_token cancel) override {
    auto r = inner_.download(url, fd, max, cancel);
    if (after_download) after_download();
    return r;
  }
  std::function<void()> after_download;

 private:
  HttpTransport inner_;
};

TEST_F(OwnTools, ADownloadFinishedBeforeAStopIsReportedAsSaved) {
  service.set_default("/api/computer/file", reply(200, "done"));
  auto transport = std::make_shared<HookedTransport>(service.url());
  transport->after_download = [this] { handle->cancel_running_step(); };
  RelayOptions options;
  options.downloads_dir = downloads;
  options.transport = transport;
  start(config(), options);
  Json r = run(command("download_file", Json{{"url", file_link()}, {"file_name", "a.txt"}}));
  EXPECT_EQ(r["result"]["text"], "Saved a.txt to Downloads.");
  EXPECT_TRUE(std::filesystem::exists(downloads / "a.txt"));
}

}  // namespace
}  // namespace orv::computer::testing
