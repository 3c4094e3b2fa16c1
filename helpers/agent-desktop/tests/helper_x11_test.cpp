// The real helper in a desktop session of the test's own (Xvfb, a session bus, openbox) with the
// project's GTK test window: its argument errors, its behaviour without a display or without an
// accessibility bus, the clipboard server, pictures, refs, typing and clicks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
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
      {{"mouse-click", "--xy=1,1", "--button", "Sideways"}, {}, "BAD_ARGS", "Sideways"},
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
      {{"clipboard-set", "--stdin", "--timeout-ms", "500"}, {}, "BAD_ARGS", "--timeout-ms"},
      {{"clipboard-get", "--timeout-ms"}, {}, "BAD_ARGS", "--timeout-ms"},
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

// The text a field of the window shows now: its last report.
std::string field_text(TestWindow& window, const std::string& name) {
  std::string text;
  for (const auto& e : window.events("entry"))
    if (e.value("name", "") == name) text = e.value("text", "");
  return text;
}

bool shows(TestWindow& window, const std::string& name, const std::string& text) {
  return window.wait_event("entry", kWait, [&](const Json& e) { return e["name"] == name && e["text"] == text; })
      .has_value();
}

// The test window, read once in the engine's session.
class TypingX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.failure();
    window = session.open_window();
    ASSERT_TRUE(window);
    snap = session.run({"snapshot", "--window-id", window->ref(), "--session", "orvanta"});
    ASSERT_TRUE(snap.ok()) << snap.out;
  }
  std::string ref(const std::string& role, const std::string& name) const {
    return ref_named(snap.data()["tree"], role, name);
  }

  XSession session;
  std::unique_ptr<TestWindow> window;
  HelperRun snap;
};

TEST_F(TypingX11, ASelectionIsReplaced) {
  const std::vector<std::string> select_all = {"press", "cmd+a", "--force", "--window-id", window->ref()};
  const std::vector<std::string> focused = {"find",  "--window-id",  window->ref(), "--state",   "focused=true",
                                            "--limit", "2", "--timeout-ms", "10000", "--session", "orvanta"};
  for (const auto& [role, name] : {std::pair{"AXTextField", "Name"}, std::pair{"AXTextArea", "Notes"}}) {
    SCOPED_TRACE(name);
    const std::string field = ref(role, name);
    ASSERT_FALSE(field.empty()) << snap.out;
    auto type = [&](const std::string& into, const std::string& text) {
      HelperRun r = session.run({"type", into, "--stdin", "--session", "orvanta"}, text);
      EXPECT_TRUE(r.ok()) << r.out;
      EXPECT_EQ(r.data().value("method", ""), "accessibility") << r.out;
    };
    // Clicked into, the field keeps its caret: nothing is selected, so typing adds.
    ASSERT_TRUE(session.run({"click", field, "--session", "orvanta"}).ok());
    type(field, "old");
    ASSERT_TRUE(shows(*window, name, "old"));
    type(field, " more");
    ASSERT_TRUE(shows(*window, name, "old more"));
    // Selected, the text is replaced: by the control's ref ...
    ASSERT_TRUE(session.run(select_all).ok());
    type(field, "new");
    ASSERT_TRUE(shows(*window, name, "new"));
    EXPECT_EQ(field_text(*window, name), "new");
    // ... and as the focused field, which the engine finds the same way.
    ASSERT_TRUE(session.run(select_all).ok());
    HelperRun found = session.run(focused);
    ASSERT_TRUE(found.ok()) << found.out;
    ASSERT_EQ(found.data()["matches"].size(), 1u) << found.out;
    EXPECT_EQ(found.data()["matches"][0]["ref_id"], field);
    type(found.data()["matches"][0]["ref_id"], "newer");
    ASSERT_TRUE(shows(*window, name, "newer"));
    EXPECT_EQ(field_text(*window, name), "newer");
  }
  // The new text never went in beside the old.
  for (const auto& e : window->events("entry")) {
    const std::string text = e["text"];
    EXPECT_TRUE(text.find("new") == std::string::npos || text.starts_with("new")) << text;
    EXPECT_NE(text.find("newnewer"), 0u) << text;
  }
}

TEST_F(TypingX11, ALineBreakMayOnlyEndASingleLineAndATabGoesOnlyWhereItStays) {
  const std::string name = ref("AXTextField", "Name");
  const std::string notes = ref("AXTextArea", "Notes");
  ASSERT_FALSE(name.empty());
  ASSERT_FALSE(notes.empty());
  auto type = [&](std::vector<std::string> head, const std::string& ref, const std::string& text) {
    head.insert(head.end(), {"type", ref, "--stdin", "--session", "orvanta"});
    return session.run(head, text);
  };

  // Into a single-line field Enter acts on the field, and what followed it would go wherever the
  // program moves the focus: any line break but one that ends the text is refused, on both paths,
  // before any key goes down. So is a tab, which would move the focus itself.
  for (const auto& head : {std::vector<std::string>{}, std::vector<std::string>{"--headed"}}) {
    for (const std::string text : {"a\nb", "a\n\n", "a\n ", "\nb", "a\rb", "a\r\nb", "\r\n\r\n", "c\td"}) {
      SCOPED_TRACE(testing::PrintToString(head) + testing::PrintToString(text));
      HelperRun refused = type(head, name, text);
      EXPECT_EQ(refused.error_code(), "BAD_TEXT") << refused.out;
      const std::string says = text.find('\t') != std::string::npos ? "tab" : "line break";
      EXPECT_NE(refused.envelope["error"].value("message", "").find(says), std::string::npos) << refused.out;
    }
  }
  // One that ends the text is Enter: the field is activated once each time.
  HelperRun entered = type({}, name, "a\n");
  ASSERT_TRUE(entered.ok()) << entered.out;
  EXPECT_EQ(entered.data()["method"], "keys");
  ASSERT_TRUE(shows(*window, "Name", "a"));
  ASSERT_TRUE(type({"--headed"}, name, "b\r\n").ok());
  ASSERT_TRUE(shows(*window, "Name", "ab"));
  ASSERT_TRUE(type({}, name, "\n").ok());
  EXPECT_TRUE(eventually([&] { return window->events("activate").size() == 3; }));

  // A multi-line text keeps line breaks and tabs, on both paths.
  ASSERT_TRUE(type({}, notes, "a\nb").ok());
  ASSERT_TRUE(shows(*window, "Notes", "a\nb"));
  ASSERT_TRUE(type({}, notes, "\tx\n\n").ok());
  ASSERT_TRUE(shows(*window, "Notes", "a\nb\tx\n\n"));
  ASSERT_TRUE(type({"--headed"}, notes, "\ty").ok());
  ASSERT_TRUE(shows(*window, "Notes", "a\nb\tx\n\n\ty"));
  // Whatever the refused runs had typed would have reached the window before these.
  EXPECT_EQ(field_text(*window, "Name"), "ab");
  EXPECT_EQ(window->events("activate").size(), 3u);
  for (const auto& k : window->events("key")) EXPECT_NE(k["name"], "c") << k.dump();

  // Where Enter in a multi-line text moves the focus on, typing stops there and says how far it
  // got.
  auto form = session.open_window({"--title", "Form", "--enter-moves-on"});
  ASSERT_TRUE(form);
  HelperRun form_snap = session.run({"snapshot", "--window-id", form->ref(), "--session", "orvanta"});
  ASSERT_TRUE(form_snap.ok()) << form_snap.out;
  HelperRun stopped = type({}, ref_named(form_snap.data()["tree"], "AXTextArea", "Notes"), "ab\ncd");
  EXPECT_EQ(stopped.error_code(), "NOT_FOCUSED") << stopped.out;
  EXPECT_NE(stopped.envelope["error"].value("message", "").find("after 3 of 5 characters"), std::string::npos)
      << stopped.out;
  ASSERT_TRUE(shows(*form, "Notes", "ab"));
  // The button that took the focus got nothing either.
  ASSERT_TRUE(session.run({"press", "shift", "--window-id", form->ref()}).ok());
  ASSERT_TRUE(form->wait_event("key", kWait, [](const Json& k) { return k["name"] == "Shift_L"; }));
  EXPECT_EQ(field_text(*form, "Notes"), "ab");
  for (const auto& k : form->events("key")) EXPECT_NE(k["name"], "c") << k.dump();
}

TEST(HelperX11, ALineBreakEndingTheTextAnswersADialog) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  // An entry dialog whose OK is its default button: GTK presses it a moment after the Enter.
  auto dialog = session.open_window({"--dialog", "--title", "Your name"});
  ASSERT_TRUE(dialog);
  HelperRun snap = session.run({"snapshot", "--window-id", dialog->ref(), "--session", "orvanta"});
  ASSERT_TRUE(snap.ok()) << snap.out;
  const std::string entry = ref_named(snap.data()["tree"], "AXTextField", "Name");
  ASSERT_FALSE(entry.empty()) << snap.out;
  // A text going on after the Enter is refused: nothing is typed and nothing answers the dialog.
  HelperRun refused = session.run({"type", entry, "--stdin", "--session", "orvanta"}, std::string("a\nb"));
  EXPECT_EQ(refused.error_code(), "BAD_TEXT") << refused.out;
  HelperRun typed = session.run({"type", entry, "--stdin", "--session", "orvanta"}, std::string("a\n"));
  ASSERT_TRUE(typed.ok()) << typed.out;
  auto answer = dialog->wait_event("response", kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["text"], "a");
  EXPECT_EQ(dialog->events("response").size(), 1u);
}

// A helper run on a thread of its own while the test reads the window's reports (a window
// whose reports nobody reads stops once they fill its pipe).
class RunAside {
 public:
  RunAside(const XSession& session, TestWindow& window, std::vector<std::string> args,
           std::optional<std::string> input = {})
      : window_(window), thread_([this, &session, args = std::move(args), input = std::move(input)] {
          result_ = session.run(args, input);
          done_ = true;
        }) {}
  // Also when a check gave up early: the run can't end while the window's pipe is full.
  ~RunAside() {
    if (thread_.joinable()) (void)finish();
  }
  RunAside(const RunAside&) = delete;
  RunAside& operator=(const RunAside&) = delete;

  // Reads the window's reports until the run has ended; the run.
  HelperRun finish() {
    while (!done_) window_.read(20ms);
    thread_.join();
    return result_;
  }

 private:
  TestWindow& window_;
  HelperRun result_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once the rest is there
};

std::size_t length_of(const Json& e, const std::string& name) {
  return e.value("name", "") == name ? e.value("text", "").size() : 0;
}

std::vector<std::string> type_keys(const std::string& ref) {
  return {"--headed", "type", ref, "--stdin", "--session", "orvanta"};
}

// The number N of "Typing stopped after N of M characters".
std::optional<std::size_t> typed_before_stop(const HelperRun& r) {
  const std::string message = r.envelope["error"].value("message", "");
  const std::string head = "Typing stopped after ";
  if (!message.starts_with(head)) return std::nullopt;
  return std::stoul(message.substr(head.size()));
}

TEST_F(TypingX11, ByKeysTypedMeansTheProgramHasEveryKey) {
  const std::string name = ref("AXTextField", "Name");
  const std::string text = long_text(3000);
  RunAside run(session, *window, type_keys(name), text);
  HelperRun r = run.finish();
  if (!r.ok()) {
    // On a machine too busy for the program to read 3,000 keys within the run, the honest answer
    // says how far it got, and the entry holds what was read (and at most the piece on its way).
    ASSERT_EQ(r.error_code(), "NOT_RESPONDING") << r.out;
    const auto typed = typed_before_stop(r);
    ASSERT_TRUE(typed) << r.out;
    window->read(2s);
    const std::string held = field_text(*window, "Name");
    EXPECT_GE(held.size(), *typed) << r.out;
    EXPECT_LE(held.size(), *typed + 64) << r.out;
    EXPECT_EQ(held, text.substr(0, held.size()));
    return;
  }
  EXPECT_EQ(r.data()["method"], "keys");
  EXPECT_EQ(r.data()["characters"], 3000);
  // The entry holds all of it already: nothing was still on its way.
  EXPECT_EQ(field_text(*window, "Name"), text);
}

TEST_F(TypingX11, AStoppedProgramOrAClosedWindowEndsTheTypingWithWhatItRead) {
  const std::string name = ref("AXTextField", "Name");
  const std::string password = ref("AXSecureTextField", "Password");
  ASSERT_FALSE(password.empty()) << snap.out;
  const std::string text = long_text(3000);
  const pid_t pid = window->child().pid();
  {
    RunAside run(session, *window, type_keys(name), text);
    // Whatever happens below, the program goes on again (before the run is waited for).
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    ASSERT_TRUE(window->wait_event("entry", kWait, [](const Json& e) { return length_of(e, "Name") >= 1000; }));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    HelperRun r = run.finish();
    // A program that reads nothing and does no work is not waited for until the run's end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(r.error_code(), "NOT_RESPONDING") << r.out;
    auto read = typed_before_stop(r);
    ASSERT_TRUE(read) << r.out;
    EXPECT_NE(r.out.find("of 3000 characters"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("without foreground delivery"), std::string::npos) << r.out;
    // Another field is clicked as the program goes on: the keys still on their way go where they
    // were sent, not into it. The short pause makes it likely that the click is under way already,
    // its questions waiting beside the keys; started later, it must hold just the same.
    RunAside click(session, *window, {"click", password, "--session", "orvanta"});
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    HelperRun clicked = click.finish();
    ASSERT_TRUE(clicked.ok()) << clicked.out;
    ASSERT_TRUE(session.run({"press", "shift", "--window-id", window->ref()}).ok());
    ASSERT_TRUE(window->wait_event("key", kWait, [](const Json& k) { return k["name"] == "Shift_L"; }));
    const std::string held = field_text(*window, "Name");
    EXPECT_GE(held.size(), *read);
    EXPECT_LE(held.size(), *read + 64);
    EXPECT_TRUE(text.starts_with(held)) << held;
    EXPECT_EQ(field_text(*window, "Password"), "");
  }

  // A window that closes half-way says so.
  auto other = session.open_window({"--title", "Closing"});
  ASSERT_TRUE(other);
  HelperRun other_snap = session.run({"snapshot", "--window-id", other->ref(), "--session", "orvanta"});
  ASSERT_TRUE(other_snap.ok()) << other_snap.out;
  RunAside run(session, *other, type_keys(ref_named(other_snap.data()["tree"], "AXTextField", "Name")), text);
  ASSERT_TRUE(other->wait_event("entry", kWait, [](const Json& e) { return length_of(e, "Name") >= 500; }));
  other->child().kill_all(5s);
  HelperRun r = run.finish();
  EXPECT_EQ(r.error_code(), "WINDOW_NOT_FOUND") << r.out;
  EXPECT_NE(r.out.find("the window \\\"Closing\\\" (" + other->ref() + ") closed"), std::string::npos) << r.out;
  EXPECT_TRUE(typed_before_stop(r)) << r.out;
}

TEST(HelperX11, AControlThatKeepsLessThanItIsGivenIsAnError) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window({"--max-length", "5"});
  ASSERT_TRUE(window);
  HelperRun snap = session.run({"snapshot", "--window-id", window->ref(), "--session", "orvanta"});
  ASSERT_TRUE(snap.ok()) << snap.out;
  const std::string name = ref_named(snap.data()["tree"], "AXTextField", "Name");
  struct Case {
    const char* text;
    const char* shows;
    const char* error = nullptr;  // what the message says, when it fails
    bool select_all = false;
  };
  const Case cases[] = {
      {"abcdefgh", "abcde", "kept only 5 of the 8 characters"},
      // In place of a selection, the replaced characters don't count against it.
      {"12", "12", nullptr, true},
      {"xyz", "12xyz"},
      {"q", "12xyz", "kept only 0 of the 1 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.select_all) {
      ASSERT_TRUE(session.run({"click", name, "--session", "orvanta"}).ok());
      ASSERT_TRUE(session.run({"press", "cmd+a", "--force", "--window-id", window->ref()}).ok());
    }
    HelperRun r = session.run({"type", name, "--stdin", "--session", "orvanta"}, std::string(c.text));
    if (c.error) {
      EXPECT_EQ(r.error_code(), "ACTION_FAILED") << r.out;
      EXPECT_NE(r.envelope["error"].value("message", "").find(c.error), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(r.ok()) << r.out;
    }
    EXPECT_EQ(field_text(*window, "Name"), c.shows);
  }
}

// Typing by keys counts as done only when the named control holds what was typed: the count of
// its characters is read before the first key and after the last.
TEST(HelperX11, TypingByKeysIsJudgedByWhatTheControlHolds) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  struct Case {
    const char* name;
    std::vector<std::string> window;
    std::string role, control;
    std::string text;
    const char* code = nullptr;  // the error, when it fails
    const char* says = nullptr;  // what its message or the name field shows
    std::optional<bool> checked = {};
  };
  const std::string hundred = long_text(100);
  const Case cases[] = {
      // A form that hands the focus to its next field once this one holds 100: the rest went there.
      {"advancing form", {"--advance-after", "100"}, "AXTextField", "Name", long_text(1000), "NOT_FOCUSED",
       "Typing stopped after 1000 of 1000 characters: the control {} holds 100 of them; the keyboard focus moved on, "
       "and the rest may have gone there."},
      // Full before its Return: the Return isn't pressed into the field that has the focus now.
      {"advancing form, then Return", {"--advance-after", "100"}, "AXTextField", "Name", hundred + "\n",
       "NOT_FOCUSED",
       "Typing stopped after 100 of 101 characters: the control {} holds 100 of them; the keyboard focus moved on, "
       "so the rest wasn't typed."},
      // A length cap keeps the focus where it was: the control's own doing, not a focus move.
      {"capped entry", {"--max-length", "50"}, "AXTextField", "Name", hundred, "ACTION_FAILED",
       "The control {} kept only 50 of the 100 characters typed into it."},
      {"separators", {"--separators", "4"}, "AXTextField", "Name", "4111111111111111", nullptr, nullptr, true},
      // Counted before the Return, which empties the field.
      {"cleared by Return", {"--clear-on-enter"}, "AXTextField", "Name", "hello there\n", nullptr, nullptr, true},
      {"no text", {}, "AXButton", "Press me", "abc", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.window;
    args.insert(args.end(), {"--title", c.name});
    auto window = session.open_window(args);
    ASSERT_TRUE(window);
    HelperRun snap = session.run({"snapshot", "--window-id", window->ref(), "--session", "orvanta"});
    ASSERT_TRUE(snap.ok()) << snap.out;
    const std::string ref = ref_named(snap.data()["tree"], c.role, c.control);
    ASSERT_FALSE(ref.empty()) << snap.out;
    RunAside run(session, *window, type_keys(ref), c.text);
    HelperRun r = run.finish();
    // Every report of the keys has come once the window answers a later key.
    ASSERT_TRUE(session.run({"press", "shift", "--window-id", window->ref()}).ok());
    ASSERT_TRUE(window->wait_event("key", kWait, [](const Json& k) { return k["name"] == "Shift_L"; }));
    if (c.code) {
      EXPECT_EQ(r.error_code(), c.code) << r.out;
      std::string says = c.says;
      says.replace(says.find("{}"), 2, ref);
      EXPECT_EQ(r.envelope["error"].value("message", ""), says) << r.out;
    } else {
      ASSERT_TRUE(r.ok()) << r.out;
      EXPECT_EQ(r.data().value("text_checked", !*c.checked), *c.checked) << r.out;
    }
    const std::string held = field_text(*window, "Name");
    if (c.window.empty()) {
      EXPECT_EQ(held, "");
    } else if (c.window[0] == "--advance-after") {
      EXPECT_EQ(held, c.text.substr(0, 100));
      EXPECT_EQ(field_text(*window, "Next"), c.text.ends_with('\n') ? "" : c.text.substr(100));
      EXPECT_TRUE(window->events("activate").empty());
    } else if (c.window[0] == "--max-length") {
      EXPECT_EQ(held, c.text.substr(0, 50));
    } else if (c.window[0] == "--separators") {
      EXPECT_GT(r.data().value("characters_held", 0), r.data().value("characters_expected", 0)) << r.out;
      std::string digits = held;
      std::erase(digits, '-');
      EXPECT_EQ(digits, c.text) << held;
    } else {
      EXPECT_EQ(held, "");
      EXPECT_EQ(window->events("activate").size(), 1u);
    }
    window->child().kill_all(5s);
  }
}

// Two typings by keys into two windows at once, each helper bringing its own window forward: an
// ok answer is only ever for a field that holds exactly its own text.
TEST(HelperX11, TwoTypingsAtOnceNeverAnswerOkForTheOthersKeys) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto left = session.open_window({"--title", "Left", "--at", "0,0"});
  auto right = session.open_window({"--title", "Right", "--at", "640,0"});
  ASSERT_TRUE(left && right);
  struct Side {
    TestWindow* window;
    std::string ref;
    std::string text;
  };
  std::vector<Side> sides;
  for (auto [window, text] : {std::pair{left.get(), long_text(800)}, std::pair{right.get(), std::string(800, 'x')}}) {
    HelperRun snap = session.run({"snapshot", "--window-id", window->ref(), "--session", "orvanta"});
    ASSERT_TRUE(snap.ok()) << snap.out;
    sides.push_back({window, ref_named(snap.data()["tree"], "AXTextField", "Name"), text});
    ASSERT_FALSE(sides.back().ref.empty()) << snap.out;
  }
  int overlapped = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (auto& side : sides) {
      for (const std::vector<std::string>& step :
           {std::vector<std::string>{"click", side.ref, "--session", "orvanta"},
            std::vector<std::string>{"press", "cmd+a", "--window-id", side.window->ref()},
            std::vector<std::string>{"press", "delete", "--window-id", side.window->ref()}}) {
        HelperRun done = session.run(step);
        ASSERT_TRUE(done.ok()) << done.out;
      }
      side.window->read(200ms);
      side.window->forget();
    }
    std::vector<std::future<HelperRun>> runs;
    for (auto& side : sides)
      runs.push_back(std::async(std::launch::async, [&session, &side] { return session.run(type_keys(side.ref), side.text); }));
    // Both windows' reports are read meanwhile: a window whose pipe is full reads no more keys.
    while (std::any_of(runs.begin(), runs.end(), [](auto& f) { return f.wait_for(0s) != std::future_status::ready; }))
      for (auto& side : sides) side.window->read(10ms);
    std::vector<HelperRun> results;
    for (auto& f : runs) results.push_back(f.get());
    for (std::size_t i = 0; i < sides.size(); ++i) {
      ASSERT_TRUE(session.run({"press", "shift", "--window-id", sides[i].window->ref()}).ok());
      ASSERT_TRUE(sides[i].window->wait_event("key", kWait, [](const Json& k) { return k["name"] == "Shift_L"; }));
      const HelperRun& r = results[i];
      const std::string held = field_text(*sides[i].window, "Name");
      if (r.ok()) {
        EXPECT_EQ(held, sides[i].text) << r.out;
        continue;
      }
      // The other helper took the focus: this one stopped there, with its keys all in its own field;
      // or the other window held the front from the start, or took it back before the control had
      // the focus, and nothing was sent.
      EXPECT_EQ(r.error_code(), "NOT_FOCUSED") << r.out;
      if (r.out.find("couldn't be brought to the front") != std::string::npos ||
          r.out.find("didn't take the keyboard focus, so nothing was typed") != std::string::npos)
        EXPECT_EQ(held, "") << r.out;
      else
        EXPECT_NE(r.out.find("the keyboard focus moved on"), std::string::npos) << r.out;
      EXPECT_TRUE(sides[i].text.starts_with(held)) << held;
      ++overlapped;
    }
  }
  EXPECT_GT(overlapped, 0) << "no round had the two typings overlap";
}

TEST(HelperX11, DoubleClicksAndButtonsAsAPersonClicks) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  // One window for each kind of double click, so that the toolkit can't count them as one
  // triple click.
  for (bool headed : {false, true}) {
    SCOPED_TRACE(headed ? "headed" : "in the background");
    auto window = session.open_window({"--title", headed ? "Headed" : "Background"});
    ASSERT_TRUE(window);
    HelperRun snap = session.run({"snapshot", "--window-id", window->ref()});
    ASSERT_TRUE(snap.ok()) << snap.out;
    const std::string button = ref_named(snap.data()["tree"], "AXButton", "Press me");
    // The pointer starts away from the window, as a person's usually is.
    ASSERT_TRUE(session.run({"mouse-click", "--xy=3,3"}).ok());
    std::vector<std::string> args = {"double-click", button};
    if (headed) args.insert(args.begin(), "--headed");
    HelperRun r = session.run(args);
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_TRUE(window->wait_event("double-click", kWait));
    window->child().kill_all(5s);
  }

  auto window = session.open_window();
  ASSERT_TRUE(window);
  HelperRun found = session.run({"find", "--window-id", window->ref(), "--role", "AXButton", "--name", "Press me"});
  ASSERT_TRUE(found.ok()) << found.out;
  const Json& b = found.data()["matches"][0]["bounds"];
  const std::string xy = "--xy=" + std::to_string(b["x"].get<int>() + b["width"].get<int>() / 2) + "," +
                         std::to_string(b["y"].get<int>() + b["height"].get<int>() / 2);
  // Button names as the agent writes them.
  HelperRun right = session.run({"--headed", "mouse-click", xy, "--button", "Right", "--count", "1"});
  ASSERT_TRUE(right.ok()) << right.out;
  EXPECT_EQ(right.data()["button"], "right");
  EXPECT_TRUE(window->wait_event("right-click", kWait));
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
  // Detached: a session of its own, standard streams on /dev/null, nothing else of its caller but
  // its own connection to the display. The server finishes letting go of its set-up's
  // descriptors just after it has answered, so the test waits for that.
  EXPECT_EQ(::getsid(first), first);
  std::string held;
  auto detached = [&] {
    held.clear();
    std::size_t sockets = 0;
    bool only_those = true;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(first) + "/fd", ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      int n = std::stoi(fd.path().filename().string());
      held += " " + std::to_string(n) + "->" + target;
      if (n <= 2)
        only_those = only_those && target == "/dev/null";
      else if (target.starts_with("socket:"))
        ++sockets;
      else
        only_those = false;
    }
    return !ec && only_those && sockets == 1;
  };
  EXPECT_TRUE(eventually(detached)) << "the server holds" << held;

  HelperRun got = session.run({"clipboard-get"});
  ASSERT_TRUE(got.ok()) << got.out;
  EXPECT_EQ(got.data()["text"], "first ✓");

  ASSERT_TRUE(session.run({"clipboard-set", "--stdin"}, std::string("second")).ok());
  EXPECT_TRUE(eventually([&] {
    auto now = clipboard_servers(session);
    return now.size() == 1 && now.front() != first;
  }));
  EXPECT_EQ(session.run({"clipboard-get"}).data()["text"], "second");

  // Large texts go in pieces both ways, in the time their caller gives them (a busy machine
  // needs more than the default).
  std::string large;
  for (int i = 0; large.size() < 1024 * 1024; ++i) large += "line " + std::to_string(i) + " ✓\n";
  ASSERT_TRUE(session.run({"clipboard-set", "--stdin", "--timeout-ms", "25000"}, large).ok());
  HelperRun big = session.run({"clipboard-get", "--timeout-ms", "25000"});
  ASSERT_TRUE(big.ok()) << big.out.substr(0, 300);
  EXPECT_TRUE(big.data()["text"] == large);
  orv::test::TempDir dir;
  HelperRun saved =
      session.run({"clipboard-get", "--format", "auto", "--out", (dir.path() / "c").string(), "--timeout-ms", "25000"});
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
  // A control to act on, named before the program froze.
  HelperRun button = session.run({"find", "--window-id", window->ref(), "--name", "Press me"});
  ASSERT_TRUE(button.ok()) << button.out;
  ASSERT_EQ(button.data()["matches"].size(), 1u) << button.out;
  const std::string ref = button.data()["matches"][0]["ref_id"];
  ASSERT_EQ(::kill(window->child().pid(), SIGSTOP), 0);
  struct Case {
    std::vector<std::string> args;
    const char* code;
    std::chrono::seconds within;
    std::chrono::seconds not_before = 0s;
  };
  const Case cases[] = {
      {{"find", "--window-id", window->ref(), "--state", "focused=true", "--limit", "2", "--timeout-ms", "10000"},
       "NOT_RESPONDING",
       20s},
      {{"snapshot", "--window-id", window->ref()}, "NOT_RESPONDING", 20s},
      {{"click", ref}, "NOT_RESPONDING", 20s},
      // The clipboard's owner is the frozen program: the answer still comes inside 3 seconds of
      // the helper's own time (a loaded machine adds its start) ...
      {{"clipboard-get"}, "CLIPBOARD_FAILED", 8s},
      // ... or inside the time its caller gives, all of which it waits for an answer.
      {{"clipboard-get", "--timeout-ms", "6000"}, "CLIPBOARD_FAILED", 12s, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto start = std::chrono::steady_clock::now();
    HelperRun r = session.run(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.not_before);
    EXPECT_EQ(r.error_code(), c.code) << r.out;
  }
  ::kill(window->child().pid(), SIGCONT);
  HelperRun again = session.run({"find", "--window-id", window->ref(), "--state", "focused=true"});
  EXPECT_TRUE(again.ok()) << again.out;
  HelperRun click = session.run({"click", ref});
  EXPECT_TRUE(click.ok()) << click.out;
  EXPECT_TRUE(window->wait_event("clicked", kWait));
}

// A busy program is waited for while it is seen working, up to 15 s of silence and as long as
// the run's time allows; past either it isn't answering. Whether its window has a tree is unknown
// until it answers, so it is never taken for a window without one; a program that isn't on the
// accessibility bus at all still is.
TEST(HelperX11, ABusyProgramIsWaitedForOrNotRespondingNeverWithoutATree) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  struct Case {
    const char* what;
    int busy_seconds;  // 0: not made busy
    std::vector<std::string> args;  // the window's ref follows
    const char* code;  // "" for an answer
    Env env = {};
  };
  const std::vector<std::string> focused = {"find",  "--state", "focused=true", "--limit",
                                            "2",     "--timeout-ms", "10000", "--window-id"};
  const Case cases[] = {
      {"busy for 12 s", 12, {"snapshot", "--window-id"}, ""},
      {"busy for 12 s, read within 10 s", 12, focused, "NOT_RESPONDING"},
      {"busy for 30 s", 30, {"snapshot", "--window-id"}, "NOT_RESPONDING"},
      {"not on the accessibility bus", 0, {"snapshot", "--window-id"}, "WINDOW_NOT_FOUND", {{"NO_AT_BRIDGE", "1"}}},
  };
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (const auto& c : cases) {
    windows.push_back(
        session.open_window({"--title", c.what, "--busy-seconds", std::to_string(c.busy_seconds)}, c.env));
    ASSERT_TRUE(windows.back()) << c.what;
  }
  struct Outcome {
    bool busy = true;
    HelperRun run;
    std::chrono::steady_clock::duration took{};
  };
  // The programs are busy side by side, each read in a thread of its own.
  std::vector<std::future<Outcome>> outcomes;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    outcomes.push_back(std::async(std::launch::async, [&, i] {
      Outcome o;
      TestWindow& w = *windows[i];
      if (cases[i].busy_seconds > 0)
        o.busy = ::kill(w.child().pid(), SIGUSR1) == 0 && w.wait_event("busy", kWait).has_value();
      auto args = cases[i].args;
      args.push_back(w.ref());
      const auto start = std::chrono::steady_clock::now();
      o.run = session.run(args);
      o.took = std::chrono::steady_clock::now() - start;
      return o;
    }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Outcome o = outcomes[i].get();
    ASSERT_TRUE(o.busy);
    EXPECT_EQ(o.run.error_code(), c.code) << o.run.out.substr(0, 400);
    if (*c.code != '\0' || !o.run.ok()) continue;
    EXPECT_GT(o.run.data().value("node_count", 0), 10);
    EXPECT_EQ(o.run.data()["truncated"], false);
    // It waited for the program (busy from before the run began).
    EXPECT_GE(o.took, std::chrono::seconds(c.busy_seconds - 4));
  }
}

TEST(HelperX11, AGtkWindowPastesALargeClipboardText) {
  XSession session;
  ASSERT_TRUE(session.ready()) << session.failure();
  auto window = session.open_window();
  ASSERT_TRUE(window);
  std::string text(300 * 1024, 'x');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'y';
  ASSERT_TRUE(session.run({"clipboard-set", "--stdin", "--timeout-ms", "25000"}, text).ok());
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
