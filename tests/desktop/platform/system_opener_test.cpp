/*
 * Tests a helper that hands links and file paths to the desktop's openers, with a temporary folder
 * where xdg-open, gdbus and gio are all symlinks to one fake program. The fake adds a
 * tab-separated line for each run to the log named by ORV_FAKE_OPENER_LOG. Other environment
 * variables make it exit with a code, sleep, or fail only under one name. runs() reads the log
 * back, so each test compares exact argument vectors. The fixture sets the log variable when built
 * and clears every fake variable when destroyed, so one test's settings don't reach the next.
 */
#include "platform/system_opener.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "test_paths.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// xdg-open, gdbus and gio in a folder of their own, each the fake opener under that name.
struct SystemOpenerTest : ::testing::Test {
  // The dir member is built before this body runs, so bin() already exists. Each link keeps its
  // own name, so the fake can log which program it was run as.
  SystemOpenerTest() {
    for (const char* name : {"xdg-open", "gdbus", "gio"})
      std::filesystem::create_symlink(orv::test::fixture_path("fake_opener"), bin() / name);
    ::setenv("ORV_FAKE_OPENER_LOG", log_path().c_str(), 1);
  }
  ~SystemOpenerTest() override {
    for (const char* v : {"ORV_FAKE_OPENER_LOG", "ORV_FAKE_OPENER_EXIT", "ORV_FAKE_OPENER_SLEEP_MS",
                          "ORV_FAKE_OPENER_FAIL_AS"})
      ::unsetenv(v);
  }
  std::filesystem::path bin() { return dir.path(); }
  std::filesystem::path log_path() { return dir.path() / "runs.log"; }
  SystemOpenerPrograms programs() { return {bin() / "xdg-open", bin() / "gdbus", bin() / "gio"}; }
  // Each run: the program's name and its arguments.
  std::vector<std::vector<std::string>> runs() {
    std::ifstream in(log_path());
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      // Splits at every tab, and the last field is whatever follows the final tab: "gio\topen\tx"
      // gives {"gio", "open", "x"}, and a line with no tab gives one field.
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      fields.push_back(line.substr(start));
      out.push_back(fields);
    }
    return out;
  }

  orv::test::TempDir dir;
};

using Runs = std::vector<std::vector<std::string>>;

TEST_F(SystemOpenerTest, LinksGoToXdgOpenAsOneArgument) {
  SystemOpener opener(programs());
  // The space, quotes, semicolon and tilde reach xdg-open unchanged, inside one argument, as the
  // expected runs show.
  EXPECT_TRUE(opener.open_url("https://example.com/a b?q='x';rm -rf ~"));
  EXPECT_TRUE(opener.open_url("mailto:someone@example.com"));
  EXPECT_EQ(runs(), (Runs{{"xdg-open", "https://example.com/a b?q='x';rm -rf ~"},
                          {"xdg-open", "mailto:someone@example.com"}}));
}

TEST_F(SystemOpenerTest, WhatCouldReadAsAnOptionNeverRuns) {
  SystemOpener opener(programs());
  using namespace std::string_literals;
  // The s suffix keeps the embedded \0 and the text after it. A leading dash, empty text and that
  // NUL are each refused by both open_url and reveal, and the empty log at the end shows that no
  // program started.
  for (std::string text : {"-h"s, "--help"s, ""s, "https://example.com/\0--x"s}) {
    auto opened = opener.open_url(text);
    EXPECT_FALSE(opened) << text;
    auto revealed = opener.reveal(text);
    EXPECT_FALSE(revealed) << text;
  }
  EXPECT_EQ(opener.open_url("-h").error(), "a link or path that begins with \"-\" is not opened");
  EXPECT_EQ(opener.reveal("report.pdf").error(), "only an absolute path can be revealed");
  EXPECT_EQ(opener.run({"gio", "open"}).error(), "the program must be named by its absolute path");
  EXPECT_TRUE(runs().empty());
}

TEST_F(SystemOpenerTest, FailuresAndSlowOpeners) {
  SystemOpener opener(programs());
  ::setenv("ORV_FAKE_OPENER_EXIT", "4", 1);
  auto failed = opener.open_url("https://example.com/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-open failed (exit code 4)");
  ::unsetenv("ORV_FAKE_OPENER_EXIT");

  // An opener still running after the hand-over time has taken the link.
  SystemOpener slow(programs(), 300ms);
  ::setenv("ORV_FAKE_OPENER_SLEEP_MS", "20000", 1);
  // The fake sleeps 20 s and the hand-over time is 300 ms, yet open_url reports success in well
  // under 5 s.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.open_url("https://example.com/"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Empty program paths stand for missing openers, and each error names the opener that call
  // needed.
  SystemOpener missing(SystemOpenerPrograms{});
  EXPECT_EQ(missing.open_url("https://example.com/").error(), "xdg-open is not installed");
  EXPECT_EQ(missing.reveal("/tmp/x").error(), "no file manager to reveal it with");
}

TEST_F(SystemOpenerTest, RevealAsksTheFileManagerAndElseOpensTheFolder) {
  SystemOpener opener(programs());
  std::filesystem::path file = "/home/person/Downloads/it's a \"report\".pdf";
  EXPECT_TRUE(opener.reveal(file));
  const std::string uri = "file:///home/person/Downloads/it%27s%20a%20%22report%22.pdf";
  EXPECT_EQ(file_uri(file), uri);
  Runs expected = {{"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                    "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                    "['" + uri + "']", "''"}};
  EXPECT_EQ(runs(), expected);

  ::setenv("ORV_FAKE_OPENER_FAIL_AS", "gdbus", 1);
  // With only gdbus failing, the log gets the same gdbus call again and then gio opening the
  // file's folder, and reveal still succeeds.
  EXPECT_TRUE(opener.reveal(file));
  expected.push_back(expected.front());
  expected.push_back({"gio", "open", "file:///home/person/Downloads"});
  EXPECT_EQ(runs(), expected);

  ::setenv("ORV_FAKE_OPENER_EXIT", "2", 1);
  ::unsetenv("ORV_FAKE_OPENER_FAIL_AS");
  // When gio fails too, the error names gio and gives its exit code.
  auto failed = opener.reveal(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "gio failed (exit code 2)");
}

TEST_F(SystemOpenerTest, RunPassesTheArgumentVectorAsItIs) {
  SystemOpener opener(programs());
  EXPECT_TRUE(opener.run({(bin() / "gio").string(), "--version", "a b"}));
  EXPECT_EQ(runs(), (Runs{{"gio", "--version", "a b"}}));
}

}  // namespace
}  // namespace orv::platform
