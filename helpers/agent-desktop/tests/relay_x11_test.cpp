// The relay as a whole process (the harness) against the fake service, with the real X11
// agent-desktop as its desktop helper, on a desktop session of the test's own with the project's
// GTK test window: what the service's commands really do to a real window.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>
#include <thread>

#include "fake_service.h"
#include "harness_process.h"
#include "orv/base64.h"
#include "orv/clock.h"
#include "x_session.h"

namespace agent_desktop::test {
namespace {

using namespace std::chrono_literals;
using orv::test::FakeService;
using orv::test::HarnessProcess;
using orv::test::reply;

constexpr auto kWait = 60s;

class RelayOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.failure();
    window = session.open_window();
    ASSERT_TRUE(window);
    service.set_default("/api/computer/poll", reply(200, R"({"nextPollMs":50})"));
    Env env = session.env();
    env.emplace_back("ORV_TEST_MARK", session.marker().substr(session.marker().find('=') + 1));
    env.emplace_back("ORVANTA_URL", service.url());
    env.emplace_back("HARNESS_COOKIES", "s=1");
    env.emplace_back("HARNESS_CLIPBOARD", "always");
    env.emplace_back("AGENT_DESKTOP_PATH", helper_path().string());
    env.emplace_back("SHELL", "/bin/sh");
    // What the machine's own session would lend the programs stays out.
    env.emplace_back("WAYLAND_DISPLAY", "");
    env.emplace_back("XDG_SESSION_TYPE", "x11");
    env.emplace_back("AT_SPI_BUS_ADDRESS", "");
    harness = std::make_unique<HarnessProcess>(std::move(env));
    auto ready = harness->wait_event(
        [](const Json& e) { return e.value("event", "") == "status" && e["status"]["engine"]["status"] == "ready"; },
        kWait);
    ASSERT_TRUE(ready) << "the engine never became ready";
    ASSERT_EQ((*ready)["status"]["engine"]["name"], "agent-desktop") << ready->dump();
  }

  void TearDown() override {
    if (harness) {
      harness->close_input();
      (void)harness->wait_exit(20s);
    }
  }

  Json command(const std::string& tool, Json args, Json extra = Json::object()) {
    Json c = {{"id", "x11-cmd-" + std::to_string(++count)},
              {"tool", tool},
              {"args", std::move(args)},
              {"deadlineAt", orv::unix_millis(std::chrono::system_clock::now()) + 120000}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
    return c;
  }

  // Queues the command for the next poll and waits for its result. The harness's status lines
  // that came meanwhile (one each poll) are read first: while a test drives the helper itself for
  // a while, they may have filled its output and held up the relay.
  Json run(const Json& cmd) {
    (void)harness->events();
    std::size_t before = service.count("/api/computer/result");
    service.queue("/api/computer/poll", reply(200, Json{{"command", cmd}}.dump()));
    if (!service.wait_for("/api/computer/result", before + 1, 90s)) return Json();
    return Json::parse(service.requests("/api/computer/result")[before].body);
  }

  // The token of the window read's element with that role and label.
  static std::string token(const Json& read, const std::string& role, const std::string& label) {
    for (const auto& e : read["result"]["structured"]["elements"])
      if (e.value("role", "") == role && e.value("label", "") == label) return e["element_token"];
    return "";
  }

  // A window of thousands of controls takes a while to show: the harness's status lines are read
  // meanwhile, so that its output never fills up and holds up the relay.
  std::unique_ptr<TestWindow> open_big_window(std::vector<std::string> args) {
    auto opening = std::async(std::launch::async, [&] { return session.open_window(std::move(args), {}, 120s); });
    while (opening.wait_for(100ms) != std::future_status::ready) (void)harness->events();
    return opening.get();
  }

  Json read_window() {
    Json r = run(command("get_window_state", Json{{"window_id", window->xid()}, {"include_screenshot", false}}));
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r;
  }

  XSession session;
  std::unique_ptr<TestWindow> window;
  FakeService service;
  std::unique_ptr<HarnessProcess> harness;
  int count = 0;
};

TEST_F(RelayOnX11, TheDesktopStateShowsTheRealScreen) {
  Json r = run(command("get_desktop_state", Json::object()));
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 500);
  const Json& image = r["result"]["image"];
  // The relay sends pictures on as JPEG.
  EXPECT_EQ(image["mimeType"], "image/jpeg");
  auto bytes = orv::base64_decode(image["base64"].get<std::string>());
  ASSERT_TRUE(bytes);
  auto picture = decode_jpeg(*bytes);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 800);
  // The window's magenta block is on the screen where the window is.
  Json windows = run(command("list_windows", Json::object()));
  ASSERT_EQ(windows["ok"], true) << windows.dump();
  ASSERT_EQ(windows["result"]["structured"]["windows"].size(), 1u) << windows.dump();
  EXPECT_EQ(windows["result"]["structured"]["windows"][0]["window_id"], window->xid());
  // The window's magenta block shows on the screen, inside the window, near its top.
  HelperRun listed = session.run({"list-windows", "--timeout-ms", "10000"});
  ASSERT_TRUE(listed.ok()) << listed.out;
  const Json& bounds = listed.data()[0]["bounds"];
  const int left = bounds["x"], top = bounds["y"], width = bounds["width"], height = bounds["height"];
  int magenta = 0, min_x = picture->width, min_y = picture->height, max_x = -1, max_y = -1;
  for (int y = 0; y < picture->height; ++y)
    for (int x = 0; x < picture->width; ++x) {
      auto [red, green, blue] = picture->at(x, y);
      if (red < 230 || green > 30 || blue < 230) continue;
      ++magenta;
      min_x = std::min(min_x, x);
      min_y = std::min(min_y, y);
      max_x = std::max(max_x, x);
      max_y = std::max(max_y, y);
    }
  EXPECT_GT(magenta, 150 * 50);
  EXPECT_GE(min_x, left);
  EXPECT_LT(max_x, left + width);
  EXPECT_GE(min_y, top);
  EXPECT_LT(max_y, top + std::min(height, 120));
  EXPECT_NE(r["result"]["text"].get<std::string>().find("Orvanta Test Window"), std::string::npos)
      << r["result"]["text"];
  Json size = run(command("get_screen_size", Json::object()));
  EXPECT_EQ(size["result"]["text"], "1280x800") << size.dump();
}

TEST_F(RelayOnX11, RefsFromAWindowReadActOnTheRightControls) {
  Json read = read_window();
  EXPECT_EQ(read["result"]["structured"]["app_name"], "Orvanta-test-window");
  std::string button = token(read, "AXButton", "Press me");
  std::string name = token(read, "AXTextField", "Name");
  std::string password = token(read, "AXSecureTextField", "Password");
  std::string notes = token(read, "AXTextArea", "Notes");
  ASSERT_FALSE(button.empty()) << read.dump();
  ASSERT_FALSE(name.empty());
  ASSERT_FALSE(password.empty());
  ASSERT_FALSE(notes.empty());

  Json r = run(command("click", Json{{"element_token", button}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("clicked", kWait));
  r = run(command("click", Json{{"element_token", button}, {"count", 2}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "Double-clicked.");
  EXPECT_TRUE(window->wait_event("double-click", kWait));

  const std::string typed = "Grüße ✓ 你好";
  r = run(command("type_text", Json{{"element_token", name}, {"text", typed}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(
      window->wait_event("entry", kWait, [&](const Json& e) { return e["name"] == "Name" && e["text"] == typed; }));

  // Typed with the keyboard into the focused control, characters the keyboard lacks included.
  r = run(command("type_text", Json{{"element_token", notes}, {"text", "Ab ✓é"}, {"delivery_mode", "foreground"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(
      window->wait_event("entry", kWait, [](const Json& e) { return e["name"] == "Notes" && e["text"] == "Ab ✓é"; }));

  // The floor reads the secret field's role and refuses, as on a Mac.
  r = run(command("type_text", Json{{"element_token", password}, {"text", "hunter2"}}));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.");

  // A row of the list, by its own token.
  std::string row;
  for (const auto& e : read["result"]["structured"]["elements"])
    if (e.value("role", "") == "AXRow" && row.empty()) row = e["element_token"];
  r = run(command("click", Json{{"element_token", row}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("row", kWait, [](const Json& e) { return e["label"] == "Apple"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(window->events("entry").size() >= 2);
  for (const auto& e : window->events("entry")) EXPECT_NE(e["name"], "Password") << e.dump();
}

// The nodes of a snapshot's tree that carry a ref (the controls).
std::size_t refs_in(const Json& node) {
  if (!node.is_object()) return 0;
  std::size_t n = node.contains("ref_id") ? 1 : 0;
  if (node.contains("children"))
    for (const auto& c : node["children"]) n += refs_in(c);
  return n;
}

// A read cut by its run's limit comes back no sooner than this (the helper hands back what it has
// at three quarters of its 22 s run): one that comes back with part of the window sooner was cut
// for another reason.
constexpr auto kCutByTheLimit = 12s;

TEST_F(RelayOnX11, AWindowOfThousandsOfControlsIsReadWhole) {
  // A toolkit may take seconds to give 6,000 children: the read goes on within the run's limit.
  // On a busy machine the limit may come first; the read then answers with what it read, and the
  // helper's own answers say so (truncated). Speed is the benchmarks' business.
  auto big = open_big_window({"--title", "Big Window", "--controls", "6000"});
  ASSERT_TRUE(big);
  auto start = std::chrono::steady_clock::now();
  // A negative count lists all controls but that many at the end: the list shows the whole tree.
  Json r = run(command("get_window_state",
                       Json{{"window_id", big->xid()}, {"include_screenshot", false}, {"max_elements", -1}}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kWait) << "the read ends at its run's limit";
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 600);
  const Json& elements = r["result"]["structured"]["elements"];
  std::set<std::string> labels;
  for (const auto& e : elements) labels.insert(e.value("label", ""));
  std::size_t buttons = 0;
  for (int i = 1; i <= 6000; ++i) buttons += labels.count("Control " + std::to_string(i));
  const bool read_whole = buttons >= 5999u;
  if (!read_whole) {
    EXPECT_GE(took, kCutByTheLimit) << buttons << " controls, read before the run's limit";
  }

  // What the helper itself reads of the window: all of it, every control with its ref.
  start = std::chrono::steady_clock::now();
  HelperRun snap = session.run({"snapshot", "--window-id", big->ref(), "--session", "check"});
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(snap.ok()) << snap.out.substr(0, 600);
  if (snap.data()["truncated"] == false) {
    EXPECT_GT(snap.data()["node_count"].get<int>(), 6000);
    if (read_whole) {
      EXPECT_EQ(elements.size() + 1, refs_in(snap.data()["tree"]));
    }
  } else {
    EXPECT_EQ(snap.data()["truncated"], true);
    EXPECT_GE(took, kCutByTheLimit) << "cut before the run's limit";
  }

  // A search matches as it walks and stops at the first match past its limit.
  HelperRun first = session.run({"find", "--window-id", big->ref(), "--role", "AXButton", "--limit", "50"});
  ASSERT_TRUE(first.ok()) << first.out.substr(0, 600);
  EXPECT_EQ(first.data()["matches"].size(), 50u);
  EXPECT_EQ(first.data()["truncated"], true);
  EXPECT_EQ(first.data()["matches"][0]["name"], "Press me");
  // One far down the window: found, or not reached within the run and said so.
  start = std::chrono::steady_clock::now();
  HelperRun one = session.run({"find", "--window-id", big->ref(), "--name", "control 4321"});
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(one.ok()) << one.out.substr(0, 600);
  const Json& matches = one.data()["matches"];
  if (matches.empty()) {
    EXPECT_EQ(one.data()["truncated"], true) << one.out.substr(0, 600);
    EXPECT_GE(took, kCutByTheLimit) << "cut before the run's limit";
  } else {
    ASSERT_EQ(matches.size(), 1u) << one.out.substr(0, 600);
    EXPECT_EQ(matches[0]["name"], "Control 4321");
    EXPECT_TRUE(matches[0]["bounds"].is_object());
  }
}

TEST_F(RelayOnX11, AWindowTooBigToReadInARunAnswersWithWhatWasRead) {
  // 20,000 buttons in one grid: the toolkit takes longer for each child the more there are, so
  // reading them all would take minutes. A read, a search, a look for the focused control and an
  // act on a control answer within their run with what they read, the first controls first, and
  // leave the program free.
  auto huge = open_big_window({"--title", "Huge Window", "--controls", "20000", "--control-prefix", "B"});
  ASSERT_TRUE(huge);
  // The program answers the helper again within seconds (a program still held by an earlier
  // walk would take minutes; a busy machine, more than a quiet one).
  auto answers = [&] {
    HelperRun r = session.run({"snapshot", "--window-id", huge->ref(), "--max-nodes", "1", "--timeout-ms", "15000"});
    return r.ok() ? "yes" : r.out.substr(0, 300);
  };

  Json r = run(command("get_window_state", Json{{"window_id", huge->xid()}, {"include_screenshot", false}}));
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 600);
  EXPECT_EQ(r["result"]["structured"]["elements"].size(), 600u);
  EXPECT_FALSE(token(r, "AXButton", "B00000").empty());
  EXPECT_EQ(answers(), "yes");

  // Those who read the window themselves are told the tree was cut.
  const auto start = std::chrono::steady_clock::now();
  HelperRun snap = session.run({"snapshot", "--window-id", huge->ref(), "--session", "check"});
  // Within its run (22 s) and the helper's own start and end, well short of the minutes the
  // whole window takes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
  ASSERT_TRUE(snap.ok()) << snap.out.substr(0, 600);
  EXPECT_EQ(snap.data()["truncated"], true);
  EXPECT_GT(refs_in(snap.data()["tree"]), 600u);
  EXPECT_EQ(answers(), "yes");

  // A search finds a control among the first, where it shows.
  HelperRun found = session.run({"find", "--window-id", huge->ref(), "--name", "B00000"});
  ASSERT_TRUE(found.ok()) << found.out.substr(0, 600);
  ASSERT_EQ(found.data()["matches"].size(), 1u) << found.out.substr(0, 600);
  EXPECT_EQ(found.data()["matches"][0]["name"], "B00000");
  EXPECT_TRUE(found.data()["matches"][0]["bounds"].is_object());
  EXPECT_EQ(found.data()["truncated"], true);
  EXPECT_EQ(answers(), "yes");

  // The focused control is found where it shows, among the first, with the engine's own question
  // (it asks before it types into a field it expects to have the focus, and takes no answer that
  // is cut short): what went unread lies outside it. A click gives a button of the grid the focus.
  const std::string third = token(r, "AXButton", "B00002");
  ASSERT_FALSE(third.empty());
  auto clicked_third = [](const Json& e) { return e.value("name", "") == "B00002"; };
  Json click = run(command("click", Json{{"element_token", third}, {"delivery_mode", "foreground"}}));
  ASSERT_EQ(click["ok"], true) << click.dump().substr(0, 600);
  ASSERT_TRUE(huge->wait_event("clicked", kWait, clicked_third));
  HelperRun focused = session.run({"find", "--window-id", huge->ref(), "--state", "focused=true", "--limit", "2",
                                   "--timeout-ms", "10000", "--session", "orvanta"});
  ASSERT_TRUE(focused.ok()) << focused.out.substr(0, 600);
  // On a busy machine the search may run out of its 10 s first: it then says so, with no match
  // (which the engine takes for no answer), never with another control.
  if (!(focused.data()["truncated"] == true && focused.data()["matches"].empty())) {
    ASSERT_EQ(focused.data()["matches"].size(), 1u) << focused.out.substr(0, 600);
    EXPECT_EQ(focused.data()["matches"][0]["name"], "B00002");
    EXPECT_EQ(focused.data()["truncated"], false);
  }
  EXPECT_EQ(answers(), "yes");

  // A line shows above the controls, so the button's ref no longer leads to it where it was: it is
  // found again among the first of its grid, and acted on.
  ASSERT_EQ(::kill(huge->child().pid(), SIGUSR2), 0);
  ASSERT_TRUE(huge->wait_event("notice", kWait));
  huge->forget();
  Json again = run(command("click", Json{{"element_token", third}}));
  ASSERT_EQ(again["ok"], true) << again.dump().substr(0, 600);
  EXPECT_TRUE(huge->wait_event("clicked", kWait, clicked_third));
  EXPECT_EQ(answers(), "yes");
}

TEST_F(RelayOnX11, TypingReplacesASelectionAndALineBreakOnlyEndsASingleLine) {
  Json read = read_window();
  std::string name = token(read, "AXTextField", "Name");
  ASSERT_FALSE(name.empty()) << read.dump();
  ASSERT_EQ(run(command("click", Json{{"element_token", name}}))["ok"], true);
  ASSERT_EQ(run(command("type_text", Json{{"element_token", name}, {"text", "old"}}))["ok"], true);
  ASSERT_TRUE(window->wait_event("entry", kWait, [](const Json& e) { return e["text"] == "old"; }));
  // Selected, then typed into the focused field: the selection is replaced.
  ASSERT_EQ(run(command("hotkey", Json{{"keys", {"cmd", "a"}}}))["ok"], true);
  Json r = run(command("type_text", Json{{"text", "new"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("entry", kWait, [](const Json& e) { return e["text"] == "new"; }));
  for (const auto& e : window->events("entry")) EXPECT_NE(e["text"], "oldnew");

  // The person agrees to a line break first, as to Enter. Ending the text, it is Enter: the field
  // is activated once.
  auto agreed = [&](const Json& args) {
    Json asked = run(command("type_text", args));
    EXPECT_TRUE(asked.contains("needsApproval")) << asked.dump();
    return run(command("type_text", args, Json{{"approvedTarget", asked["needsApproval"]["targetHash"]}}));
  };
  r = agreed(Json{{"element_token", name}, {"text", "b\n"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("entry", kWait, [](const Json& e) { return e["text"] == "newb"; }));
  EXPECT_EQ(window->events("activate").size(), 1u);
  // Text after it would go wherever Enter moves the focus: refused with nothing typed.
  r = agreed(Json{{"element_token", name}, {"text", "c\nd"}});
  ASSERT_EQ(r["ok"], false) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("Press Enter as a step of its own"), std::string::npos) << r.dump();
  // Pasted, a line break is no Enter, and pasting is as before.
  ASSERT_EQ(run(command("hotkey", Json{{"keys", {"cmd", "a"}}}))["ok"], true);
  r = agreed(Json{{"text", "a\nb"}, {"delivery_mode", "foreground"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("entry", kWait, [](const Json& e) { return e["text"] == "a\nb"; }));
  EXPECT_EQ(window->events("activate").size(), 1u);
  for (const auto& e : window->events("entry")) EXPECT_EQ(e["text"].get<std::string>().find('c'), std::string::npos);
}

// A long text by keys into a GTK entry, which reads keys more slowly the longer it gets: the
// result says how many characters went in, and no more than one piece beyond them is in the field.
TEST_F(RelayOnX11, ALongTypingByKeysSaysHowFarItGot) {
  Json read = read_window();
  const std::string name = token(read, "AXTextField", "Name");
  ASSERT_FALSE(name.empty()) << read.dump();
  const std::string text = long_text(9000);
  auto posted = std::async(std::launch::async, [&] {
    return run(command("type_text", Json{{"element_token", name}, {"text", text}, {"delivery_mode", "foreground"}}));
  });
  while (posted.wait_for(20ms) != std::future_status::ready) window->read(20ms);
  Json r = posted.get();
  ASSERT_FALSE(r.is_null()) << "no result was posted";
  // Every key sent has been read once the window answers a later one.
  ASSERT_TRUE(session.run({"press", "shift", "--window-id", window->ref()}).ok());
  ASSERT_TRUE(window->wait_event("key", kWait, [](const Json& k) { return k["name"] == "Shift_L"; }));
  std::string held;
  for (const auto& e : window->events("entry"))
    if (e.value("name", "") == "Name") held = e.value("text", "");
  if (r["ok"] == true) {
    EXPECT_EQ(r["result"]["text"], "Typed.");
    EXPECT_EQ(held, text);
    return;
  }
  const std::string error = r["error"];
  const std::string head = "Typing stopped after ";
  ASSERT_TRUE(error.starts_with(head)) << r.dump();
  EXPECT_NE(error.find(" of 9000 characters"), std::string::npos) << error;
  const std::size_t typed = std::stoul(error.substr(head.size()));
  EXPECT_GE(held.size(), typed) << error;
  EXPECT_LE(held.size(), typed + 64) << error;
  EXPECT_TRUE(text.starts_with(held));
}

TEST_F(RelayOnX11, TheClipboardOutlivesTheHelperAndIsRestoredAfterTyping) {
  Json r = run(command("clipboard_write", Json{{"text", "saved ✓"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "Copied.");
  r = run(command("clipboard_read", Json::object()));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "saved ✓");

  // Typing into the focused field by pasting: the field is checked, the text pasted with the
  // Mac's paste keys (Control+V here), and the person's clipboard put back.
  Json read = read_window();
  std::string name = token(read, "AXTextField", "Name");
  ASSERT_EQ(run(command("click", Json{{"element_token", name}}))["ok"], true);
  r = run(command("type_text", Json{{"text", "pasted ✓"}, {"delivery_mode", "foreground"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "Typed.");
  EXPECT_TRUE(
      window->wait_event("entry", kWait, [](const Json& e) { return e["name"] == "Name" && e["text"] == "pasted ✓"; }));
  r = run(command("clipboard_read", Json::object()));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "saved ✓");
}

TEST_F(RelayOnX11, KeysAndScrollingReachTheWindow) {
  Json r = run(command("hotkey", Json{{"keys", {"cmd", "a"}}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("key", kWait, [](const Json& e) { return e["name"] == "a" && e["ctrl"] == true; }));
  r = run(command("press_key", Json{{"key", "Esc"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("key", kWait, [](const Json& e) { return e["name"] == "Escape"; }));
  // Aimed at the app by its process: the helper brings its window forward by the app's name.
  r = run(command("press_key", Json{{"key", "b"}, {"pid", window->child().pid()}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("key", kWait, [](const Json& e) { return e["name"] == "b"; }));

  Json read = read_window();
  std::string lines = token(read, "AXScrollArea", "Lines");
  ASSERT_FALSE(lines.empty()) << read.dump();
  r = run(command("scroll", Json{{"element_token", lines}, {"direction", "down"}, {"amount", 3}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto scrolled = window->wait_event("scrolled", kWait);
  ASSERT_TRUE(scrolled);
  EXPECT_GT((*scrolled)["value"].get<double>(), 0.0);

  // At a point of the screen's picture: the wheel, and a click once the person has agreed.
  ASSERT_EQ(run(command("get_desktop_state", Json::object()))["ok"], true);
  Json listed =
      session.run({"find", "--window-id", window->ref(), "--role", "AXButton", "--name", "Press me"}).envelope;
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const Json& b = listed["data"]["matches"][0]["bounds"];
  const int x = b["x"].get<int>() + b["width"].get<int>() / 2;
  const int y = b["y"].get<int>() + b["height"].get<int>() / 2;
  r = run(command("click", Json{{"x", x}, {"y", y}}));
  ASSERT_EQ(r["ok"], false) << r.dump();
  ASSERT_TRUE(r.contains("needsApproval")) << r.dump();
  r = run(command("click", Json{{"x", x}, {"y", y}}, Json{{"approvedTarget", r["needsApproval"]["targetHash"]}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(window->wait_event("clicked", kWait));
}

TEST_F(RelayOnX11, OpenAppStartsItsDesktopEntryOrBringsItForward) {
  session.add_desktop_entry(
      "orvanta-launch-test.desktop",
      "[Desktop Entry]\nType=Application\nName=Orvanta Launch Test\nExec=" + test_window_path().string() +
          " --title \"Launched Window\" --name orvanta-launched\n"
          "StartupWMClass=orvanta-launched\n");
  Json r = run(command("open_app", Json{{"name", "Orvanta Launch Test"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["text"], "Opened Orvanta Launch Test.");
  const Json s = r["result"]["structured"];
  ASSERT_TRUE(s.contains("window_id")) << r.dump();
  EXPECT_EQ(s["title"], "Launched Window");
  EXPECT_TRUE(s["pid"].is_number());
  Json windows = run(command("list_windows", Json{{"app", "Orvanta Launch Test"}}));
  ASSERT_EQ(windows["ok"], true) << windows.dump();
  ASSERT_EQ(windows["result"]["structured"]["windows"].size(), 1u) << windows.dump();
  EXPECT_EQ(windows["result"]["structured"]["windows"][0]["window_id"], s["window_id"]);

  // Once it runs, opening it again brings its window forward instead of starting it twice.
  ASSERT_TRUE(session.run({"press", "shift", "--window-id", window->ref()}).ok());
  r = run(command("open_app", Json{{"bundle_id", "orvanta-launch-test.desktop"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["structured"]["window_id"], s["window_id"]) << r.dump();
  HelperRun listed = session.run({"list-windows"});
  ASSERT_TRUE(listed.ok()) << listed.out;
  ASSERT_EQ(listed.data().size(), 2u) << listed.out;
  for (const auto& w : listed.data()) EXPECT_EQ(w["is_focused"], w["title"] == "Launched Window") << listed.out;

  r = run(command("open_app", Json{{"name", "No Such App 42"}}));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("No app called \"No Such App 42\""), std::string::npos) << r.dump();
}

}  // namespace
}  // namespace agent_desktop::test
