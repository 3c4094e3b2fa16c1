/*
 * Gives a test its own desktop session and runs the real helper inside it. The XSession
 * constructor makes a temporary root holding home and runtime folders. start then brings up Xvfb
 * and reads the display number it prints, then a dbus-daemon and reads its printed address, then
 * openbox, and stops at the first step that fails with a message in failure_. Every process goes
 * through spawn, which layers the session environment, the caller's pairs and the marker, so the
 * destructor and restart can kill whatever is left by marker. run and run_helper parse the
 * helper's standard output into an envelope, TestWindow reads the test window's JSON-line reports,
 * and decode_png and decode_jpeg turn pictures into packed RGB.
 */
#include "x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <png.h>
#include <poll.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "orv/temp.h"
#include "process_probe.h"
#include "window_manager.h"

namespace agent_desktop::test {
namespace {

using namespace std::chrono_literals;

// Reads one byte at a time, so nothing after the newline is taken from the child's pipe, and polls
// in 100 ms slices until the deadline. A timeout, end of file or read error gives nullopt, and a
// partial line without a newline is dropped; Xvfb writing "99\n" gives "99".
std::optional<std::string> read_line(orv::Child& child, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(child.stdout_fd(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Whether a window manager has announced itself on the display.
bool window_manager_up(const std::string& display) {
  // Opens a fresh connection on each call and closes it again; a server that can't be reached yet
  // counts as no window manager.
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Counts as up only when the root window's property holds exactly one item of type XA_WINDOW; at
  // most one item is asked for.
  bool up = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                               &after, &data) == Success &&
            items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(dpy);
  return up;
}

}  // namespace

std::filesystem::path helper_path() { return AGENT_DESKTOP_TEST_HELPER; }

// Depth-first with children in order, so the first match in preorder wins; a matching node without
// ref_id is skipped, and a non-object gives "".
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
std::filesystem::path test_window_path() { return AGENT_DESKTOP_TEST_WINDOW; }

// Gives "" when the envelope is not an object, has no error object, or that object has no code.
std::string HelperRun::error_code() const {
  if (!envelope.is_object() || !envelope.contains("error") || !envelope["error"].is_object()) return "";
  return envelope["error"].value("code", "");
}

// reader_ is built from *child_, which works because child_ is declared before reader_ and members
// are initialised in declaration order.
TestWindow::TestWindow(std::unique_ptr<orv::Child> child, unsigned long xid)
    : child_(std::move(child)), reader_(*child_), xid_(xid) {}

std::optional<Json> TestWindow::wait_event(const std::string& event, std::chrono::milliseconds timeout,
                                           const std::function<bool(const Json&)>& also) {
  // also is optional: an empty function adds no condition beyond the event name.
  return reader_.wait([&](const Json& j) { return j.value("event", "") == event && (!also || also(j)); }, timeout);
}

// Only looks at reports the reader has already taken in; it doesn't wait for more.
std::vector<Json> TestWindow::events(const std::string& event) {
  std::vector<Json> out;
  for (const auto& j : reader_.lines())
    if (j.value("event", "") == event) out.push_back(j);
  return out;
}

// The marker is made first so the destructor can kill by it even when no temporary root could be
// made; root_ stays empty then and nothing is removed.
XSession::XSession(SessionOptions options) : options_(std::move(options)) {
  marker_ = orv::test::unique_marker("agent-desktop-x");
  auto made = orv::unique_temp_path("orv-xsession-");
  if (!made) {
    failure_ = made.error();
    return;
  }
  root_ = *made;
  home_ = root_ / "home";
  runtime_ = root_ / "runtime";
  std::filesystem::create_directories(home_ / ".local/share/applications");
  std::filesystem::create_directories(runtime_);
  // The runtime folder is restricted to its owner, as XDG_RUNTIME_DIR requires.
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  // An empty display lets Xvfb pick a free number itself.
  start("");
}

void XSession::start(const std::string& display) {
  const SessionOptions& options = options_;
  // Without -noreset the server starts over whenever its last client goes, such as the check
  // below for a window manager, and a window manager connecting just then is dropped.
  std::vector<std::string> args = {"-displayfd", "1", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset"};
  // On restart the old display name goes first, so the server asks for that number again.
  if (!display.empty()) args.insert(args.begin(), display);
  xvfb_ = spawn("/usr/bin/Xvfb", std::move(args));
  // -displayfd 1 makes Xvfb write the chosen number to its standard output; it gets up to 60 s.
  auto number = xvfb_ ? read_line(*xvfb_, 60s) : std::nullopt;
  if (!number || number->empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  // A number "99" becomes the display ":99".
  display_ = ":" + *number;
  if (options.session_bus) {
    // bus_ is still empty here, so spawn removes any inherited bus address from the daemon's
    // environment.
    dbus_ = spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {{"DISPLAY", display_}});
    auto address = dbus_ ? read_line(*dbus_, 60s) : std::nullopt;
    if (!address || address->empty()) {
      failure_ = "dbus-daemon did not start";
      return;
    }
    bus_ = *address;
  }
  // openbox counts as started once window_manager_up sees the supporting-WM property, waiting up
  // to 120 s.
  if (options.window_manager) {
    auto started = orv::test::start_openbox(
        [this](const std::string& program, std::vector<std::string> args) { return spawn(program, std::move(args)); },
        [this] { return window_manager_up(display_); }, home_ / ".cache", 120s);
    if (started) wm_ = std::move(*started);
    else failure_ = started.error();
  }
}

XSession::~XSession() {
  // The window manager, the bus and the server go in that order; kill_marked then ends any
  // descendant still carrying the marker.
  wm_.reset();
  dbus_.reset();
  xvfb_.reset();
  orv::test::kill_marked(marker_);
  if (!root_.empty()) orv::remove_tree_quietly(root_);
}

Env XSession::env() const {
  // Each program gets the session's own home and XDG folders, not the machine's.
  Env e = {
      {"DISPLAY", display_},
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
  };
  // The bus address is added only once a bus was started.
  if (!bus_.empty()) e.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_);
  return e;
}

std::unique_ptr<orv::Child> XSession::spawn(const std::string& program, std::vector<std::string> args, Env env,
                                            std::vector<std::string> unset) const {
  orv::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env_set = this->env();
  // The caller's pairs are appended after the session's own.
  for (auto& kv : env) o.env_set.push_back(std::move(kv));
  // Only the part after the first '=' is passed; a marker without '=' gives npos + 1 == 0, which
  // is the whole marker.
  o.env_set.emplace_back("ORV_TEST_MARK", marker_.substr(marker_.find('=') + 1));
  o.env_unset = std::move(unset);
  // What the machine's own session would lend the programs stays out.
  o.env_unset_prefixes = {"ORVANTA_",     "AGENT_",           "CUA_",       "HARNESS_", "WAYLAND_", "AT_SPI_",
                          "NO_AT_BRIDGE", "XDG_SESSION_TYPE", "GTK_MODULES"};
  // Without a session bus, an inherited address is removed so programs can't reach the machine's
  // bus.
  if (bus_.empty()) o.env_unset.emplace_back("DBUS_SESSION_BUS_ADDRESS");
  // Children's standard error is shown only when AGENT_DESKTOP_TEST_STDERR is set and is discarded
  // otherwise.
  o.stderr_mode = std::getenv("AGENT_DESKTOP_TEST_STDERR") != nullptr ? orv::StdioMode::Inherit : orv::StdioMode::Null;
  auto child = orv::Child::spawn(o);
  return child ? std::move(*child) : nullptr;
}

std::unique_ptr<TestWindow> XSession::open_window(std::vector<std::string> args, Env env,
                                                  std::chrono::milliseconds within) {
  auto child = spawn(test_window_path().string(), std::move(args), std::move(env));
  if (!child) return nullptr;
  // The window id is 0 until the window's "ready" report names it.
  auto window = std::make_unique<TestWindow>(std::move(child), 0);
  auto ready = window->wait_event("ready", within);
  if (!ready) return nullptr;
  window->set_xid((*ready)["window"].get<unsigned long>());
  return window;
}

void XSession::end_display() {
  // Only the X server is ended; the bus, the window manager and display_ are left as they are.
  if (xvfb_) xvfb_->kill_all(5s);
}

bool XSession::restart() {
  // Copied before start overwrites display_ with the new server's number.
  const std::string display = display_;
  wm_.reset();
  dbus_.reset();
  xvfb_.reset();
  // Also ends every test window and app of the session, since they carry the marker.
  orv::test::kill_marked(marker_);
  // Cleared so the new bus daemon starts without the old address, and env() doesn't hand it out.
  bus_.clear();
  start(display);
  // A server that comes back on any other number counts as a failed restart.
  if (ready() && display_ != display) failure_ = "Xvfb came back on " + display_ + ", not " + display;
  return ready();
}

void XSession::add_desktop_entry(const std::string& id, const std::string& contents) {
  // Replaces any entry with the same id; write errors go unreported.
  std::ofstream(home_ / ".local/share/applications" / id) << contents;
}

HelperRun run_helper(std::vector<std::string> args, std::optional<std::string> input, Env env,
                     std::vector<std::string> unset, const std::string& marker) {
  orv::ProcessOptions o;
  o.program = helper_path();
  o.args = std::move(args);
  o.stdin_data = std::move(input);
  // The environment is exactly the given pairs plus the marker, with none of the session's added
  // here.
  o.env_set = std::move(env);
  o.env_set.emplace_back("ORV_TEST_MARK", marker.substr(marker.find('=') + 1));
  o.env_unset = std::move(unset);
  o.env_unset_prefixes = {"ORVANTA_", "AGENT_", "CUA_", "HARNESS_", "WAYLAND_", "AT_SPI_", "XDG_SESSION_TYPE"};
  // The longest a run may take (launch) and a margin for a loaded machine.
  o.timeout = std::chrono::seconds(60);
  HelperRun r;
  auto done = orv::run_process(o);
  // When the run fails, exit_code stays empty and the envelope stays null, while the output
  // captured so far is kept.
  if (!done) {
    r.out = done.error().out;
    r.err = done.error().err;
    return r;
  }
  r.exit_code = done->exit_code;
  r.out = done->out;
  r.err = done->err;
  auto j = orv::parse_json(r.out);
  // The envelope is set only when standard output parses as a JSON object.
  if (j && j->is_object()) r.envelope = *j;
  return r;
}

HelperRun XSession::run(std::vector<std::string> args, std::optional<std::string> input, Env extra,
                        std::vector<std::string> unset) const {
  Env e = env();
  for (auto& kv : extra) e.push_back(std::move(kv));
  // As in spawn, an address left over from the machine is removed when the session has no bus.
  if (bus_.empty()) unset.emplace_back("DBUS_SESSION_BUS_ADDRESS");
  return run_helper(std::move(args), std::move(input), std::move(e), std::move(unset), marker_);
}

std::array<int, 3> Picture::at(int x, int y) const {
  // Rows are packed at 3 bytes a pixel: with width 4, pixel (1, 2) starts at (2*4+1)*3 = 27.
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::optional<Picture> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  // Set after the header is read, so the finish converts to 8-bit RGB and PNG_IMAGE_SIZE gives
  // width*height*3.
  image.format = PNG_FORMAT_RGB;
  Picture p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  // A stride of 0 means rows are packed one after another.
  if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

}  // namespace agent_desktop::test

namespace agent_desktop::test {

std::optional<Picture> decode_jpeg(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::optional<Picture> out;
  // The header comes first to size the buffer, and each side is capped at 16384 pixels.
  if (tjDecompressHeader3(tj, data, bytes.size(), &width, &height, &subsampling, &colorspace) == 0 && width > 0 &&
      height > 0 && width <= 16384 && height <= 16384) {
    Picture p;
    p.width = width;
    p.height = height;
    p.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // A pitch of 0 means rows of width*3 bytes; out stays empty when decoding fails.
    if (tjDecompress2(tj, data, bytes.size(), p.rgb.data(), width, 0, height, TJPF_RGB, 0) == 0) out = std::move(p);
  }
  // The handle is destroyed on every path after it was made.
  tjDestroy(tj);
  return out;
}

std::string long_text(std::size_t characters) {
  // Repeats this line and cuts it to length: 10 characters give "The quick ", and 0 gives "".
  const std::string line = "The quick brown fox, 0123456789; jumps over the lazy dog! ";
  std::string text;
  while (text.size() < characters) text += line;
  text.resize(characters);
  return text;
}

}  // namespace agent_desktop::test
