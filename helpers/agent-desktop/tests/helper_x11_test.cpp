// The real helper in a desktop session of the test's own (Xvfb, a session bus, openbox) with the
// project's GTK test window: its argument errors, its behaviour without a display or without an
// accessibility bus, the clipboard server, pictures and refs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "orv/base64.h"
#include "process_probe.h"
#include "temp_dir.h"
#include "x_session.h"

namespace agent_desktop::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The clipboard servers of a session.
std::vector<pid_t> clipboard_servers(const XSession& session) {
  std::vector<pid_t> out;
  for (pid_t pid : orv::test::processes_marked(session.marker())) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("clipboard-serve") != std::string::npos) out.push_back(pid);
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = kWait) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The ref of the snapshot's first node with that role and name.
std::string ref_named(const Json& node, const std::string& role, const std::string& name) {
  if (!node.is_object()) return "";
  if (node.value("role", "") == role && node.value("name", "") == name && node.contains("ref_id"))
    return node["ref_id"].get<std::string>();
  if (node.contains("children"))
    for (const auto& c : node["children"]) {
      std::string r = ref_named(c, role, name);
      if (!r.empty()) return r;
    }
  return "";
}

TEST(HelperX11, BadArgumentsGetClearErrors) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    const char* code;
    const char* says = "";
  };
  const Case cases[] = {
      {{}, {}, "UNKNOWN_COMMAND", "No command"},
      {{"frobnicate"}, {}, "UNKNOWN_COMMAND", "frobnicate"},
      {{"--fast", "list-apps"}, {}, "BAD_ARGS", "--fast"},
      {{"list-apps", "--all"}, {}, "BAD_ARGS", "--all"},
      {{"find", "--window-id"}, {}, "BAD_ARGS", "needs a value"},
      {{"click", "e1", "e2"}, {}, "BAD_ARGS"},
      {{"mouse-click", "--xy=1,1", "--xy=2,2"}, {}, "BAD_ARGS", "twice"},
      {{"--headed", "mouse-click", "--xy=NaN,NaN", "--button", "left", "--count", "1"}, {}, "BAD_ARGS", "NaN"},
      {{"mouse-click", "--xy=5000,10"}, {}, "NOT_ON_SCREEN", "off the screen"},
      {{"mouse-click", "--xy=-1,10"}, {}, "NOT_ON_SCREEN"},
      {{"mouse-click", "--xy=1e300,1"}, {}, "BAD_ARGS"},
      {{"mouse-click", "--xy=1,1", "--button", "Right"}, {}, "BAD_ARGS", "Right"},
      {{"mouse-click", "--xy=1,1", "--count", "2.5"}, {}, "BAD_ARGS"},
      {{"mouse-click", "--xy=1,1", "--count", "1000000"}, {}, "BAD_ARGS"},
      {{"mouse-wheel", "--x=1", "--y=1"}, {}, "BAD_ARGS"},
      {{"mouse-wheel", "--x=1", "--y=1", "--dy", "-5000"}, {}, "BAD_ARGS"},
      {{"press", "cmd+frob", "--force"}, {}, "BAD_KEY", "frob"},
      {{"press", ""}, {}, "BAD_KEY"},
      {{"press", "null", "--force"}, {}, "BAD_KEY"},
      {{"press", "cmd+option+delete", "--force"}, {}, "REFUSED_KEY"},
      {{"--headed", "press", "ctrl+alt+f2", "--force"}, {}, "REFUSED_KEY"},
      {{"press", "a", "--window-id", "w-1"}, {}, "WINDOW_NOT_FOUND", "w-1"},
      {{"press", "a", "--window-id", "w-w-7"}, {}, "WINDOW_NOT_FOUND"},
      {{"press", "a", "--app", "No Such App"}, {}, "APP_NOT_FOUND"},
      {{"press", "a", "--app", "x", "--window-id", "w-1"}, {}, "BAD_ARGS"},
      {{"screenshot", "--screen", "7", "/tmp/never.png"}, {}, "BAD_ARGS", "screen 7"},
      {{"screenshot", "--screen", "0"}, {}, "BAD_ARGS"},
      {{"screenshot", "--window-id", "w-undefined", "/tmp/never.png"}, {}, "WINDOW_NOT_FOUND"},
      {{"type", "e1"}, {}, "BAD_ARGS", "standard input"},
      {{"type", "e1", "--stdin"}, std::string("\xff\xfe"), "BAD_TEXT"},
      {{"type", "e1", "--stdin"}, std::string("a\x07z"), "BAD_TEXT"},
      {{"click", "e999999"}, {}, "UNKNOWN_REF", "e999999"},
      {{"click", "e1", "--session", "../x"}, {}, "BAD_ARGS"},
      {{"scroll", "e1", "--direction", "sideways"}, {}, "BAD_ARGS", "sideways"},
      {{"scroll", "e1", "--amount", "-3"}, {}, "BAD_ARGS"},
      {{"find", "--state", "focused=true"}, {}, "BAD_ARGS", "--window-id"},
      {{"find", "--window-id", window->ref(), "--state", "focused=maybe"}, {}, "BAD_ARGS"},
      {{"find", "--window-id", window->ref(), "--state", "happy=true"}, {}, "BAD_ARGS", "happy"},
      {{"find", "--window-id", window->ref(), "--timeout-ms", "-1"}, {}, "BAD_ARGS"},
      {{"snapshot", "--window-id", "w-0"}, {}, "WINDOW_NOT_FOUND"},
      {{"clipboard-get", "--format", "auto"}, {}, "BAD_ARGS", "--out"},
      {{"clipboard-get", "--format", "png", "--out", "/tmp/never"}, {}, "BAD_ARGS"},
      {{"clipboard-set"}, {}, "BAD_ARGS"},
      {{"clipboard-set", "--stdin"}, std::string("\xc3"), "BAD_TEXT"},
      {{"--headed", "launch", "", "--activate"}, {}, "APP_NOT_FOUND"},
      {{"--headed", "launch", "No Such App 42", "--activate"}, {}, "APP_NOT_FOUND", "No Such App 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Callers always name the Mac's companion program; it plays no part here.
    HelperRun r = session.run(c.args, c.input, {{"AGENT_DESKTOP_MACOS_HELPER_PATH", "/nonexistent/helper"}});
    ASSERT_TRUE(r.envelope.is_object()) << "out: " << r.out << " err: " << r.err;
    EXPECT_EQ(r.envelope["ok"], false);
    EXPECT_TRUE(r.envelope["data"].is_null());
    EXPECT_EQ(r.error_code(), c.code) << r.out;
    std::string message = r.envelope["error"].value("message", "");
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
  // Nothing reached the window.
  EXPECT_TRUE(window->events("clicked").empty());
  EXPECT_TRUE(window->events("key").empty());
}

TEST(HelperX11, WithoutADisplay) {
  const std::string marker = orv::test::unique_marker("agent-desktop-nodisplay");
  for (const Env& env : {Env{}, Env{{"DISPLAY", ":999"}}}) {
    std::vector<std::string> unset = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    HelperRun p = run_helper({"permissions"}, std::nullopt, env, unset, marker);
    ASSERT_TRUE(p.ok()) << p.out;
    EXPECT_EQ(p.data()["accessibility"]["state"], "unavailable");
    EXPECT_NE(p.data()["accessibility"].value("message", "").find("display"), std::string::npos) << p.out;
    for (const auto& args : std::vector<std::vector<std::string>>{{"list-windows", "--timeout-ms", "10000"},
                                                                  {"screenshot", "--screen", "0", "/tmp/never.png"},
                                                                  {"clipboard-get"}}) {
      HelperRun r = run_helper(args, std::nullopt, env, unset, marker);
      EXPECT_EQ(r.error_code(), "NO_DISPLAY") << r.out;
    }
  }
  // A Wayland session is not one this helper drives, even with an X server beside it.
  HelperRun w = run_helper({"permissions"}, std::nullopt, {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, marker);
  ASSERT_TRUE(w.ok()) << w.out;
  EXPECT_EQ(w.data()["accessibility"]["state"], "unsupported");
  EXPECT_TRUE(orv::test::processes_marked(marker).empty());
}

TEST(HelperX11, WithoutAnAccessibilityBusPicturesAndInputStillWork) {
  SessionOptions options;
  options.session_bus = false;
  XSession session(options);
  ASSERT_TRUE(session.ready()) << session.failure();
  // Without a session bus GTK would start one of its own (X11 autolaunch), and with it an
  // accessibility bus: the window is kept from trying.
  auto window = session.open_window({}, {{"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(window);
  HelperRun p = session.run({"permissions"});
  ASSERT_TRUE(p.ok()) << p.out;
  EXPECT_EQ(p.data()["accessibility"]["state"], "granted");
  EXPECT_EQ(p.data()["accessibility_tree"]["state"], "unavailable");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"find", "--window-id", window->ref(), "--state", "focused=true",
                                              "--limit", "2", "--timeout-ms", "10000", "--session", "orvanta"},
                                             {"snapshot", "--window-id", window->ref(), "--session", "orvanta"}}) {
    HelperRun r = session.run(args);
    EXPECT_EQ(r.error_code(), "NO_ACCESSIBILITY") << r.out;
    EXPECT_NE(r.envelope["error"].value("message", "").find("accessibility bus (AT-SPI)"), std::string::npos) << r.out;
  }
  orv::test::TempDir dir;
  HelperRun shot = session.run({"screenshot", "--window-id", window->ref(), (dir.path() / "w.png").string()});
  EXPECT_TRUE(shot.ok()) << shot.out;
  HelperRun windows = session.run({"list-windows", "--timeout-ms", "10000"});
  ASSERT_TRUE(windows.ok()) << windows.out;
  ASSERT_EQ(windows.data().size(), 1u);
  EXPECT_EQ(windows.data()[0]["title"], "Orvanta Test Window");
}

TEST(HelperX11, PicturesCoverExactlyWhatWasAsked) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  orv::test::TempDir dir;
  HelperRun listed = session.run({"list-windows", "--timeout-ms", "10000"});
  ASSERT_TRUE(listed.ok()) << listed.out;
  const Json bounds = listed.data()[0]["bounds"];

  auto path = dir.path() / "window.png";
  HelperRun shot = session.run({"screenshot", "--window-id", window->ref(), path.string()});
  ASSERT_TRUE(shot.ok()) << shot.out;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto picture = decode_png(read_file(path));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, bounds["width"].get<int>());
  EXPECT_EQ(picture->height, bounds["height"].get<int>());
  // The window's magenta block shows in its picture.
  int magenta = 0;
  for (int y = 0; y < picture->height; ++y)
    for (int x = 0; x < picture->width; ++x) {
      auto [r, g, b] = picture->at(x, y);
      magenta += (r == 255 && g == 0 && b == 255) ? 1 : 0;
    }
  EXPECT_GT(magenta, 150 * 50);

  auto screen_path = dir.path() / "screen.png";
  HelperRun screen = session.run({"screenshot", "--screen", "0", screen_path.string()});
  ASSERT_TRUE(screen.ok()) << screen.out;
  auto whole = decode_png(read_file(screen_path));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 1280);
  EXPECT_EQ(whole->height, 800);

  // A link at the path is not followed.
  auto link = dir.path() / "link.png";
  std::filesystem::create_symlink(dir.path() / "victim", link);
  HelperRun linked = session.run({"screenshot", "--screen", "0", link.string()});
  EXPECT_EQ(linked.error_code(), "FILE_FAILED") << linked.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "victim"));
}

TEST(HelperX11, FocusReadsAreByteForByteStable) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  const std::vector<std::string> args = {"find", "--window-id",  window->ref(), "--state",   "focused=true", "--limit",
                                         "2",    "--timeout-ms", "10000",       "--session", "orvanta"};
  HelperRun first = session.run(args);
  ASSERT_TRUE(first.ok()) << first.out;
  ASSERT_EQ(first.data()["matches"].size(), 1u) << first.out;
  const Json& match = first.data()["matches"][0];
  EXPECT_EQ(match["role"], "AXButton");
  EXPECT_EQ(match["name"], "Press me");
  EXPECT_EQ(first.data()["truncated"], false);
  HelperRun second = session.run(args);
  ASSERT_TRUE(second.ok()) << second.out;
  EXPECT_EQ(first.out, second.out);
  // A snapshot of the same session names the control by the same ref.
  HelperRun snap = session.run({"snapshot", "--window-id", window->ref(), "--session", "orvanta"});
  ASSERT_TRUE(snap.ok()) << snap.out;
  EXPECT_EQ(ref_named(snap.data()["tree"], "AXButton", "Press me"), match["ref_id"]);
  // Without a desktop entry a program goes by its WM_CLASS.
  EXPECT_EQ(snap.data()["app"], "Orvanta-test-window");
  EXPECT_EQ(snap.data()["window"]["title"], "Orvanta Test Window");
  // Roles in the words the safety rules read.
  EXPECT_FALSE(ref_named(snap.data()["tree"], "AXSecureTextField", "Password").empty()) << snap.out;
  EXPECT_FALSE(ref_named(snap.data()["tree"], "AXTextField", "Name").empty());
  EXPECT_FALSE(ref_named(snap.data()["tree"], "AXTextArea", "Notes").empty());
  // The session's refs live in a private folder under XDG_RUNTIME_DIR.
  struct stat st {};
  ASSERT_EQ(::stat((session.runtime_dir() / "agent-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HelperX11, ARefNeverActsOnAnotherControl) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto below = session.open_window({"--title", "Below", "--at", "100,100"});
  ASSERT_TRUE(below);
  HelperRun snap = session.run({"snapshot", "--window-id", below->ref()});
  ASSERT_TRUE(snap.ok()) << snap.out;
  std::string lines = ref_named(snap.data()["tree"], "AXScrollArea", "Lines");
  std::string button = ref_named(snap.data()["tree"], "AXButton", "Press me");
  ASSERT_FALSE(lines.empty());
  // Another window on top of it: the wheel would reach that one, so nothing is done.
  auto above = session.open_window({"--title", "Above", "--at", "100,100"});
  ASSERT_TRUE(above);
  HelperRun covered = session.run({"scroll", lines, "--direction", "down", "--amount", "3"});
  EXPECT_EQ(covered.error_code(), "COVERED") << covered.out;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(above->events("scrolled").empty());
  EXPECT_TRUE(below->events("scrolled").empty());
  // A pointer click brings its window forward first, then lands on the control.
  HelperRun clicked = session.run({"--headed", "click", button});
  ASSERT_TRUE(clicked.ok()) << clicked.out;
  EXPECT_TRUE(below->wait_event("clicked", kWait));
  EXPECT_TRUE(above->events("clicked").empty());
  // Once its window has closed, the ref acts on nothing.
  below->child().kill_all(5s);
  HelperRun gone = session.run({"click", button});
  EXPECT_EQ(gone.error_code(), "UNKNOWN_REF") << gone.out;
  EXPECT_TRUE(above->events("clicked").empty());
}

TEST(HelperX11, TheClipboardOutlivesTheRunWithOneServerAtATime) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  HelperRun empty = session.run({"clipboard-get"});
  ASSERT_TRUE(empty.ok()) << empty.out;
  EXPECT_FALSE(empty.data().contains("text"));

  ASSERT_TRUE(session.run({"clipboard-set", "--stdin"}, std::string("first ✓")).ok());
  auto servers = clipboard_servers(session);
  ASSERT_EQ(servers.size(), 1u);
  const pid_t first = servers.front();
  // Detached: a session of its own, standard streams on /dev/null, nothing else of its caller.
  EXPECT_EQ(::getsid(first), first);
  std::size_t sockets = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(first) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    int n = std::stoi(fd.path().filename().string());
    if (n <= 2) {
      EXPECT_EQ(target, "/dev/null") << "fd " << n;
    } else {
      EXPECT_TRUE(target.starts_with("socket:")) << "fd " << n << " -> " << target;
      ++sockets;
    }
  }
  EXPECT_EQ(sockets, 1u);  // its own connection to the display

  HelperRun got = session.run({"clipboard-get"});
  ASSERT_TRUE(got.ok()) << got.out;
  EXPECT_EQ(got.data()["text"], "first ✓");

  ASSERT_TRUE(session.run({"clipboard-set", "--stdin"}, std::string("second")).ok());
  EXPECT_TRUE(eventually([&] {
    auto now = clipboard_servers(session);
    return now.size() == 1 && now.front() != first;
  }));
  EXPECT_EQ(session.run({"clipboard-get"}).data()["text"], "second");

  // Large texts go in pieces both ways.
  std::string large;
  for (int i = 0; large.size() < 1024 * 1024; ++i) large += "line " + std::to_string(i) + " ✓\n";
  ASSERT_TRUE(session.run({"clipboard-set", "--stdin"}, large).ok());
  HelperRun big = session.run({"clipboard-get"});
  ASSERT_TRUE(big.ok()) << big.out.substr(0, 300);
  EXPECT_TRUE(big.data()["text"] == large);
  orv::test::TempDir dir;
  HelperRun saved = session.run({"clipboard-get", "--format", "auto", "--out", (dir.path() / "c").string()});
  ASSERT_TRUE(saved.ok()) << saved.out;
  EXPECT_EQ(saved.data()["found"], true);
  EXPECT_EQ(saved.data()["format"], "text");

  ASSERT_TRUE(session.run({"clipboard-clear"}).ok());
  EXPECT_TRUE(eventually([&] { return clipboard_servers(session).empty(); }));
  EXPECT_FALSE(session.run({"clipboard-get"}).data().contains("text"));
  HelperRun nothing = session.run({"clipboard-get", "--format", "auto", "--out", (dir.path() / "d").string()});
  ASSERT_TRUE(nothing.ok()) << nothing.out;
  EXPECT_EQ(nothing.data()["found"], false);

  // A server ends with the display it serves.
  ASSERT_TRUE(session.run({"clipboard-set", "--stdin"}, std::string("last")).ok());
  ASSERT_EQ(clipboard_servers(session).size(), 1u);
  session.end_display();
  EXPECT_TRUE(eventually([&] { return clipboard_servers(session).empty(); }));
}

TEST(HelperX11, AFrozenProgramCostsACallNotTheRun) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window({"--clipboard-bytes", "100"});
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_event("clipboard-set", kWait));
  ASSERT_EQ(::kill(window->child().pid(), SIGSTOP), 0);
  struct Case {
    std::vector<std::string> args;
    const char* code;
    std::chrono::seconds within;
  };
  const Case cases[] = {
      {{"find", "--window-id", window->ref(), "--state", "focused=true", "--limit", "2", "--timeout-ms", "10000"},
       "NOT_RESPONDING",
       20s},
      {{"snapshot", "--window-id", window->ref()}, "NOT_RESPONDING", 20s},
      // The clipboard's owner is the frozen program: the answer still comes inside 3 seconds of
      // the helper's own time (a loaded machine adds its start).
      {{"clipboard-get"}, "CLIPBOARD_FAILED", 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto start = std::chrono::steady_clock::now();
    HelperRun r = session.run(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_EQ(r.error_code(), c.code) << r.out;
  }
  ::kill(window->child().pid(), SIGCONT);
  HelperRun again = session.run({"find", "--window-id", window->ref(), "--state", "focused=true"});
  EXPECT_TRUE(again.ok()) << again.out;
}

TEST(HelperX11, ABusyProgramIsWaitedForNotTakenForFrozen) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  // Six seconds of work in its main loop: longer than a call's limit and the question after it.
  ASSERT_EQ(::kill(window->child().pid(), SIGUSR1), 0);
  ASSERT_TRUE(window->wait_event("busy", kWait));
  auto start = std::chrono::steady_clock::now();
  HelperRun r = session.run({"snapshot", "--window-id", window->ref()});
  EXPECT_TRUE(r.ok()) << r.out.substr(0, 400);
  EXPECT_GT(r.data().value("node_count", 0), 10);
  EXPECT_EQ(r.data()["truncated"], false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

TEST(HelperX11, AGtkWindowPastesALargeClipboardText) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  std::string text(300 * 1024, 'x');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'y';
  ASSERT_TRUE(session.run({"clipboard-set", "--stdin"}, text).ok());
  HelperRun snap = session.run({"snapshot", "--window-id", window->ref()});
  ASSERT_TRUE(snap.ok()) << snap.out;
  std::string notes = ref_named(snap.data()["tree"], "AXTextArea", "Notes");
  ASSERT_TRUE(session.run({"click", notes}).ok());
  HelperRun pressed = session.run({"press", "cmd+v", "--force", "--window-id", window->ref()});
  ASSERT_TRUE(pressed.ok()) << pressed.out;
  auto pasted = window->wait_event("entry", kWait, [](const Json& e) { return e.value("name", "") == "Notes"; });
  ASSERT_TRUE(pasted);
  EXPECT_TRUE((*pasted)["text"] == text);
}

}  // namespace
}  // namespace agent_desktop::test
