// What the helper asks of the desktop's GLib side: the accessibility tree (AT-SPI) and the
// desktop entries of applications (GIO). These live in a module of their own
// (agent-desktop-glib.so beside the program), loaded only by the commands that need them, so
// that a screenshot, a click at a point or a key press starts without GLib.
//
// The module is built with the program from the same sources; kGlibModuleAbi guards against a
// module of another build. Element and window handles are the module's own small numbers, valid
// for one run.
//
// Thread-safety: none; the helper is single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reply.h"
#include "session.h"

namespace agent_desktop {

struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
  [[nodiscard]] bool contains(std::int64_t px, std::int64_t py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  [[nodiscard]] Rect intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

[[nodiscard]] Json rect_json(const Rect& r);

// ---- Applications (desktop entries) --------------------------------------------------------

struct AppEntry {
  std::string id;    // the desktop entry's id, e.g. "org.gnome.Calculator.desktop"
  std::string name;  // its Name
};

// What X says of a window's program.
struct AppHint {
  std::string res_name;   // WM_CLASS instance
  std::string res_class;  // WM_CLASS class
  std::optional<long> pid;
};

class AppCatalog {
 public:
  virtual ~AppCatalog() = default;
  // The desktop entry of a window's program, when one is known.
  virtual std::optional<AppEntry> entry_for(const AppHint& hint) = 0;
  // The entry a person means: its id (with or without ".desktop"), its Name or its program's
  // name, compared without regard to case; hidden entries don't count.
  virtual Result<AppEntry> find(std::string_view text) = 0;
  // The WM_CLASS names (lower case) under which the entry's windows may show.
  virtual std::vector<std::string> window_classes(const AppEntry& entry) = 0;
  // Starts the entry detached from this run: a session of its own, standard streams on
  // /dev/null. Its process id when the launch gives one.
  virtual Result<std::optional<long>> launch(const AppEntry& entry) = 0;
};

// ---- Accessibility --------------------------------------------------------------------------

struct WindowFacts {
  std::uint64_t xid = 0;
  std::optional<long> pid;
  std::string title;
  Rect bounds;  // the window with its frame, in screen pixels
};

struct NodeInfo {
  std::string bus;  // identity: the application's bus name and the object's path
  std::string path;
  std::vector<int> index_path;  // child indexes from the application's root
  int parent = -1;              // in a tree: the index of the parent node; -1 for the root
  std::string role;             // AX words
  std::optional<std::string> subrole;
  std::optional<std::string> type;  // a web field's input type
  std::string name;
  std::string description;
  std::string native_id;
  Json value;  // null when the control shows no value
  std::vector<std::string> actions;
  std::vector<std::string> states;
  std::optional<Rect> bounds;
  bool control = false;        // something to act on: it gets a ref
  bool editable_text = false;  // offers AT-SPI's EditableText
  bool defunct = false;
};

// Character offsets in a control's text.
struct TextCaret {
  int length = -1;  // the characters of the whole text; -1 when the control doesn't say
  int caret = 0;
  int selection_start = 0;  // the first selection; start == end when nothing is selected
  int selection_end = 0;
  [[nodiscard]] bool has_selection() const { return selection_end > selection_start; }
};

// What a control's text holds as far as typing is checked against it: its character count and
// selection, and whether it has the keyboard focus. Unread when the control offers no text, says
// no length, or didn't answer in time.
struct TextState {
  bool read = false;
  TextCaret caret;
  bool focused = false;
};

// The most nodes one read returns: a whole window of thousands of controls, within what the
// engine reads of a reply.
inline constexpr std::size_t kMaxTreeNodes = 20000;

struct TreeLimits {
  std::size_t max_nodes = kMaxTreeNodes;
  int max_depth = 64;
  std::chrono::steady_clock::time_point deadline;
};

struct NodeList {
  std::vector<NodeInfo> nodes;
  bool truncated = false;
};

struct FindQuery {
  std::vector<std::pair<std::string, bool>> states;  // state name, wanted value
  std::optional<std::string> role;                   // AX role, compared exactly
  std::optional<std::string> name;                   // contained, without regard to ASCII case
  std::size_t limit = 50;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Joins the accessibility bus: AT_SPI_BUS_ADDRESS, else the address the X root window
  // announces (given), else the session bus's org.a11y.Bus (asked within the time given).
  virtual Result<void> connect(const std::optional<std::string>& x_bus_address, std::chrono::milliseconds within) = 0;
  // This run of the bus joined: a bus started again hands out the same names and paths to other
  // objects. Empty when the bus doesn't say.
  virtual std::string bus_run() = 0;
  // The accessible window of an X window, searched for until the deadline; a handle for the calls
  // below. A program that hasn't answered by then is NOT_RESPONDING, not a window without a tree.
  virtual Result<int> window(const WindowFacts& facts, std::chrono::steady_clock::time_point deadline) = 0;
  // The window's tree in depth-first order (parents first), hidden branches left out.
  virtual Result<NodeList> tree(int window, const TreeLimits& limits) = 0;
  // The window's controls matching the query, with their bounds; at most limit of them, and
  // truncated when there were more.
  virtual Result<NodeList> find(int window, const FindQuery& query, const TreeLimits& limits) = 0;
  // The control a ref names, when it still exists; a handle for the calls below.
  virtual Result<int> resolve(const RefTarget& target, const TreeLimits& limits) = 0;
  // The control as it is now (role, states, bounds, actions).
  virtual Result<NodeInfo> describe(int element) = 0;
  virtual Result<void> do_action(int element, std::string_view action) = 0;
  virtual Result<void> focus(int element) = 0;
  // Where the caret of the control's text is, and its selection.
  virtual Result<TextCaret> text_caret(int element) = 0;
  // Puts the caret at a character offset, which ends any selection.
  virtual Result<void> set_caret(int element, int offset) = 0;
  // Inserts the text at the control's caret, in place of its selection when it has one, as
  // typing does.
  virtual Result<void> insert_text(int element, std::string_view text) = 0;
  // The text state of the control at that bus name and object path, asked afresh (no handle of
  // before is used), answered by `until` or left unread; never an error.
  virtual TextState text_state(const std::string& bus, const std::string& path,
                               std::chrono::steady_clock::time_point until) = 0;
};

inline constexpr int kGlibModuleAbi = 5;
inline constexpr const char* kGlibModuleFile = "agent-desktop-glib.so";
inline constexpr const char* kGlibModuleSymbol = "agent_desktop_glib_module";

struct GlibModule {
  int abi;
  std::unique_ptr<AppCatalog> (*make_apps)();
  std::unique_ptr<Accessibility> (*make_accessibility)();
};

}  // namespace agent_desktop
