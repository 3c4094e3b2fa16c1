#include "shell/downloads.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "log_capture.h"
#include "windows_fixture.h"

namespace orv::app {
namespace {

using platform::DownloadEvent;
using Kind = platform::DownloadEvent::Kind;

TEST(Downloads, LoggedUrlsCarryNoCredentialsQueryOrFragment) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://files.example/report.pdf?X-Amz-Signature=abc&X-Amz-Credential=key#page=2",
       "https://files.example/report.pdf"},
      {"https://user:secret@files.example:8443/a/b.zip", "https://files.example:8443/a/b.zip"},
      {"blob:https://app.orvanta.com/5f1c", "blob:https://app.orvanta.com/5f1c"},
      {"data:text/plain,hello?x", "data:text/plain,hello"},
      {"not a url?token=abc", "not a url"},
  };
  for (const auto& [url, logged] : rows) EXPECT_EQ(loggable_url(url), logged) << url;
}

struct DownloadsTest : ::testing::Test {
  // The app URL is the fake service's, so the main window's offline probe finds it reachable.
  orv::test::FakeService service;
  test::WindowsApp w{service.url() + "/dashboard"};
  platform::headless::HeadlessApp& app = *w.app;
  orv::test::LogCapture logs;
  std::filesystem::path folder = w.root.path() / "Downloads";
  std::string url = "https://files.example/report.pdf?signature=abc";

  DownloadsTest() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "report.pdf") << "%PDF";
    // The web view names the file through a link; the file manager gets its real place.
    std::filesystem::create_directory_symlink(folder, w.root.path() / "link");
  }
  bool report(Kind kind, std::optional<std::string> path, bool success = true) {
    bool answer = false;
    w.on_main([&] { answer = on_download(app, DownloadEvent{kind, url, std::move(path), success}); });
    return answer;
  }
  std::vector<std::string> download_lines() {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.text.starts_with("download")) {
        EXPECT_EQ(r.level, LogLevel::Warn);
        EXPECT_EQ(r.target, "orvanta_desktop_lib::windows");
        out.push_back(r.text);
      }
    return out;
  }
};

TEST_F(DownloadsTest, AFinishedDownloadIsRevealedAtItsCanonicalPlace) {
  std::string proposed = (w.root.path() / "link" / "report.pdf").string();
  EXPECT_TRUE(report(Kind::Requested, proposed));
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  // The entry was taken: a second finish of that URL has nothing to reveal and says nothing.
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(app.revealed_paths(), std::vector<std::filesystem::path>{folder / "report.pdf"});
  EXPECT_TRUE(download_lines().empty());
}

TEST_F(DownloadsTest, AFinishedEventWithAPathRevealsThatPathAndLeavesTheEntry) {
  EXPECT_TRUE(report(Kind::Requested, (folder / "elsewhere.pdf").string()));
  EXPECT_TRUE(report(Kind::Finished, (folder / "report.pdf").string()));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(app.revealed_paths(), std::vector<std::filesystem::path>{folder / "report.pdf"});
  // The entry is still there for a finish without a path (its file doesn't exist).
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(download_lines(), std::vector<std::string>{"download saved but not revealed: No such file or directory"});
}

TEST_F(DownloadsTest, FailuresAreLoggedAndNothingIsRevealed) {
  // Failed: the URL without its query, the entry gone.
  EXPECT_TRUE(report(Kind::Requested, (folder / "report.pdf").string()));
  EXPECT_TRUE(report(Kind::Finished, std::nullopt, false));
  // Succeeded without a path and never requested: nothing at all.
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  // The file manager can't show it.
  app.inject_failure("opener.reveal", "no file manager");
  EXPECT_TRUE(report(Kind::Finished, (folder / "report.pdf").string()));
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(app.revealed_paths().empty());
  EXPECT_EQ(download_lines(), (std::vector<std::string>{"download failed: https://files.example/report.pdf",
                                                        "download saved but not revealed: no file manager"}));
  // A request without a destination leaves nothing to reveal.
  EXPECT_TRUE(report(Kind::Requested, std::nullopt));
  app.clear_failure("opener.reveal");
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(app.revealed_paths().empty());
  EXPECT_EQ(download_lines().size(), 2u);
}

TEST_F(DownloadsTest, TwoDownloadsOfOneUrlShareItsEntry) {
  EXPECT_TRUE(report(Kind::Requested, (folder / "first.pdf").string()));
  EXPECT_TRUE(report(Kind::Requested, (folder / "report.pdf").string()));
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  EXPECT_TRUE(report(Kind::Finished, std::nullopt));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(app.revealed_paths(), std::vector<std::filesystem::path>{folder / "report.pdf"});
  EXPECT_TRUE(download_lines().empty());
}

TEST_F(DownloadsTest, TheAppWindowsAnswerDownloadsThroughTheHandler) {
  ASSERT_TRUE(create_main_window(app, service.url() + "/dashboard"));
  EXPECT_TRUE(app.report_download("main", DownloadEvent{Kind::Requested, url, (folder / "report.pdf").string(), false}));
  EXPECT_TRUE(app.report_download("main", DownloadEvent{Kind::Finished, url, std::nullopt, true}));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(app.revealed_paths(), std::vector<std::filesystem::path>{folder / "report.pdf"});
}

}  // namespace
}  // namespace orv::app
