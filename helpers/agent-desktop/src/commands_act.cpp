// The commands that act: clicks, the wheel, keys, typing, the clipboard's contents, opening apps.
//
// A control named by a ref is acted on only when it is still the control the ref was given to
// (the same accessibility object, with the same role) in a window that still exists; a pointer
// action on it goes to the middle of its visible part, and only when no other window covers that
// point. Keys meant for a window go to it only once it has the keyboard focus.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "clipboard.h"
#include "context.h"
#include "keys.h"
#include "process_stat.h"
#include "roles.h"
#include "session.h"

namespace agent_desktop {
namespace {

constexpr auto kActivateWithin = std::chrono::milliseconds(2000);
// How long an act waits for the program to have handled its input, so that what the caller does
// next (reading the window, putting the clipboard back) sees the act done.
constexpr auto kSettleWithin = std::chrono::milliseconds(1500);
// Keys typed before the program must have read them, and how long a program that reads none and
// does no work (its processor time doesn't grow) is waited for.
constexpr std::size_t kKeyChunk = 64;
constexpr auto kQuietLimit = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxTypedText = 1024 * 1024;
// How long a control's character count is waited for (before the keys and after them); one that
// doesn't come by then leaves the typing unchecked. And how long a count short of what was typed
// is read again while it doesn't grow.
constexpr auto kTextReadLimit = std::chrono::milliseconds(2000);
constexpr auto kTextGrowQuiet = std::chrono::milliseconds(1000);
constexpr int kMaxWheelSteps = 200;
constexpr int kMaxClicks = 10;
// The longest a control named by a ref is looked for in its program.
constexpr auto kRefSearchLimit = std::chrono::milliseconds(8000);

// How long a ref's control is looked for. AGENT_DESKTOP_TEST_REF_SEARCH_MS (whole milliseconds)
// cuts it shorter, so that a test can have a search run out of time while the program answers
// on; it never makes it longer.
std::chrono::milliseconds ref_search_limit() {
  const char* set = std::getenv("AGENT_DESKTOP_TEST_REF_SEARCH_MS");
  if (set == nullptr || *set == '\0') return kRefSearchLimit;
  auto ms = parse_whole(set, "search limit", 1, kRefSearchLimit.count());
  return ms ? std::chrono::milliseconds(*ms) : kRefSearchLimit;
}

// Whether a program is at work: its processor time grew since the last look. One that doesn't
// answer but works is busy; one that doesn't work is stopped or waits on something else.
class WorkWatch {
 public:
  explicit WorkWatch(std::optional<long> pid) : pid_(pid), last_(ticks()) {}
  // Taken as at work when it can't be told.
  bool at_work() {
    auto now = ticks();
    const bool grew = !now || !last_ || *now > *last_;
    last_ = now;
    return grew;
  }

 private:
  std::optional<unsigned long long> ticks() const {
    auto stat = pid_ ? process_stat(*pid_) : std::nullopt;
    return stat ? std::optional(stat->cpu_ticks) : std::nullopt;
  }
  std::optional<long> pid_;
  std::optional<unsigned long long> last_;
};

// Waits until the window's program has read the input sent to it so far (until `until` at the
// most, and only while it reads or works).
Windows::Ping read_so_far(Windows& windows, const ClientWindow& window, std::chrono::steady_clock::time_point until) {
  WorkWatch watch(window.pid);
  return windows.ping(window.id, until, [&] { return watch.at_work(); }, kQuietLimit);
}

// A control named by a ref, found again.
struct Target {
  std::string ref;
  ClientWindow window;
  Accessibility* a11y = nullptr;
  int element = -1;
  NodeInfo info;
};

Result<Target> resolve_ref(Context& ctx, const ParsedArgs& args) {
  const std::string& ref = args.positional.front();
  auto name = parse_session_name(args.value("--session").value_or("default"));
  if (!name) return std::unexpected(name.error());
  auto session = Session::open(*name);
  if (!session) return std::unexpected(session.error());
  auto unknown = [&](const std::string& why) {
    return fail(code::kUnknownRef, "The control " + ref.substr(0, 40) + " " + why + ", so nothing was done.",
                "Read the window again (snapshot) and use the refs it gives.");
  };
  auto target = session->lookup(ref, unix_millis_now());
  if (!target) return unknown("isn't known in this session (it may be from an old read)");
  Target t;
  t.ref = ref;
  // Its window went with the X server it was read in, whatever window of a restarted server
  // goes by the same id now.
  auto x = ctx.display();
  if (!x) return std::unexpected(x.error());
  if (target->x_run != (*x)->server_run()) return unknown("was in a window that has closed");
  auto window = ctx.window(target->window);
  if (!window) return unknown("was in a window that has closed");
  t.window = *window;
  const auto limit = std::min(ctx.deadline(), std::chrono::steady_clock::now() + ref_search_limit());
  // Keys sent before (the rest of a typing that stopped) go where they were sent, not into the
  // control this act may give the focus to.
  if (auto w = ctx.windows()) (void)read_so_far(**w, t.window, limit);
  auto a11y = ctx.accessibility();
  if (!a11y) return std::unexpected(a11y.error());
  t.a11y = *a11y;
  // Likewise its control went with the accessibility bus it was read on.
  if (target->bus_run != t.a11y->bus_run()) return unknown("was in a window that has closed");
  TreeLimits limits;
  limits.deadline = limit;
  // A program that doesn't answer says so, and one that answered all along while the control
  // wasn't found in the time there was; anything else means the control is gone.
  auto element = t.a11y->resolve(*target, limits);
  if (!element && element.error().code == code::kNotResponding) return std::unexpected(element.error());
  if (!element && element.error().code == code::kTimeout)
    return fail(code::kTimeout, "The control " + ref.substr(0, 40) + " wasn't found in time, so nothing was done.",
                "Read the window again (snapshot) and use the refs it gives.");
  if (!element) return unknown("no longer exists");
  t.element = *element;
  auto info = t.a11y->describe(t.element);
  if (!info && info.error().code == code::kNotResponding) return std::unexpected(info.error());
  if (!info) return unknown("no longer exists");
  if (info->role != target->role) return unknown("has changed since it was read (it was " + target->role + ")");
  t.info = std::move(*info);
  return t;
}

bool has_action(const NodeInfo& n, std::string_view name) {
  return std::any_of(n.actions.begin(), n.actions.end(), [&](const std::string& a) { return ascii_lower(a) == name; });
}

std::optional<std::string> first_action(const NodeInfo& n, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (has_action(n, name)) return std::string(name);
  return std::nullopt;
}

bool has_state(const NodeInfo& n, std::string_view state) {
  return std::find(n.states.begin(), n.states.end(), state) != n.states.end();
}

// Gives the control the keyboard focus as a click into it would. A field that selects all its
// text when the focus comes from the keyboard (as GTK's entries do) keeps its caret instead, so
// that what is typed next doesn't replace text nobody selected.
Result<void> focus_in_place(const Target& t) {
  auto before = t.a11y->text_caret(t.element);
  if (auto f = t.a11y->focus(t.element); !f) return f;
  if (!before || before->has_selection()) return {};
  if (auto after = t.a11y->text_caret(t.element); after && after->has_selection())
    (void)t.a11y->set_caret(t.element, before->caret);
  return {};
}

// Runs the control's own action and says so.
Result<Json> run_action(const Target& t, const std::string& action) {
  if (auto done = t.a11y->do_action(t.element, action); !done) return std::unexpected(done.error());
  Json data = Json::object();
  data["ref_id"] = t.ref;
  data["method"] = "action";
  data["action"] = action;
  return data;
}

// Brings the control's window forward (when asked) and finds the middle of the control's
// visible part, refusing when another window covers it.
Result<Point> aim_at(Context& ctx, Target& t, bool bring_forward) {
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  if (bring_forward) {
    if (auto a = (*w)->activate(t.window, kActivateWithin); !a) return std::unexpected(a.error());
    // Bringing it forward may have moved it.
    if (auto info = t.a11y->describe(t.element)) t.info = std::move(*info);
    if (auto again = (*w)->get(t.window.id)) t.window = *again;
  }
  if (!t.info.bounds || t.info.bounds->empty())
    return fail(code::kNotOnScreen, "The control " + t.ref + " has no place on the screen, so nothing was done.");
  Rect visible = t.info.bounds->intersect(t.window.bounds).intersect((*w)->screen_bounds());
  if (visible.empty() || !t.window.visible())
    return fail(code::kNotOnScreen, "The control " + t.ref + " is out of sight, so nothing was done.",
                "Scroll it into view or bring its window forward, then try again.");
  Point p{visible.x + visible.width / 2, visible.y + visible.height / 2};
  ::Window top = (*w)->toplevel_at(p.x, p.y);
  if (top == 0 || top != (*w)->toplevel_of(t.window.id))
    return fail(code::kCovered, "Another window covers the control " + t.ref + ", so nothing was done.",
                "Bring its window to the front first.");
  return p;
}

Result<Json> pointer_click(Context& ctx, Target& t, unsigned int button, int count, bool restore) {
  auto in = ctx.input();
  if (!in) return std::unexpected(in.error());
  auto p = aim_at(ctx, t, true);
  if (!p) return std::unexpected(p.error());
  Point before = (*in)->pointer();
  (*in)->move(p->x, p->y);
  (*in)->click(button, count);
  if (restore) {
    // Moved back while the window manager still holds the presses (it grabs them to focus the
    // window, then passes them on), the pointer would take the later clicks with it: a double
    // click would reach the program as one click.
    (*in)->wait_pointer_free(kSettleWithin);
    (*in)->move(before.x, before.y);
  }
  (*in)->sync();
  if (auto w = ctx.windows()) (*w)->settle(t.window.id, kSettleWithin);
  Json data = Json::object();
  data["ref_id"] = t.ref;
  data["x"] = p->x;
  data["y"] = p->y;
  data["method"] = "pointer";
  return data;
}

Result<ParsedArgs> ref_args(std::string_view command, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--session"}};
  return parse_command_args(command, raw, specs, 1, 1);
}

Result<Point> on_screen(Context& ctx, Point p) {
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  Rect screen = (*w)->screen_bounds();
  if (!screen.contains(p.x, p.y))
    return fail(code::kNotOnScreen,
                "The point " + std::to_string(p.x) + "," + std::to_string(p.y) + " is off the screen (" +
                    std::to_string(screen.width) + "x" + std::to_string(screen.height) + "), so nothing was done.",
                "Give a point inside the screen, in the coordinates of its last picture.");
  return p;
}

bool descends_from(long pid, long ancestor) {
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    auto stat = process_stat(pid);
    if (!stat) return false;
    pid = stat->parent;
  }
  return false;
}

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

Result<Json> cmd_click(Context& ctx, std::span<const std::string> raw) {
  auto args = ref_args("click", raw);
  if (!args) return std::unexpected(args.error());
  auto t = resolve_ref(ctx, *args);
  if (!t) return std::unexpected(t.error());
  if (!ctx.headed()) {
    // Without the pointer: a text field takes the focus (as a click into it would), anything
    // else does its own action.
    if (is_text_entry_role(t->info.role)) {
      if (auto f = focus_in_place(*t); !f) return std::unexpected(f.error());
      Json data = Json::object();
      data["ref_id"] = t->ref;
      data["method"] = "focus";
      return data;
    }
    if (auto action = first_action(t->info, {"click", "press", "activate", "jump", "toggle", "open"})) {
      return run_action(*t, *action);
    }
  }
  return pointer_click(ctx, *t, 1, 1, !ctx.headed());
}

Result<Json> cmd_right_click(Context& ctx, std::span<const std::string> raw) {
  auto args = ref_args("right-click", raw);
  if (!args) return std::unexpected(args.error());
  auto t = resolve_ref(ctx, *args);
  if (!t) return std::unexpected(t.error());
  if (!ctx.headed()) {
    if (auto action = first_action(t->info, {"menu", "showmenu", "show menu", "popup menu", "context menu"})) {
      return run_action(*t, *action);
    }
  }
  return pointer_click(ctx, *t, 3, 1, !ctx.headed());
}

Result<Json> cmd_double_click(Context& ctx, std::span<const std::string> raw) {
  auto args = ref_args("double-click", raw);
  if (!args) return std::unexpected(args.error());
  auto t = resolve_ref(ctx, *args);
  if (!t) return std::unexpected(t.error());
  return pointer_click(ctx, *t, 1, 2, !ctx.headed());
}

Result<Json> cmd_scroll(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--direction"}, {"--amount"}, {"--session"}};
  auto args = parse_command_args("scroll", raw, specs, 1, 1);
  if (!args) return std::unexpected(args.error());
  std::string direction = args->value("--direction").value_or("down");
  unsigned int button = 0;
  if (direction == "up")
    button = 4;
  else if (direction == "down")
    button = 5;
  else if (direction == "left")
    button = 6;
  else if (direction == "right")
    button = 7;
  else
    return fail(code::kBadArgs,
                "The direction \"" + direction.substr(0, 40) + "\" isn't one of up, down, left and right.");
  auto amount = parse_number(args->value("--amount").value_or("3"), "scroll amount");
  if (!amount) return std::unexpected(amount.error());
  if (*amount < 0 || *amount > kMaxWheelSteps)
    return fail(code::kBadArgs, "The scroll amount must be from 0 to " + std::to_string(kMaxWheelSteps) + ".");
  int steps = static_cast<int>(std::lround(*amount));
  auto t = resolve_ref(ctx, *args);
  if (!t) return std::unexpected(t.error());
  auto in = ctx.input();
  if (!in) return std::unexpected(in.error());
  // The wheel goes to whatever is under the pointer: no need to bring the window forward.
  auto p = aim_at(ctx, *t, false);
  if (!p) return std::unexpected(p.error());
  Point before = (*in)->pointer();
  (*in)->move(p->x, p->y);
  (*in)->wheel(button, steps);
  if (!ctx.headed()) (*in)->move(before.x, before.y);
  (*in)->sync();
  if (auto w = ctx.windows()) (*w)->settle(t->window.id, kSettleWithin);
  Json data = Json::object();
  data["ref_id"] = t->ref;
  data["x"] = p->x;
  data["y"] = p->y;
  data["steps"] = steps;
  return data;
}

Result<Json> cmd_mouse_click(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--xy"}, {"--button"}, {"--count"}};
  auto args = parse_command_args("mouse-click", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto xy = args->value("--xy");
  if (!xy) return fail(code::kBadArgs, "\"mouse-click\" needs --xy=x,y with the point to click.");
  auto point = parse_point(*xy);
  if (!point) return std::unexpected(point.error());
  const std::string given = args->value("--button").value_or("left");
  const std::string button_name = ascii_lower(given);
  unsigned int button = 0;
  if (button_name == "left")
    button = 1;
  else if (button_name == "middle" || button_name == "center")
    button = 2;
  else if (button_name == "right")
    button = 3;
  else
    return fail(code::kBadArgs,
                "The mouse button \"" + given.substr(0, 40) + "\" isn't one of left, middle and right.");
  auto count = parse_whole(args->value("--count").value_or("1"), "click count", 1, kMaxClicks);
  if (!count) return std::unexpected(count.error());
  auto p = on_screen(ctx, *point);
  if (!p) return std::unexpected(p.error());
  auto in = ctx.input();
  if (!in) return std::unexpected(in.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  ::Window under = (*w)->client_at(p->x, p->y);
  (*in)->move(p->x, p->y);
  (*in)->click(button, static_cast<int>(*count));
  (*in)->sync();
  if (under != 0) (*w)->settle(under, kSettleWithin);
  Json data = Json::object();
  data["x"] = p->x;
  data["y"] = p->y;
  data["button"] = button_name;
  data["count"] = *count;
  return data;
}

Result<Json> cmd_mouse_wheel(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--x"}, {"--y"}, {"--dx"}, {"--dy"}};
  auto args = parse_command_args("mouse-wheel", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto xs = args->value("--x");
  auto ys = args->value("--y");
  if (!xs || !ys) return fail(code::kBadArgs, "\"mouse-wheel\" needs --x= and --y= with the point to scroll at.");
  auto point = parse_point(*xs + "," + *ys);
  if (!point) return std::unexpected(point.error());
  if (!args->has("--dx") && !args->has("--dy"))
    return fail(code::kBadArgs, "\"mouse-wheel\" needs --dy (up is positive) or --dx (left is positive).");
  auto steps_of = [&](const char* name) -> Result<int> {
    auto v = args->value(name);
    if (!v) return 0;
    auto n = parse_number(*v, "wheel amount");
    if (!n) return std::unexpected(n.error());
    if (std::fabs(*n) > kMaxWheelSteps)
      return fail(code::kBadArgs, "The wheel amount must be from -" + std::to_string(kMaxWheelSteps) + " to " +
                                      std::to_string(kMaxWheelSteps) + ".");
    return static_cast<int>(std::lround(*n));
  };
  auto dy = steps_of("--dy");
  if (!dy) return std::unexpected(dy.error());
  auto dx = steps_of("--dx");
  if (!dx) return std::unexpected(dx.error());
  auto p = on_screen(ctx, *point);
  if (!p) return std::unexpected(p.error());
  auto in = ctx.input();
  if (!in) return std::unexpected(in.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  ::Window under = (*w)->client_at(p->x, p->y);
  (*in)->move(p->x, p->y);
  if (*dy != 0) (*in)->wheel(*dy > 0 ? 4 : 5, std::abs(*dy));
  if (*dx != 0) (*in)->wheel(*dx > 0 ? 6 : 7, std::abs(*dx));
  (*in)->sync();
  if (under != 0) (*w)->settle(under, kSettleWithin);
  Json data = Json::object();
  data["x"] = p->x;
  data["y"] = p->y;
  data["dx"] = *dx;
  data["dy"] = *dy;
  return data;
}

Result<Json> cmd_press(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--force", false}, {"--app"}, {"--window-id"}};
  auto args = parse_command_args("press", raw, specs, 1, 1);
  if (!args) return std::unexpected(args.error());
  if (args->has("--app") && args->has("--window-id"))
    return fail(code::kBadArgs, "Give either --app or --window-id, not both.");
  auto chord = parse_chord(args->positional.front());
  if (!chord) return std::unexpected(chord.error());
  auto in = ctx.input();
  if (!in) return std::unexpected(in.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  std::optional<ClientWindow> target;
  if (auto id = args->value("--window-id")) {
    auto window = ctx.window(*id);
    if (!window) return std::unexpected(window.error());
    target = *window;
  } else if (auto app = args->value("--app")) {
    std::optional<ClientWindow> focused, first;
    for (const auto& window : (*w)->list()) {
      if (window.kind == WindowKind::Dock || window.kind == WindowKind::Desktop) continue;
      if (!ctx.is_app(window, *app)) continue;
      if (window.focused && !focused) focused = window;
      if (window.viewable && !first) first = window;
    }
    target = focused ? focused : first;
    if (!target)
      return fail(code::kAppNotFound, "No window of " + app->substr(0, 80) + " is open, so no keys were pressed.",
                  "Open the app first, or list the apps to see their names.");
  }
  if (target) {
    if (auto a = (*w)->activate(*target, kActivateWithin); !a) return std::unexpected(a.error());
  }
  ::Window receiver = target ? target->id : (*w)->focused();
  if (auto pressed = (*in)->press_chord(chord->keys); !pressed) return std::unexpected(pressed.error());
  if (receiver != 0) (*w)->settle(receiver, kSettleWithin);
  Json data = Json::object();
  data["keys"] = chord->text;
  if (target) data["window_id"] = window_ref(target->id);
  return data;
}

namespace {

bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r'; }

// The line break that ends the text, if any: "\r\n" is one.
std::size_t final_line_break(std::u32string_view chars) {
  if (chars.ends_with(U"\r\n")) return 2;
  return !chars.empty() && is_line_break(chars.back()) ? 1 : 0;
}

// Whether a line break (or also a tab) stands anywhere but at the very end of the text.
bool breaks_inside(std::u32string_view chars, bool or_tab) {
  const auto body = chars.substr(0, chars.size() - final_line_break(chars));
  return std::any_of(body.begin(), body.end(), [&](char32_t c) { return is_line_break(c) || (or_tab && c == U'\t'); });
}

// Where the piece of text that begins at `from` ends: after at most kKeyChunk characters, just
// after its first key that may move the focus, a tab or a line break ("\r\n" being one), or just
// before the line break that ends the text, which is a piece of its own.
std::size_t piece_end(std::u32string_view chars, std::size_t from) {
  const std::size_t body = chars.size() - final_line_break(chars);
  if (from >= body) return chars.size();
  const std::size_t limit = std::min(body, from + kKeyChunk);
  std::size_t end = from;
  while (end < limit) {
    char32_t c = chars[end++];
    if (c == U'\r' && end < chars.size() && chars[end] == U'\n') {
      ++end;
      break;
    }
    if (c == U'\t' || is_line_break(c)) break;
  }
  return end;
}

// The characters the keys of chars[0, n) put into a text: "\r\n" is one Return.
std::size_t keys_in(std::u32string_view chars, std::size_t n) {
  std::size_t keys = n;
  for (std::size_t i = 1; i < n; ++i)
    if (chars[i - 1] == U'\r' && chars[i] == U'\n') --keys;
  return keys;
}

// Holds the X server for this connection alone while it lives: nothing else (another sender of
// keys, the window manager) can move the keyboard focus between a check of it and the keys.
class ServerGrab {
 public:
  explicit ServerGrab(Display* dpy) : dpy_(dpy) { XGrabServer(dpy_); }
  ~ServerGrab() { release(); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  void release() {
    if (held_) XUngrabServer(dpy_);
    held_ = false;
    XFlush(dpy_);
  }
  void take() {
    if (!held_) XGrabServer(dpy_);
    held_ = true;
  }

 private:
  Display* dpy_;
  bool held_ = true;
};

// Types with the keyboard: the control's window in front, the control with the focus (checked),
// then the keys, a piece at a time. Each piece is read by the program before the next goes down
// (a _NET_WM_PING after it is answered only then), and the control must still have the focus:
// a line break or a tab may make the program move it (a form going on to its next field), and
// so may anything else meanwhile. So no key lands anywhere the caller didn't name, and "typed"
// means the program has every key. A program that doesn't read them in time (busy, or stopped)
// ends the typing with no more keys sent than the one piece it hasn't read.
//
// The window's focus is watched for the whole typing, and each piece goes down with the server
// held, right after a check that the window has the focus: another sender's window taking it
// between the check and the keys would get them. A program may also move the focus on by itself
// (a code or card field full), which nothing tells off the accessibility bus: so the control's
// character count is read before the first key and again after the last one the program has
// read (before a final Enter, which goes only while the control still has the focus), and the
// typing counts as done only when the control holds what was typed.
Result<Json> type_with_keys(Context& ctx, const Target& t, std::u32string_view chars) {
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  auto in = ctx.input();
  if (!in) return std::unexpected(in.error());
  auto x = ctx.display();
  if (!x) return std::unexpected(x.error());
  if (auto a = (*w)->activate(t.window, kActivateWithin); !a) return std::unexpected(a.error());
  auto watch = FocusWatch::start(**x, t.window.id);
  auto focused = [&] {
    auto info = t.a11y->describe(t.element);
    return info && has_state(*info, "focused");
  };
  // A control that has the focus already keeps its caret and selection as they are.
  if (!focused()) {
    (void)focus_in_place(t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    bool now = false;
    while (!(now = focused()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!now)
      return fail(code::kNotFocused, "The control " + t.ref + " didn't take the keyboard focus, so nothing was typed.",
                  "Click into it first, then type again.");
  }
  auto text_read_until = [&] { return std::min(ctx.deadline(), std::chrono::steady_clock::now() + kTextReadLimit); };
  const TextState before = t.a11y->text_state(t.info.bus, t.info.path, text_read_until());
  // A GTK program asked about its controls by a client still on the accessibility bus asks the
  // bus about every key it is given (whether an assistive tool wants it) and waits for the answer,
  // which doubles the time it takes to read them. So the helper leaves the bus before the first
  // key, unless the text holds a tab or a line break before its end (only a multi-line control
  // takes those), after which the control is asked again whether it still has the focus. Between
  // the other pieces, the window must still have the keyboard focus.
  const std::size_t total = chars.size();
  const std::size_t body = total - final_line_break(chars);
  const bool ask_control = breaks_inside(chars, true);
  if (!ask_control) ctx.leave_accessibility();
  auto stopped = [&](std::size_t read) {
    return "Typing stopped after " + std::to_string(read) + " of " + std::to_string(total) + " characters: ";
  };
  auto closed = [&](std::size_t read) {
    return fail(code::kWindowNotFound,
                stopped(read) + "the window \"" + t.window.title.substr(0, 80) + "\" (" + window_ref(t.window.id) +
                    ") closed, so the rest wasn't typed.",
                "List the windows again to see what is open now.");
  };
  auto window_lost = [&](bool now) { return (watch && watch->lost(now)) || (*w)->focused() != t.window.id; };

  // The control found again on the bus by its name and path, and what it holds judged against
  // what was typed into it once the program has read the first `read` characters. Typing that
  // stopped early (`read` short of the text) because the window lost the focus is an error
  // whatever the count.
  auto judge = [&](std::size_t read, bool lost_on_the_way) -> Result<Json> {
    Json check = Json::object();
    check["text_checked"] = false;
    auto unchecked = [&]() -> Result<Json> {
      if (!lost_on_the_way) return check;
      return fail(code::kNotFocused,
                  stopped(read) + "the window of " + t.ref +
                      " lost the keyboard focus while the keys went in, so the rest wasn't typed.",
                  "Read the window again to see where the focus went before typing the rest.");
    };
    if (!before.read) return unchecked();
    auto a = ctx.accessibility();
    if (!a) return unchecked();
    const long base = static_cast<long>(before.caret.length) -
                      (before.caret.selection_end - before.caret.selection_start);
    const std::size_t keys = keys_in(chars, read);
    const long expected = base + static_cast<long>(keys);
    long last = -1;
    auto grew_at = std::chrono::steady_clock::now();
    for (;;) {
      const TextState now = (*a)->text_state(t.info.bus, t.info.path, text_read_until());
      if (!now.read) return unchecked();
      const long holds = now.caret.length;
      check["text_checked"] = true;
      check["characters_before"] = before.caret.length;
      check["characters_expected"] = expected;
      check["characters_held"] = holds;
      // A final Return goes only once this check passes, and only into the control: with the
      // focus gone elsewhere it would press whatever has it now.
      const bool return_next = read == body && body < total && !lost_on_the_way;
      const bool all_sent = read == total;
      if (holds == expected && read == body && !lost_on_the_way && (!return_next || now.focused)) return check;
      const bool moved = lost_on_the_way || !now.focused || window_lost(true);
      const long kept = std::clamp(holds - base, 0L, static_cast<long>(keys));
      if (moved) {
        std::string why = stopped(read) + "the control " + t.ref + " holds " + std::to_string(kept) + " of them; " +
                          "the keyboard focus moved on, ";
        if (all_sent || kept < static_cast<long>(keys))
          why += all_sent ? "and the rest may have gone there." : "and the others may have gone there; no more were typed.";
        else
          why += "so the rest wasn't typed.";
        return fail(code::kNotFocused, why, "Read the window again to see where the focus went before typing the rest.");
      }
      if (holds > expected) return check;
      // Fewer, with the focus kept: a program may show keys a while after it answered for them
      // (a web page behind its browser's window), so the count is read again while it grows.
      const auto t_now = std::chrono::steady_clock::now();
      if (holds != last) {
        last = holds;
        grew_at = t_now;
      }
      if (holds < expected && (t_now - grew_at >= kTextGrowQuiet || t_now >= ctx.deadline()))
        return fail(code::kActionFailed,
                    "The control " + t.ref + " kept only " + std::to_string(kept) + " of the " +
                        std::to_string(keys) + " characters typed into it.",
                    "Read the window to see what it holds: it may take no more text, or not some of these characters.");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  // Sends one piece with the server held, once the window is seen to have the focus and never to
  // have lost it. Whether it went: no piece goes when the focus has moved.
  auto send = [&](std::u32string_view piece) -> Result<bool> {
    // What the server has told so far: the check under the hold below is what decides where
    // these keys go, and a focus lost meanwhile is seen at the next check.
    if (watch && watch->lost(false)) return false;
    ServerGrab grab((*x)->dpy());
    if (!(*w)->holds_input_focus(t.window.id)) return false;
    // Spare keys given new characters let the programs catch up first, with the server free.
    const std::function<bool()> before_reuse = [&] {
      grab.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (watch && watch->lost()) return false;
      grab.take();
      return (*w)->holds_input_focus(t.window.id);
    };
    auto typed = (*in)->type_text(piece, before_reuse);
    if (!typed && typed.error().code == code::kNotFocused) return false;
    if (!typed) return std::unexpected(typed.error());
    return true;
  };
  auto focus_gone = [&](std::size_t read) -> Result<Json> {
    if (!(*w)->get(t.window.id)) return closed(read);
    return judge(read, true);
  };

  for (std::size_t start = 0; start < total;) {
    const std::size_t end = piece_end(chars, start);
    // A final line break is Enter, which has done its work once sent: the window may close on it,
    // or its program go busy with what Enter started. What went before it is checked first.
    if (start == body && final_line_break(chars) > 0) {
      auto checked = judge(start, false);
      if (!checked) return checked;
      auto went = send(chars.substr(start, end - start));
      if (!went) return std::unexpected(went.error());
      if (!*went) return focus_gone(start);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline() -
                                                                             std::chrono::steady_clock::now());
      (*w)->settle(t.window.id, std::clamp(left, std::chrono::milliseconds(0), kSettleWithin));
      return checked;
    }
    auto went = send(chars.substr(start, end - start));
    if (!went) return std::unexpected(went.error());
    if (!*went) return focus_gone(start);
    const char32_t last = chars[end - 1];
    const std::string key = last == U'\t' ? "tab" : is_line_break(last) ? "line break" : "";
    switch (read_so_far(**w, t.window, ctx.deadline())) {
      case Windows::Ping::Answered:
        break;
      case Windows::Ping::NotSupported:
        // Nothing tells when such a program has read the keys: after a key that may move the
        // focus, nothing can tell that the rest would go into the control.
        if (key.empty()) break;
        return fail(code::kNotFocused,
                    stopped(end) + "the program of " + t.ref + " doesn't say when it has handled the " + key +
                        ", so it couldn't be told that the control still had the focus, and the rest wasn't typed.",
                    "Read the window again before typing the rest.");
      case Windows::Ping::Closed:
        return closed(start);
      case Windows::Ping::Unanswered:
        return fail(code::kNotResponding,
                    stopped(start) + "the program of " + t.ref +
                        " didn't read the keys in time (it is busy or not responding), so no more were sent; " +
                        std::to_string(end - start) +
                        " more had been sent already and may still arrive in that control.",
                    t.info.editable_text
                        ? "Read the window to see what arrived. Type the rest without foreground delivery and "
                          "without line breaks (press Enter as a step of its own): it then goes straight into the "
                          "control, far quicker than by keys."
                        : "Read the window to see what arrived before typing the rest.");
    }
    start = end;
    if (start == total) break;
    const bool window_kept = !window_lost(false);
    if (!window_kept && !(*w)->get(t.window.id)) return closed(start);
    if (!window_kept && key.empty()) return judge(start, true);
    if (!window_kept || (ask_control && !focused())) {
      const std::string what = (window_kept ? "the control " : "the window of ") + t.ref;
      if (key.empty())
        return fail(code::kNotFocused,
                    stopped(start) + what + " lost the keyboard focus while the keys went in, so the rest wasn't typed.",
                    "Read the window again to see where the focus went before typing the rest.");
      return fail(code::kNotFocused,
                  stopped(start) + "after the " + key + " " + what +
                      " no longer had the keyboard focus, so the rest wasn't typed.",
                  "Read the window again to see what the " + key + " did before typing the rest.");
    }
  }
  return judge(body, false);
}

// Puts the text in through the control's editable text, and checks that the control kept all of
// it: one may take fewer characters than it was given (a length limit, characters it refuses).
Result<void> insert_whole(const Target& t, const std::string& text, std::size_t characters) {
  auto before = t.a11y->text_caret(t.element);
  if (auto done = t.a11y->insert_text(t.element, text); !done) return done;
  auto after = t.a11y->text_caret(t.element);
  if (!before || !after || before->length < 0 || after->length < 0) return {};
  const long kept = std::max(0L, static_cast<long>(after->length) -
                                     (before->length - (before->selection_end - before->selection_start)));
  if (static_cast<std::size_t>(kept) >= characters) return {};
  return fail(code::kActionFailed,
              "The control " + t.ref + " kept only " + std::to_string(kept) + " of the " +
                  std::to_string(characters) + " characters typed into it.",
              "Read the window to see what it holds: it may take no more text, or not some of these characters.");
}

}  // namespace

Result<Json> cmd_type(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--stdin", false}, {"--session"}};
  auto args = parse_command_args("type", raw, specs, 1, 1);
  if (!args) return std::unexpected(args.error());
  if (!args->has("--stdin"))
    return fail(code::kBadArgs, "\"type\" takes its text on standard input only (--stdin).",
                "Texts never go on the command line.");
  auto text = read_stdin(kMaxTypedText, "text to type");
  if (!text) return std::unexpected(text.error());
  if (!valid_utf8(*text)) return fail(code::kBadText, "The text to type isn't valid UTF-8.");
  std::u32string chars = decode_utf8(*text);
  for (char32_t c : chars)
    if (c != U'\n' && c != U'\r' && c != U'\t' && (c < 0x20 || (c >= 0x7F && c < 0xA0)))
      return fail(code::kBadText, "The text holds a control character that can't be typed.",
                  "Leave control characters out of the text.");
  auto t = resolve_ref(ctx, *args);
  if (!t) return std::unexpected(t.error());
  // Only a multi-line text keeps a tab or a line break. Anywhere else Tab moves the focus on, to
  // a field the caller never named (a user name's tab would type the rest into the password), and
  // Enter acts on the field, its form or its dialog, after which the rest would go wherever the
  // program moves the focus: so a line break may only end the text.
  const bool multi_line = has_state(t->info, "multi-line");
  if (!multi_line && chars.find(U'\t') != std::u32string::npos)
    return fail(code::kBadText,
                "The control " + t->ref +
                    " doesn't keep a tab (only a multi-line text does): a tab there would move the focus to "
                    "another control, so nothing was typed.",
                "Type into each field by its own ref, without tabs.");
  if (!multi_line && breaks_inside(chars, false))
    return fail(code::kBadText,
                "The control " + t->ref +
                    " holds a single line, so a line break may only end the text typed there (it is Enter, and "
                    "whatever followed it would go wherever the program moves the focus): nothing was typed.",
                "Press Enter as a step of its own, and type into the next field by its own ref.");
  Json data = Json::object();
  data["ref_id"] = t->ref;
  data["characters"] = chars.size();
  // A line break is the Return key, as the caller's safety rules judged it (typing, then Enter),
  // never a character put into the text: it goes by the keys.
  if (!ctx.headed() && t->info.editable_text && std::none_of(chars.begin(), chars.end(), is_line_break)) {
    if (auto done = insert_whole(*t, *text, chars.size()); !done) return std::unexpected(done.error());
    data["method"] = "accessibility";
    return data;
  }
  auto typed = type_with_keys(ctx, *t, chars);
  if (!typed) return std::unexpected(typed.error());
  for (auto it = typed->begin(); it != typed->end(); ++it) data[it.key()] = *it;
  data["method"] = "keys";
  return data;
}

Result<Json> cmd_clipboard_set(Context& ctx, std::span<const std::string> raw) {
  // --timeout-ms is the run's own limit, which the run's deadline already follows.
  const OptionSpec specs[] = {{"--stdin", false}, {"--timeout-ms"}};
  auto args = parse_command_args("clipboard-set", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  if (!args->has("--stdin"))
    return fail(code::kBadArgs, "\"clipboard-set\" takes its text on standard input only (--stdin).");
  auto text = read_stdin(kMaxClipboardText, "clipboard text");
  if (!text) return std::unexpected(text.error());
  if (!valid_utf8(*text)) return fail(code::kBadText, "The clipboard text isn't valid UTF-8.");
  // The server opens the display itself; checking it here gives the clear error first.
  if (auto x = ctx.display(); !x) return std::unexpected(x.error());
  if (auto set = clipboard_set(*text, ctx.deadline()); !set) return std::unexpected(set.error());
  Json data = Json::object();
  data["bytes"] = text->size();
  return data;
}

Result<Json> cmd_clipboard_clear(Context& ctx, std::span<const std::string> raw) {
  auto args = parse_command_args("clipboard-clear", raw, {}, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto x = ctx.display();
  if (!x) return std::unexpected(x.error());
  if (auto cleared = clipboard_clear(**x); !cleared) return std::unexpected(cleared.error());
  return Json(nullptr);
}

Result<Json> cmd_launch(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--activate", false}};
  auto args = parse_command_args("launch", raw, specs, 1, 1);
  if (!args) return std::unexpected(args.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  AppCatalog* catalog = ctx.apps();
  if (catalog == nullptr)
    return fail(code::kLaunchFailed, "This install of the helper can't read the apps' desktop entries.",
                "Reinstall Orvanta.");
  auto entry = catalog->find(args->positional.front());
  if (!entry) return std::unexpected(entry.error());
  const std::vector<std::string> classes = catalog->window_classes(*entry);
  std::optional<long> started;
  auto of_app = [&](const ClientWindow& window) {
    if (window.kind != WindowKind::Normal && window.kind != WindowKind::Dialog) return false;
    if (started && window.pid && descends_from(*window.pid, *started)) return true;
    std::string cls = ascii_lower(window.res_class), inst = ascii_lower(window.res_name);
    return std::any_of(classes.begin(), classes.end(), [&](const std::string& c) { return c == cls || c == inst; });
  };

  // An app that runs already is brought forward, as on a Mac, not started a second time.
  std::set<::Window> before;
  std::optional<ClientWindow> found;
  for (const auto& window : (*w)->list()) {
    before.insert(window.id);
    if (!found && of_app(window)) found = window;
  }
  bool launched = false;
  if (!found) {
    auto pid = catalog->launch(*entry);
    if (!pid) return std::unexpected(pid.error());
    started = *pid;
    launched = true;
    // Its window: a new one of the app; or, once the started process has gone (it handed over
    // to a copy already running elsewhere), one of the app's existing windows.
    const auto limit = std::min(ctx.deadline(), std::chrono::steady_clock::now() + std::chrono::seconds(25));
    std::optional<std::chrono::steady_clock::time_point> gone_since;
    while (!found && std::chrono::steady_clock::now() < limit) {
      std::optional<ClientWindow> existing;
      for (const auto& window : (*w)->list()) {
        if (!window.viewable || !of_app(window)) continue;
        if (!before.contains(window.id)) {
          found = window;
          break;
        }
        if (!existing) existing = window;
      }
      if (found) break;
      if ((!started || !alive(*started)) && !gone_since) gone_since = std::chrono::steady_clock::now();
      if (existing && gone_since && std::chrono::steady_clock::now() - *gone_since > std::chrono::seconds(2))
        found = existing;
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Json data = Json::object();
  if (started)
    data["pid"] = *started;
  else if (found && found->pid)
    data["pid"] = *found->pid;
  data["app"] = entry->name;
  data["bundle_id"] = entry->id;
  data["launched"] = launched;
  if (found) {
    if (args->has("--activate")) {
      auto activated = (*w)->activate(*found, kActivateWithin);
      data["activated"] = activated.has_value();
      if (auto again = (*w)->get(found->id)) found = *again;
    }
    Json window = Json::object();
    window["id"] = window_ref(found->id);
    window["title"] = found->title;
    window["bounds"] = rect_json(found->bounds);
    data["window"] = std::move(window);
  }
  return data;
}

}  // namespace agent_desktop
