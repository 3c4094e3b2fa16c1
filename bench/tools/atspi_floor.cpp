// The floor the X11 agent-desktop helper's snapshot and find are measured against: a bare reader
// of AT-SPI's D-Bus protocol in a process of its own, with none of the helper's own work (no X,
// no refs, no reply), that asks the same questions of the same window and stops at the same place:
//
//   - the window: the applications on the bus, the one with that process id, its window of that
//     title, all asked over the bus (as the helper, not over the application's own connection);
//   - each node (depth-first order, at most 256 calls in flight, the next call always the first in
//     depth-first order): its properties (GetAll), role, states; for a snapshot also its
//     interfaces; hidden nodes below the window end there;
//   - a snapshot then asks a text role's attributes, the action count and each action's name, a
//     Value's current value, a text role's text (not a secret field's), and the children;
//   - a find asks a text role's attributes and the children, and stops once it holds limit + 1
//     matches; then it asks the first limit matches' actions and bounds;
//   - the children come in one call (GetChildren), or one by one (GetChildAtIndex) for more than
//     2000.
//
//   atspi_floor snapshot PID TITLE
//   atspi_floor find PID TITLE (--name TEXT | --role ATSPI_ROLE_NUMBER) [--limit N]
// It prints the count of nodes read (snapshot) or of matches and whether there were more (find).
#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

namespace {

// Cap on replies awaited before walk stops taking work from the queue. It is checked only before
// each item, and one item can issue several calls (basics sends three or four), so the count of
// pending calls can pass it: at 63 pending, a basics item brings it to 67.
constexpr std::size_t kInFlight = 64;
// Above this many children, details asks for them one by one with GetChildAtIndex instead of one
// GetChildren call.
constexpr int kBulkChildren = 2000;
constexpr const char* kAcc = "org.a11y.atspi.Accessible";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

// Bit positions within a node's 64-bit states, used as shift counts.
constexpr unsigned kStateDefunct = ATSPI_STATE_DEFUNCT;
constexpr unsigned kStateVisible = ATSPI_STATE_VISIBLE;
// Roles that get their attributes read in details and their text read in after_details, and that
// are left out of the Value read.
bool text_role(unsigned r) {
  return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_PASSWORD_TEXT || r == ATSPI_ROLE_AUTOCOMPLETE ||
         r == ATSPI_ROLE_EDITBAR || r == ATSPI_ROLE_SPIN_BUTTON || r == ATSPI_ROLE_TERMINAL ||
         r == ATSPI_ROLE_DOCUMENT_TEXT;
}
// Roles left out of the Value read, like text roles and editable combo boxes.
bool toggle_role(unsigned r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_RADIO_BUTTON ||
         r == ATSPI_ROLE_CHECK_MENU_ITEM || r == ATSPI_ROLE_RADIO_MENU_ITEM;
}

using Reply = DBusMessage*;
using Handler = std::function<void(Reply)>;

// The one private connection every call goes through, and the bus name that call addresses. run
// sets these before any call and changes g_dest between its steps.
DBusConnection* g_conn = nullptr;
const char* g_dest = nullptr;
// Handlers keyed by the serial of the call they answer; wait_some removes each entry when its
// reply arrives.
std::map<dbus_uint32_t, Handler> g_pending;

// Strings are appended first, then int32s, then uint32s, so a method whose signature mixes them in
// any other order cannot be called this way. The handler is filed under the serial the send
// assigns; nothing is dispatched here.
void call(const std::string& path, const char* iface, const char* method, const std::vector<std::string>& texts,
          const std::vector<std::int32_t>& ints, Handler h, const std::vector<std::uint32_t>& uints = {}) {
  DBusMessage* m = dbus_message_new_method_call(g_dest, path.c_str(), iface, method);
  for (const auto& t : texts) {
    const char* s = t.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
  }
  for (auto i : ints) dbus_message_append_args(m, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
  for (auto u : uints) dbus_message_append_args(m, DBUS_TYPE_UINT32, &u, DBUS_TYPE_INVALID);
  dbus_uint32_t serial = 0;
  dbus_connection_send(g_conn, m, &serial);
  dbus_message_unref(m);
  g_pending.emplace(serial, std::move(h));
}

// Runs handlers for whatever replies are already queued, then blocks in poll only if none ran and
// calls are still pending. POLLOUT is added while output is queued, so a call that has not yet
// been written still goes out. Messages whose reply serial has no entry, such as signals, are
// dropped.
void wait_some() {
  while (true) {
    bool any = false;
    dbus_connection_read_write(g_conn, 0);
    while (DBusMessage* m = dbus_connection_pop_message(g_conn)) {
      auto it = g_pending.find(dbus_message_get_reply_serial(m));
      if (it != g_pending.end()) {
        // The handler is moved out and erased before it runs, because it may call again and add
        // entries to g_pending.
        Handler h = std::move(it->second);
        g_pending.erase(it);
        // Error replies reach the handler as nullptr, so each handler falls back to its defaults.
        h(dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN ? m : nullptr);
        any = true;
      }
      dbus_message_unref(m);
    }
    if (any || g_pending.empty()) return;
    int fd = -1;
    dbus_connection_get_socket(g_conn, &fd);
    pollfd p{fd, static_cast<short>(POLLIN | (dbus_connection_has_messages_to_send(g_conn) ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 25000);
  }
}

// Waits until every call, including those issued by handlers while waiting, has been answered.
void finish() {
  while (!g_pending.empty()) wait_some();
}

// True when there is a method return with at least one argument; it leaves it positioned on the
// first one.
bool first(Reply r, DBusMessageIter& it) { return r != nullptr && dbus_message_iter_init(r, &it) != FALSE; }

// Copies the string before returning, since wait_some unreferences the reply right after the
// handler. A missing or mistyped answer gives "".
std::string text_of(Reply r) {
  DBusMessageIter it;
  const char* s = "";
  if (first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&it, &s);
  return s;
}

unsigned uint_of(Reply r) {
  DBusMessageIter it;
  dbus_uint32_t v = 0;
  if (first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&it, &v);
  return v;
}

// The value inside a variant answer (Properties.Get).
DBusMessageIter variant_of(Reply r, bool& ok) {
  DBusMessageIter it, v;
  ok = first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT;
  if (ok) dbus_message_iter_recurse(&it, &v);
  return v;
}

// Reads an array of (bus name, object path) structs in order; anything else gives an empty list.
std::vector<std::pair<std::string, std::string>> refs_of(Reply r) {
  std::vector<std::pair<std::string, std::string>> out;
  DBusMessageIter it, a, s;
  if (!first(r, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
  dbus_message_iter_recurse(&it, &a);
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT) {
    dbus_message_iter_recurse(&a, &s);
    const char* bus = nullptr;
    const char* path = nullptr;
    dbus_message_iter_get_basic(&s, &bus);
    dbus_message_iter_next(&s);
    dbus_message_iter_get_basic(&s, &path);
    out.emplace_back(bus, path);
    dbus_message_iter_next(&a);
  }
  return out;
}

// key is the node's position in depth-first order: its parent's key plus its own child index, with
// the window's index as the first element. waiting counts answers still owed before the node's
// next step runs. kept marks nodes that passed the visibility check.
struct Node {
  std::string path;
  std::vector<int> key;
  int depth = 0;
  std::string name;
  int child_count = 0;
  unsigned role = 0;
  std::uint64_t states = 0;
  std::vector<std::string> interfaces;
  std::string input_type;
  std::vector<std::string> actions;
  std::string text;
  double value = 0;
  int waiting = 0;
  bool kept = false;
};

// Grows while replies are handled, so handlers find their node by index rather than by a reference
// taken earlier.
std::vector<Node> g_nodes;

// Ordered so that priority_queue's top is the smallest key in lexicographic order, and for equal
// keys the smallest kind. A prefix sorts before its extensions, which makes {0} < {0,0} < {0,0,5}
// < {0,1}: a parent comes before its children, and children come in index order.
struct Work {
  std::vector<int> key;
  int node;
  int kind;  // 0 basics, 1 details, 2 child at index
  int index;
  bool operator<(const Work& o) const { return key != o.key ? key > o.key : kind > o.kind; }
};
std::priority_queue<Work> g_queue;

bool g_find = false;
std::string g_name;
unsigned g_role = 0;
bool g_by_role = false;
// In find, it caps the matches reported; up to one more is kept to tell whether there were more.
std::size_t g_limit = 50;
// Orders match ids by their nodes' keys, so g_matches runs in depth-first order and its last
// element is the latest match.
struct ByKey {
  bool operator()(int a, int b) const { return g_nodes[static_cast<std::size_t>(a)].key < g_nodes[static_cast<std::size_t>(b)].key; }
};
std::set<int, ByKey> g_matches;

bool has_iface(const Node& n, const char* name) {
  return std::find(n.interfaces.begin(), n.interfaces.end(), name) != n.interfaces.end();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The child's key is the parent's key with index appended, and its depth is one more. Its basics
// are queued, not sent, so walk orders it and caps the calls in flight.
void add_node(int parent, int index, const std::string& path) {
  Node n;
  n.path = path;
  n.key = g_nodes[static_cast<std::size_t>(parent)].key;
  n.key.push_back(index);
  n.depth = g_nodes[static_cast<std::size_t>(parent)].depth + 1;
  g_nodes.push_back(std::move(n));
  const int id = static_cast<int>(g_nodes.size()) - 1;
  g_queue.push(Work{g_nodes.back().key, id, 0, 0});
}

// Runs then exactly once, on the answer that brings the count to zero.
void done_one(int id, void (*then)(int)) {
  if (--g_nodes[static_cast<std::size_t>(id)].waiting == 0) then(id);
}

void after_details(int id);

// Adds one to waiting for the NActions read. On its answer it adds one per action name, clamped to
// 0..16, and only then settles the NActions count. This keeps the node's total above zero until
// every GetName has been sent.
void ask_actions(int id, void (*then)(int)) {
  ++g_nodes[static_cast<std::size_t>(id)].waiting;
  call(g_nodes[static_cast<std::size_t>(id)].path, kProps, "Get", {"org.a11y.atspi.Action", "NActions"}, {},
       [id, then](Reply r) {
         bool ok = false;
         DBusMessageIter v = variant_of(r, ok);
         dbus_int32_t count = 0;
         if (ok && dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&v, &count);
         count = std::clamp(count, 0, 16);
         Node& n = g_nodes[static_cast<std::size_t>(id)];
         n.actions.assign(static_cast<std::size_t>(count), "");
         n.waiting += count;
         for (int i = 0; i < count; ++i)
           call(n.path, "org.a11y.atspi.Action", "GetName", {}, {i}, [id, i, then](Reply a) {
             g_nodes[static_cast<std::size_t>(id)].actions[static_cast<std::size_t>(i)] = text_of(a);
             done_one(id, then);
           });
         done_one(id, then);
       });
}

// The window itself is always kept. A node below it that lacks the visible bit or has the defunct
// bit set gets no details, so its subtree is never read.
void after_basics(int id) {
  Node& n = g_nodes[static_cast<std::size_t>(id)];
  if (n.depth > 0 && (((n.states >> kStateVisible) & 1U) == 0 || ((n.states >> kStateDefunct) & 1U) != 0)) return;
  n.kept = true;
  g_queue.push(Work{n.key, id, 1, 0});
}

void basics(int id) {
  Node& n = g_nodes[static_cast<std::size_t>(id)];
  // One count per call below: GetAll, GetRole, GetState, and GetInterfaces for a snapshot only.
  n.waiting = g_find ? 3 : 4;
  call(n.path, kProps, "GetAll", {kAcc}, {}, [id](Reply r) {
    DBusMessageIter it, a, e, v;
    Node& m = g_nodes[static_cast<std::size_t>(id)];
    if (first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&it, &a);
      for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&a)) {
        dbus_message_iter_recurse(&a, &e);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&e, &key);
        dbus_message_iter_next(&e);
        dbus_message_iter_recurse(&e, &v);
        if (std::strcmp(key, "Name") == 0) {
          const char* s = nullptr;
          dbus_message_iter_get_basic(&v, &s);
          m.name = s;
        } else if (std::strcmp(key, "ChildCount") == 0) {
          dbus_message_iter_get_basic(&v, &m.child_count);
        }
      }
    }
    done_one(id, after_basics);
  });
  call(n.path, kAcc, "GetRole", {}, {}, [id](Reply r) {
    g_nodes[static_cast<std::size_t>(id)].role = uint_of(r);
    done_one(id, after_basics);
  });
  call(n.path, kAcc, "GetState", {}, {}, [id](Reply r) {
    DBusMessageIter it, a;
    std::uint64_t bits = 0;
    if (first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&it, &a);
      // The states come as two uint32 words; word 0 fills bits 0–31 and word 1 bits 32–63. A state
      // numbered 35 is bit 3 of the second word.
      for (int w = 0; w < 2 && dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32; ++w) {
        dbus_uint32_t v = 0;
        dbus_message_iter_get_basic(&a, &v);
        bits |= static_cast<std::uint64_t>(v) << (32 * w);
        dbus_message_iter_next(&a);
      }
    }
    g_nodes[static_cast<std::size_t>(id)].states = bits;
    done_one(id, after_basics);
  });
  if (!g_find)
    call(n.path, kAcc, "GetInterfaces", {}, {}, [id](Reply r) {
      DBusMessageIter it, a;
      if (first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&it, &a);
        for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING; dbus_message_iter_next(&a)) {
          const char* s = nullptr;
          dbus_message_iter_get_basic(&a, &s);
          g_nodes[static_cast<std::size_t>(id)].interfaces.emplace_back(s);
        }
      }
      done_one(id, after_basics);
    });
}

// waiting starts at 1 and the last line settles it, so after_details cannot run before every call
// here has been sent. With no calls at all, it runs immediately.
void details(int id) {
  Node& n = g_nodes[static_cast<std::size_t>(id)];
  n.waiting = 1;
  if (text_role(n.role)) {
    ++n.waiting;
    call(n.path, kAcc, "GetAttributes", {}, {}, [id](Reply r) {
      DBusMessageIter it, a, e;
      if (first(r, it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&it, &a);
        for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&a)) {
          dbus_message_iter_recurse(&a, &e);
          const char* k = nullptr;
          const char* v = nullptr;
          dbus_message_iter_get_basic(&e, &k);
          dbus_message_iter_next(&e);
          dbus_message_iter_get_basic(&e, &v);
          if (std::strcmp(k, "text-input-type") == 0 || std::strcmp(k, "input-type") == 0)
            g_nodes[static_cast<std::size_t>(id)].input_type = v;
        }
      }
      done_one(id, after_details);
    });
  }
  // In find, actions are read later, and only for the matches reported.
  if (!g_find && has_iface(n, "org.a11y.atspi.Action")) ask_actions(id, after_details);
  const bool editable_combo = n.role == ATSPI_ROLE_COMBO_BOX && ((n.states >> ATSPI_STATE_EDITABLE) & 1U) != 0;
  if (!g_find && !text_role(n.role) && !editable_combo && !toggle_role(n.role) &&
      has_iface(n, "org.a11y.atspi.Value")) {
    ++n.waiting;
    call(n.path, kProps, "Get", {"org.a11y.atspi.Value", "CurrentValue"}, {}, [id](Reply r) {
      bool ok = false;
      DBusMessageIter v = variant_of(r, ok);
      if (ok && dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_DOUBLE)
        dbus_message_iter_get_basic(&v, &g_nodes[static_cast<std::size_t>(id)].value);
      done_one(id, after_details);
    });
  }
  // The per-index reads are queued as work keyed by each child's own key, so they follow
  // depth-first order and the in-flight cap. They are not counted in waiting, so after_details may
  // run before they return.
  if (n.child_count > kBulkChildren) {
    for (int i = 0; i < n.child_count; ++i) {
      auto key = n.key;
      key.push_back(i);
      g_queue.push(Work{std::move(key), id, 2, i});
    }
  } else if (n.child_count > 0) {
    ++n.waiting;
    call(n.path, kAcc, "GetChildren", {}, {}, [id](Reply r) {
      auto refs = refs_of(r);
      for (std::size_t i = 0; i < refs.size(); ++i) add_node(id, static_cast<int>(i), refs[i].second);
      done_one(id, after_details);
    });
  }
  done_one(id, after_details);
}

// In find, a node matches by equal role when --role was given, else by case-insensitive substring
// of its name. Only the first limit + 1 matches in depth-first order are kept, and later ones are
// trimmed off the end.
void after_details(int id) {
  Node& n = g_nodes[static_cast<std::size_t>(id)];
  if (g_find) {
    bool match = g_by_role ? n.role == g_role : lower(n.name).find(lower(g_name)) != std::string::npos;
    if (match) {
      g_matches.insert(id);
      while (g_matches.size() > g_limit + 1) g_matches.erase(std::prev(g_matches.end()));
    }
    return;
  }
  const bool secret = n.role == ATSPI_ROLE_PASSWORD_TEXT || lower(n.input_type) == "password";
  const bool editable_combo = n.role == ATSPI_ROLE_COMBO_BOX && ((n.states >> ATSPI_STATE_EDITABLE) & 1U) != 0;
  // The text read (offsets 0 to 2000) is not counted in waiting; walk's final wait covers it.
  if ((text_role(n.role) || editable_combo) && !secret && has_iface(n, "org.a11y.atspi.Text"))
    call(n.path, "org.a11y.atspi.Text", "GetText", {}, {0, 2000},
         [id](Reply r) { g_nodes[static_cast<std::size_t>(id)].text = text_of(r); });
}

// Once limit + 1 matches are held, work ordered after the last one cannot change which matches are
// kept. With limit 2 and matches at {0,1}, {0,3}, {0,7}, work at {0,8} is skipped but {0,4,2}
// still runs.
bool beyond(const std::vector<int>& key) {
  return g_find && g_matches.size() > g_limit && key > g_nodes[static_cast<std::size_t>(*g_matches.rbegin())].key;
}

// Feeds queued work in key order while under the cap, then waits for replies, which may queue
// more. It returns when there is no queued work and no pending call.
void walk() {
  while (true) {
    while (g_pending.size() < kInFlight && !g_queue.empty()) {
      Work w = g_queue.top();
      g_queue.pop();
      if (beyond(w.key)) continue;
      if (w.kind == 0)
        basics(w.node);
      else if (w.kind == 1)
        details(w.node);
      else
        call(g_nodes[static_cast<std::size_t>(w.node)].path, kAcc, "GetChildAtIndex", {}, {w.index},
             [parent = w.node, i = w.index](Reply r) {
               DBusMessageIter it, s;
               // An error or a malformed answer adds no node for that index. The struct's first
               // field, the bus name, is skipped to reach the path.
               if (!first(r, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return;
               dbus_message_iter_recurse(&it, &s);
               dbus_message_iter_next(&s);
               const char* path = nullptr;
               dbus_message_iter_get_basic(&s, &path);
               add_node(parent, i, path);
             });
    }
    if (g_queue.empty() && g_pending.empty()) return;
    wait_some();
  }
}

// Continuation for the find phase's action reads, which need no further step.
void nothing(int) {}

// Returns 1 when the accessibility bus, the application with that process id, or a window with
// that exact title is not found, and 0 after printing the result.
int run(long pid, const char* title) {
  DBusError err;
  dbus_error_init(&err);
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  std::string a11y = address != nullptr ? address : "";
  if (a11y.empty()) {
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (session == nullptr) return 1;
    DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusMessage* r = dbus_connection_send_with_reply_and_block(session, m, 5000, &err);
    dbus_message_unref(m);
    if (r == nullptr) return 1;
    a11y = text_of(r);
    dbus_message_unref(r);
    dbus_connection_close(session);
    dbus_connection_unref(session);
  }
  g_conn = dbus_connection_open_private(a11y.c_str(), &err);
  // dbus_bus_register sends the bus's Hello; without it, calls on the private connection cannot be
  // routed.
  if (g_conn == nullptr || dbus_bus_register(g_conn, &err) == FALSE) return 1;

  // The window: the application with the process id, its child with the title.
  g_dest = "org.a11y.atspi.Registry";
  std::vector<std::pair<std::string, std::string>> apps;
  // The registry's root children are the applications, each given by its bus name.
  call(kRoot, kAcc, "GetChildren", {}, {}, [&](Reply r) { apps = refs_of(r); });
  finish();
  std::string app;
  g_dest = "org.freedesktop.DBus";
  // All process-id queries go out before any answer is read. When several buses share the pid, the
  // last answer handled decides.
  for (const auto& [bus, path] : apps)
    call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID", {bus}, {}, [&, b = bus](Reply r) {
      if (static_cast<long>(uint_of(r)) == pid) app = b;
    });
  finish();
  if (app.empty()) return 1;
  // app lives until run returns, so the pointer stays valid for every later call.
  g_dest = app.c_str();
  std::vector<std::pair<std::string, std::string>> windows;
  call(kRoot, kAcc, "GetChildren", {}, {}, [&](Reply r) { windows = refs_of(r); });
  finish();
  int index = -1;
  for (std::size_t j = 0; j < windows.size(); ++j) {
    // The role and extents answers are discarded; only the name decides. If several windows carry
    // the title, the last matching answer handled wins.
    call(windows[j].second, kAcc, "GetRole", {}, {}, [](Reply) {});
    call(windows[j].second, kProps, "Get", {kAcc, "Name"}, {}, [&, j](Reply r) {
      bool ok = false;
      DBusMessageIter v = variant_of(r, ok);
      const char* s = "";
      if (ok && dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&v, &s);
      if (std::strcmp(s, title) == 0) index = static_cast<int>(j);
    });
    call(windows[j].second, "org.a11y.atspi.Component", "GetExtents", {}, {}, [](Reply) {}, {0});
  }
  finish();
  if (index < 0) return 1;

  Node root;
  root.path = windows[static_cast<std::size_t>(index)].second;
  // The window's key is its index among the application's windows, which makes it the root of the
  // depth-first order.
  root.key = {index};
  g_nodes.push_back(root);
  g_queue.push(Work{root.key, 0, 0, 0});
  walk();
  if (!g_find) {
    std::size_t kept = 0;
    for (const auto& n : g_nodes) kept += n.kept ? 1 : 0;
    std::printf("%zu\n", kept);
    return 0;
  }
  // g_matches can hold limit + 1; the extra one only sets "and more" and gets no further reads.
  std::vector<int> ids(g_matches.begin(), g_matches.end());
  const bool more = ids.size() > g_limit;
  if (more) ids.resize(g_limit);
  for (int id : ids) {
    ask_actions(id, nothing);
    call(g_nodes[static_cast<std::size_t>(id)].path, "org.a11y.atspi.Component", "GetExtents", {}, {}, [](Reply) {},
         {0});
  }
  finish();
  std::printf("%zu%s\n", ids.size(), more ? " and more" : "");
  return 0;
}

}  // namespace

// Exit status 2 is for bad usage; run gives the rest.
int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "snapshot") != 0 && std::strcmp(argv[1], "find") != 0)) {
    std::fprintf(stderr, "usage: atspi_floor snapshot|find PID TITLE [--name TEXT | --role N] [--limit N]\n");
    return 2;
  }
  g_find = std::strcmp(argv[1], "find") == 0;
  // Options are read in pairs after the title. Unknown pairs and a trailing flag without a value
  // are ignored. --role takes precedence over --name, and a later repeat overrides an earlier one.
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--name") == 0) g_name = argv[i + 1];
    if (std::strcmp(argv[i], "--role") == 0) {
      g_by_role = true;
      g_role = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    if (std::strcmp(argv[i], "--limit") == 0) g_limit = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  return run(std::atol(argv[2]), argv[3]);
}
