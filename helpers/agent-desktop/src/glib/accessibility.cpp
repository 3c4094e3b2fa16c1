// The accessibility tree through AT-SPI: windows' controls, their roles, states, values and
// actions, and acting on one control.
//
// Windows are found, read and searched over the bus directly (atspi_reader.h), many calls in
// flight at a time. One control, once its ref is resolved, is described and acted on through
// libatspi, which keeps no cache without a main loop, so every call asks the application afresh;
// each is limited by atspi_set_timeout.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "cli.h"
#include "glib/atspi_node.h"
#include "glib/atspi_reader.h"
#include "glib/glib_module.h"
#include "roles.h"

namespace agent_desktop {
namespace {

// Each call to an application; a frozen one costs this much, not the whole run.
constexpr int kCallTimeoutMs = static_cast<int>(atspi::kCallLimit.count());

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using AccPtr = std::unique_ptr<AtspiAccessible, Unref>;

std::string take(gchar* s, std::size_t max = kMaxNameBytes) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return cut(std::move(out), max);
}

std::string bus_of(AtspiAccessible* a) {
  AtspiObject* o = ATSPI_OBJECT(a);
  return o->app != nullptr && o->app->bus_name != nullptr ? o->app->bus_name : "";
}

std::string path_of(AtspiAccessible* a) {
  AtspiObject* o = ATSPI_OBJECT(a);
  return o->path != nullptr ? o->path : "";
}

// Set when a program didn't answer a call in time: a frozen program costs one call's time limit,
// not one for every control it has.
bool g_no_reply = false;

bool is_no_reply(const GError* e) {
  if (e == nullptr || e->message == nullptr) return false;
  const std::string m = ascii_lower(e->message);
  return m.find("no reply") != std::string::npos || m.find("noreply") != std::string::npos ||
         m.find("did not receive a reply") != std::string::npos || m.find("timeout") != std::string::npos ||
         m.find("timed out") != std::string::npos;
}

void clear(GError*& e) {
  if (is_no_reply(e)) g_no_reply = true;
  g_clear_error(&e);
}

// libatspi doesn't always say that a call went unanswered (a child count of -1, an empty name):
// a call that took the whole time limit went unanswered.
bool took_the_limit(std::chrono::steady_clock::time_point started) {
  return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kCallTimeoutMs * 9 / 10);
}

void note_slow(std::chrono::steady_clock::time_point started) {
  if (took_the_limit(started)) g_no_reply = true;
}

// The reader's bus, over which a program that left a call unanswered is asked whether it answers.
atspi::Bus* g_bus = nullptr;

// Whether a call that went unanswered (its error says so, or it took the whole limit) may be made
// once more: the program, asked over the bus, answers after all, so it was only busy (libatspi
// asks a program for its whole cache when it first meets it, which keeps a big one busy for
// seconds). A program that doesn't answer that either is left to count as not responding.
bool busy_only(AtspiAccessible* a, GError*& e, std::chrono::steady_clock::time_point started) {
  if (!is_no_reply(e) && !took_the_limit(started)) return false;
  if (g_bus == nullptr || !g_bus->still_answers(bus_of(a), std::chrono::steady_clock::now() + atspi::kBusyLimit))
    return false;
  g_clear_error(&e);
  return true;
}

Failure not_responding() { return atspi::not_responding(); }

bool past(const TreeLimits& limits) { return std::chrono::steady_clock::now() > limits.deadline; }

int child_count(AtspiAccessible* a) {
  for (int attempt = 0;; ++attempt) {
    GError* e = nullptr;
    auto started = std::chrono::steady_clock::now();
    int n = atspi_accessible_get_child_count(a, &e);
    if (attempt == 0 && busy_only(a, e, started)) continue;
    note_slow(started);
    if (e != nullptr) {
      clear(e);
      return 0;
    }
    return std::clamp(n, 0, kMaxChildren);
  }
}

AccPtr child_at(AtspiAccessible* a, int i) {
  for (int attempt = 0;; ++attempt) {
    GError* e = nullptr;
    auto started = std::chrono::steady_clock::now();
    AccPtr c(atspi_accessible_get_child_at_index(a, i, &e));
    if (attempt == 0 && busy_only(a, e, started)) continue;
    if (e != nullptr) {
      clear(e);
      return nullptr;
    }
    return c;
  }
}

std::vector<AtspiStateType> states_of(AtspiAccessible* a) {
  std::vector<AtspiStateType> out;
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (set == nullptr) return out;
  GArray* arr = atspi_state_set_get_states(set);
  if (arr != nullptr) {
    for (guint i = 0; i < arr->len; ++i) out.push_back(g_array_index(arr, AtspiStateType, i));
    g_array_free(arr, TRUE);
  }
  g_object_unref(set);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Rect> extents_of(AtspiAccessible* a) {
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (c == nullptr) return std::nullopt;
  GError* e = nullptr;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e);
  g_object_unref(c);
  if (e != nullptr || r == nullptr) {
    clear(e);
    if (r != nullptr) g_free(r);
    return std::nullopt;
  }
  Rect out{r->x, r->y, r->width, r->height};
  g_free(r);
  return out;
}

// One control as it is now, with its bounds and the toolkit's own id.
NodeInfo read_node(AtspiAccessible* a) {
  NodeFacts facts;
  GError* e = nullptr;
  auto started = std::chrono::steady_clock::now();
  AtspiRole role = atspi_accessible_get_role(a, &e);
  if (busy_only(a, e, started)) {
    started = std::chrono::steady_clock::now();
    role = atspi_accessible_get_role(a, &e);
  }
  note_slow(started);
  if (e != nullptr) {
    clear(e);
    role = ATSPI_ROLE_UNKNOWN;
  }
  NodeInfo unread;
  unread.bus = bus_of(a);
  unread.path = path_of(a);
  if (g_no_reply) return unread;
  facts.role = role;
  facts.name = take(atspi_accessible_get_name(a, &e));
  clear(e);
  facts.description = take(atspi_accessible_get_description(a, &e));
  clear(e);
  facts.states = states_of(a);
  if (is_text_role(role)) {
    GHashTable* attrs = atspi_accessible_get_attributes(a, &e);
    clear(e);
    if (attrs != nullptr) {
      std::map<std::string, std::string> map;
      GHashTableIter it;
      gpointer key = nullptr;
      gpointer value = nullptr;
      g_hash_table_iter_init(&it, attrs);
      while (g_hash_table_iter_next(&it, &key, &value))
        if (key != nullptr && value != nullptr) map.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
      take_attributes(facts, map);
      g_hash_table_unref(attrs);
    }
  }
  if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
    facts.interfaces |= kHasAction;
    int count = atspi_action_get_n_actions(act, &e);
    if (e != nullptr) {
      clear(e);
      count = 0;
    }
    for (int i = 0; i < std::min(count, kMaxActions); ++i) {
      std::string name = take(atspi_action_get_action_name(act, i, &e), kMaxActionBytes);
      clear(e);
      if (!name.empty()) facts.actions.push_back(std::move(name));
    }
    g_object_unref(act);
  }
  if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(a)) {
    facts.interfaces |= kHasEditableText;
    g_object_unref(et);
  }
  if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
    facts.interfaces |= kHasText;
    if (value_source(facts) == ValueSource::Text) {
      std::string text = take(atspi_text_get_text(t, 0, kMaxTextChars, &e), kMaxTextChars * 4);
      if (e == nullptr) facts.value = text;
      clear(e);
    }
    g_object_unref(t);
  }
  if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
    facts.interfaces |= kHasValue;
    if (value_source(facts) == ValueSource::Number) {
      double current = atspi_value_get_current_value(v, &e);
      if (e == nullptr && std::isfinite(current)) facts.value = current;
      clear(e);
    }
    g_object_unref(v);
  }
  NodeInfo n = node_info(std::move(facts));
  n.bus = std::move(unread.bus);
  n.path = std::move(unread.path);
  n.bounds = extents_of(a);
  std::string id = take(atspi_accessible_get_accessible_id(a, &e));
  clear(e);
  n.native_id = id.empty() ? n.path : id;
  return n;
}

// The length, the caret and the first selection of a text; where the program gives no caret, the
// end of the text (-1 when it doesn't give that either).
TextCaret caret_of(AtspiText* t) {
  TextCaret out;
  GError* e = nullptr;
  out.length = atspi_text_get_character_count(t, &e);
  if (e != nullptr) out.length = -1;
  clear(e);
  out.caret = atspi_text_get_caret_offset(t, &e);
  clear(e);
  if (out.caret < 0) out.caret = out.length;
  int selections = atspi_text_get_n_selections(t, &e);
  clear(e);
  if (selections > 0) {
    AtspiRange* r = atspi_text_get_selection(t, 0, &e);
    if (e == nullptr && r != nullptr && r->start_offset >= 0 && r->end_offset > r->start_offset) {
      out.selection_start = r->start_offset;
      out.selection_end = r->end_offset;
    }
    clear(e);
    g_free(r);
  }
  return out;
}

Failure gone_failure() {
  return Failure{std::string(code::kUnknownRef), "That control no longer exists.",
                 "Read the window again and use the new refs."};
}

class AtspiTree final : public Accessibility {
 public:
  ~AtspiTree() override {
    for (auto* a : handles_) g_object_unref(a);
    if (g_bus == bus_.get()) g_bus = nullptr;
    // Its connection closes too: a program asked about its controls counts this run as a client
    // while it stays.
    if (libatspi_) atspi_exit();
  }

  Result<void> connect(const std::optional<std::string>& x_bus_address, std::chrono::milliseconds within) override {
    if (connected_) return {};
    const char* set = g_getenv("AT_SPI_BUS_ADDRESS");
    if (set == nullptr || *set == '\0') {
      std::string address;
      if (x_bus_address && !x_bus_address->empty()) {
        address = *x_bus_address;
      } else {
        auto asked = ask_session_bus(within);
        if (!asked) return std::unexpected(asked.error());
        address = *asked;
      }
      g_setenv("AT_SPI_BUS_ADDRESS", address.c_str(), TRUE);
    }
    auto bus = atspi::Bus::open(g_getenv("AT_SPI_BUS_ADDRESS"));
    if (!bus) return std::unexpected(bus.error());
    bus_ = std::move(*bus);
    g_bus = bus_.get();
    connected_ = true;
    return {};
  }

  Result<int> window(const WindowFacts& facts, std::chrono::steady_clock::time_point deadline) override {
    auto found = atspi::find_window(*bus_, facts, deadline);
    if (!found) return std::unexpected(found.error());
    windows_.push_back(std::move(*found));
    return static_cast<int>(windows_.size()) - 1;
  }

  Result<NodeList> tree(int window, const TreeLimits& limits) override {
    auto w = window_of(window);
    if (!w) return std::unexpected(w.error());
    return atspi::read_tree(*bus_, **w, limits);
  }

  Result<NodeList> find(int window, const FindQuery& query, const TreeLimits& limits) override {
    auto w = window_of(window);
    if (!w) return std::unexpected(w.error());
    std::vector<atspi::StateTest> states;
    for (const auto& [name, value] : query.states) {
      auto s = state_from_name(name);
      if (!s)
        return fail(code::kBadArgs, "There is no state called \"" + name.substr(0, 40) + "\".",
                    "Use states such as focused, enabled, visible, editable, selected or checked.");
      states.push_back(atspi::StateTest{*s, value});
    }
    return atspi::find_nodes(*bus_, **w, query, states, limits);
  }

  Result<int> resolve(const RefTarget& target, const TreeLimits& limits) override {
    if (auto joined = join_libatspi(); !joined) return std::unexpected(joined.error());
    g_no_reply = false;
    AccPtr desktop(atspi_get_desktop(0));
    AccPtr app;
    int apps = desktop ? child_count(desktop.get()) : 0;
    for (int i = 0; i < apps && !app; ++i) {
      AccPtr a = child_at(desktop.get(), i);
      if (a && bus_of(a.get()) == target.bus) app = std::move(a);
    }
    if (!app) return std::unexpected(gone_failure());
    // Where it was, then anywhere in its application.
    AccPtr cur(static_cast<AtspiAccessible*>(g_object_ref(app.get())));
    for (int index : target.index_path) {
      if (!cur) break;
      cur = child_at(cur.get(), index);
    }
    if (cur && path_of(cur.get()) == target.path) return keep(std::move(cur), target.index_path);
    if (g_no_reply) return std::unexpected(not_responding());
    std::vector<std::pair<AccPtr, std::vector<int>>> stack;
    stack.emplace_back(std::move(app), std::vector<int>{});
    std::size_t seen = 0;
    while (!stack.empty() && seen < limits.max_nodes && !past(limits) && !g_no_reply) {
      auto [acc, path] = std::move(stack.back());
      stack.pop_back();
      ++seen;
      if (path_of(acc.get()) == target.path) return keep(std::move(acc), path);
      if (static_cast<int>(path.size()) >= limits.max_depth) continue;
      int n = child_count(acc.get());
      for (int i = n - 1; i >= 0; --i) {
        AccPtr c = child_at(acc.get(), i);
        if (!c) continue;
        auto p = path;
        p.push_back(i);
        stack.emplace_back(std::move(c), std::move(p));
      }
    }
    if (g_no_reply) return std::unexpected(not_responding());
    return std::unexpected(gone_failure());
  }

  Result<NodeInfo> describe(int element) override {
    g_no_reply = false;
    auto a = handle(element);
    if (!a) return std::unexpected(a.error());
    NodeInfo n = read_node(*a);
    if (g_no_reply) return std::unexpected(not_responding());
    if (n.defunct) return std::unexpected(gone_failure());
    n.index_path = element_paths_[static_cast<std::size_t>(element)];
    return n;
  }

  Result<void> do_action(int element, std::string_view action) override {
    auto a = handle(element);
    if (!a) return std::unexpected(a.error());
    AtspiAction* act = atspi_accessible_get_action_iface(*a);
    if (act == nullptr) return fail(code::kActionFailed, "The control offers no actions.");
    GError* e = nullptr;
    int count = atspi_action_get_n_actions(act, &e);
    clear(e);
    bool done = false;
    bool found = false;
    for (int i = 0; i < std::min(count, kMaxActions) && !found; ++i) {
      std::string name = take(atspi_action_get_action_name(act, i, &e));
      clear(e);
      if (ascii_lower(name) != ascii_lower(action)) continue;
      found = true;
      done = atspi_action_do_action(act, i, &e) != FALSE && e == nullptr;
      clear(e);
    }
    g_object_unref(act);
    if (!done)
      return fail(code::kActionFailed, "The control didn't carry out \"" + std::string(action) + "\".",
                  "Read the window again; the control may have changed.");
    return {};
  }

  Result<void> focus(int element) override {
    auto a = handle(element);
    if (!a) return std::unexpected(a.error());
    AtspiComponent* c = atspi_accessible_get_component_iface(*a);
    if (c == nullptr) return fail(code::kActionFailed, "The control can't take the keyboard focus.");
    GError* e = nullptr;
    bool ok = atspi_component_grab_focus(c, &e) != FALSE && e == nullptr;
    clear(e);
    g_object_unref(c);
    if (!ok) return fail(code::kActionFailed, "The control didn't take the keyboard focus.");
    return {};
  }

  Result<TextCaret> text_caret(int element) override {
    auto a = handle(element);
    if (!a) return std::unexpected(a.error());
    AtspiText* t = atspi_accessible_get_text_iface(*a);
    if (t == nullptr) return fail(code::kActionFailed, "The control holds no text.");
    TextCaret out = caret_of(t);
    g_object_unref(t);
    return out;
  }

  Result<void> set_caret(int element, int offset) override {
    auto a = handle(element);
    if (!a) return std::unexpected(a.error());
    AtspiText* t = atspi_accessible_get_text_iface(*a);
    if (t == nullptr) return fail(code::kActionFailed, "The control holds no text.");
    GError* e = nullptr;
    bool ok = atspi_text_set_caret_offset(t, offset, &e) != FALSE && e == nullptr;
    clear(e);
    g_object_unref(t);
    if (!ok) return fail(code::kActionFailed, "The control didn't move its caret.");
    return {};
  }

  Result<void> insert_text(int element, std::string_view text) override {
    auto a = handle(element);
    if (!a) return std::unexpected(a.error());
    AtspiEditableText* et = atspi_accessible_get_editable_text_iface(*a);
    if (et == nullptr) return fail(code::kActionFailed, "The control doesn't take text.");
    TextCaret where{.caret = -1};
    if (AtspiText* t = atspi_accessible_get_text_iface(*a)) {
      where = caret_of(t);
      g_object_unref(t);
    }
    GError* e = nullptr;
    int at = std::max(where.caret, 0);
    if (where.has_selection()) {
      bool removed =
          atspi_editable_text_delete_text(et, where.selection_start, where.selection_end, &e) != FALSE && e == nullptr;
      clear(e);
      if (!removed) {
        g_object_unref(et);
        return fail(code::kActionFailed, "The control didn't let its selected text be replaced, so nothing was typed.",
                    "Click into it and type again.");
      }
      at = where.selection_start;
    }
    std::string copy(text);
    bool ok = atspi_editable_text_insert_text(et, at, copy.c_str(), static_cast<gint>(copy.size()), &e) != FALSE &&
              e == nullptr;
    clear(e);
    g_object_unref(et);
    if (!ok && where.has_selection())
      return fail(code::kActionFailed, "The control's selected text was removed, but it didn't take the new text.",
                  "Read the window again before typing there.");
    if (!ok) return fail(code::kActionFailed, "The control didn't take the text.", "Click into it and type again.");
    return {};
  }

 private:
  static Result<std::string> ask_session_bus(std::chrono::milliseconds within) {
    const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    auto missing = [] {
      return fail(code::kNoAccessibility,
                  "This session has no accessibility bus (AT-SPI), so windows' controls can't be read.",
                  "Use pictures and clicks at points instead, or run the helper in a desktop session with a session "
                  "bus.");
    };
    if (session == nullptr || *session == '\0') return missing();
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        session,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (bus == nullptr) {
      clear(e);
      return missing();
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(within.count()), nullptr, &e);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
      clear(e);
      return missing();
    }
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string out = address != nullptr ? address : "";
    g_variant_unref(reply);
    if (out.empty()) return missing();
    return out;
  }

  int keep(AccPtr acc, std::vector<int> path) {
    handles_.push_back(acc.release());
    element_paths_.push_back(std::move(path));
    return static_cast<int>(handles_.size()) - 1;
  }

  Result<AtspiAccessible*> handle(int h) {
    if (h < 0 || static_cast<std::size_t>(h) >= handles_.size())
      return fail(code::kInternal, "An accessibility handle was lost.");
    return handles_[static_cast<std::size_t>(h)];
  }

  // libatspi joins the bus only for a run that acts on a control: element handles come from
  // resolve(), which joins it first.
  Result<void> join_libatspi() {
    if (libatspi_) return {};
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    int status = atspi_init();
    if (status != 0 && status != 1) return std::unexpected(atspi::unreachable_bus());
    libatspi_ = true;
    return {};
  }

  Result<const atspi::WindowRef*> window_of(int h) const {
    if (h < 0 || static_cast<std::size_t>(h) >= windows_.size())
      return fail(code::kInternal, "An accessibility handle was lost.");
    return &windows_[static_cast<std::size_t>(h)];
  }

  bool connected_ = false;
  bool libatspi_ = false;
  std::unique_ptr<atspi::Bus> bus_;
  std::vector<atspi::WindowRef> windows_;  // window handles (window, tree, find)
  std::vector<AtspiAccessible*> handles_;  // element handles (resolve and what acts on one)
  std::vector<std::vector<int>> element_paths_;
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() { return std::make_unique<AtspiTree>(); }

}  // namespace agent_desktop
