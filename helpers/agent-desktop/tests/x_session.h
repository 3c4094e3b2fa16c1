// A desktop session of a test's own: an X server (Xvfb, on a display number it picks itself), a
// session bus (from which the accessibility bus starts on demand), a window manager (openbox),
// and the project's GTK test window; plus runs of the real helper in it.
//
// Every process started for the session (and whatever those start: the accessibility bus, the
// clipboard servers, launched apps) carries the session's marker in its environment and is
// killed when the session object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_lines.h"
#include "orv/json.h"
#include "orv/process.h"

namespace agent_desktop::test {

using Env = std::vector<std::pair<std::string, std::string>>;
using Json = orv::Json;

std::filesystem::path helper_path();
// The ref of a snapshot tree's first node with that role and name ("" when there is none).
std::string ref_named(const Json& node, const std::string& role, const std::string& name);
std::filesystem::path test_window_path();

class TestWindow {
 public:
  TestWindow(std::unique_ptr<orv::Child> child, unsigned long xid);
  unsigned long xid() const { return xid_; }
  void set_xid(unsigned long xid) { xid_ = xid; }
  std::string ref() const { return "w-" + std::to_string(xid_); }
  // The window's next report of the kind, with the fields asked for.
  std::optional<Json> wait_event(const std::string& event, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Json&)>& also = {});
  std::vector<Json> events(const std::string& event);
  // Reads the reports that arrive within `wait`: a window whose reports nobody reads stops once
  // they fill its pipe.
  void read(std::chrono::milliseconds wait) { reader_.read_available(wait); }
  // Drops the reports read so far.
  void forget() { reader_.forget(); }
  orv::Child& child() { return *child_; }

 private:
  std::unique_ptr<orv::Child> child_;
  orv::test::JsonLineReader reader_;
  unsigned long xid_;
};

struct SessionOptions {
  std::string screen = "1280x800x24";
  bool window_manager = true;
  bool session_bus = true;
};

struct HelperRun {
  std::optional<int> exit_code;
  Json envelope;  // null when standard output held no JSON object
  std::string out;
  std::string err;
  bool ok() const { return envelope.is_object() && envelope.value("ok", false) == true; }
  const Json& data() const { return envelope["data"]; }
  std::string error_code() const;
};

// One run of the real helper with exactly this environment added (and these variables removed).
HelperRun run_helper(std::vector<std::string> args, std::optional<std::string> input, Env env,
                     std::vector<std::string> unset, const std::string& marker);

class XSession {
 public:
  explicit XSession(SessionOptions options = {});
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Whether everything came up (a failed start says why in failure()).
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  const std::string& marker() const { return marker_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }

  // The environment of a program of this session (the helper, the harness, apps).
  Env env() const;
  // Starts the test window and waits until it shows.
  std::unique_ptr<TestWindow> open_window(std::vector<std::string> args = {}, Env env = {},
                                          std::chrono::milliseconds within = std::chrono::seconds(60));
  // Ends the X server (as when the person logs out).
  void end_display();
  // Ends the X server, the session bus and every program of the session, then starts the server
  // again on the same display, with a new session bus and the window manager, under the same
  // home and runtime folders: as when the person logs out and in again. False (see failure())
  // when they didn't come up on that display.
  bool restart();
  // Writes a desktop entry into the session's own applications folder.
  void add_desktop_entry(const std::string& id, const std::string& contents);
  // One run of the real helper.
  HelperRun run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt, Env extra = {},
                std::vector<std::string> unset = {}) const;

  std::unique_ptr<orv::Child> spawn(const std::string& program, std::vector<std::string> args, Env env = {},
                                    std::vector<std::string> unset = {}) const;

 private:
  // Starts the X server (on that display, or one it picks when empty), the bus and the window
  // manager.
  void start(const std::string& display);

  SessionOptions options_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::string marker_;
  std::string display_;
  std::string bus_;
  std::string failure_;
  std::unique_ptr<orv::Child> xvfb_;
  std::unique_ptr<orv::Child> dbus_;
  std::unique_ptr<orv::Child> wm_;
};

// The pixels of a PNG picture (RGB, 3 bytes a pixel); none when it can't be decoded.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const;
};
std::optional<Picture> decode_png(const std::string& bytes);
std::optional<Picture> decode_jpeg(const std::string& bytes);

// A text of that many characters to type, capitals, digits and punctuation among them.
std::string long_text(std::size_t characters);

}  // namespace agent_desktop::test
