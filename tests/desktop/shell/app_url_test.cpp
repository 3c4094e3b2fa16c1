/*
 * Checks how the shell turns text into the app's URL and the device name. parse_app_url trims and
 * normalizes its input, refuses any scheme but http and https, and refuses plain http unless the
 * host is on this computer. resolve_app_url reads ORVANTA_URL and falls back to kDefaultAppUrl,
 * logging one error only for a value that is set, not blank, and refused. join_app_url keeps any
 * path on the app's origin. device_name_from cleans a host name or falls back to a fixed label.
 */
#include "shell/app_url.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "shell/device_name.h"

namespace orv::app {
namespace {

TEST(AppUrl, ParseTable) {
  struct Row {
    std::string text;
    std::optional<std::string> href;  // none: refused with error
    std::string error;
  };
  std::vector<Row> rows = {
      {"  https://svc.example/dashboard \n", "https://svc.example/dashboard", ""},
      {"HTTPS://Svc.Example", "https://svc.example/", ""},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", ""},
      {"http://127.1", "http://127.0.0.1/", ""},
      {"http://localhost:3000", "http://localhost:3000/", ""},
      {"http://[::1]:9", "http://[::1]:9/", ""},
      {"ftp://svc.example", std::nullopt, "ftp://svc.example must be http or https"},
      {"a few words", std::nullopt, "a few words is not a URL"},
      {"http://svc.example", std::nullopt, "http://svc.example must be https unless it is on this computer"},
      {"http://127.0.0.1.evil.example", std::nullopt,
       "http://127.0.0.1.evil.example must be https unless it is on this computer"},
      {"http://10.0.0.1", std::nullopt, "http://10.0.0.1 must be https unless it is on this computer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse_app_url(row.text);
    if (row.href) {
      ASSERT_TRUE(url) << url.error().to_string();
      EXPECT_EQ(url->href(), *row.href);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().to_string(), row.error);
    }
  }
}

TEST(AppUrl, ResolveFromTheEnvironmentLogsOnlyRefusedValues) {
  struct Row {
    std::optional<std::string> value;
    std::string href;
    std::optional<std::string> line;
  };
  std::string fallback(kDefaultAppUrl);
  std::vector<Row> rows = {
      {std::nullopt, fallback, std::nullopt},
      {"   ", fallback, std::nullopt},
      {"", fallback, std::nullopt},
      {" https://svc.example/app ", "https://svc.example/app", std::nullopt},
      {"ftp://svc.example", fallback, "ORVANTA_URL: ftp://svc.example must be http or https; using " + fallback},
      {"some words", fallback, "ORVANTA_URL: some words is not a URL; using " + fallback},
      {"http://svc.example", fallback,
       "ORVANTA_URL: http://svc.example must be https unless it is on this computer; using " + fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    // Each row sets or clears the variable before a fresh LogCapture, so only that call's records
    // are checked. The variable is cleared after the loop as well.
    if (row.value) ::setenv("ORVANTA_URL", row.value->c_str(), 1);
    else ::unsetenv("ORVANTA_URL");
    orv::test::LogCapture logs;
    EXPECT_EQ(resolve_app_url().href(), row.href);
    auto records = logs.records();
    if (row.line) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, *row.line);
      EXPECT_EQ(records[0].target, "orvanta_desktop_lib");
      EXPECT_EQ(records[0].level, LogLevel::Error);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
  ::unsetenv("ORVANTA_URL");
}

TEST(AppUrl, JoinStaysOnTheAppOrigin) {
  Url app = *parse_app_url("https://svc.example:8443/dashboard?x=1");
  struct Row {
    std::string path;
    std::string href;
  };
  // A path starting with // or with a slash then a backslash gives back the app URL unchanged,
  // query included. An empty path gives the origin's root, and dot segments are resolved.
  std::vector<Row> rows = {
      {"dashboard/task-engine/chat", "https://svc.example:8443/dashboard/task-engine/chat"},
      {"", "https://svc.example:8443/"},
      {"/dashboard/settings?tab=a#b", "https://svc.example:8443/dashboard/settings?tab=a#b"},
      {"//evil.example/x", "https://svc.example:8443/dashboard?x=1"},
      {"/\\evil.example/x", "https://svc.example:8443/dashboard?x=1"},
      {"/a/../b", "https://svc.example:8443/b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(join_app_url(app, row.path).href(), row.href);
  }
}

TEST(DeviceName, FromTheHostName) {
  struct Row {
    std::string raw;
    std::string name;
  };
  // Repeated .local suffixes are stripped. Input that is empty, blank, only the suffix, or holding
  // a \xff byte becomes "This computer". A 100-character name is cut to 80, and surrounding spaces
  // go while the curly apostrophe stays.
  std::vector<Row> rows = {
      {"studio.local\n", "studio"},
      {"studio.local.local", "studio"},
      {".local", "This computer"},
      {"  \n", "This computer"},
      {"", "This computer"},
      {"bad\xff", "This computer"},
      {std::string(100, 'n'), std::string(80, 'n')},
      {" Anna\xe2\x80\x99s Mac ", "Anna\xe2\x80\x99s Mac"},
  };
  for (const auto& row : rows) EXPECT_EQ(device_name_from(row.raw), row.name) << row.raw;
  // device_name reads the real host, so only non-emptiness can be checked.
  EXPECT_FALSE(device_name().empty());
}

}  // namespace
}  // namespace orv::app
