// The accessibility tree through AT-SPI (libatspi): windows' controls, their roles, states,
// values and actions, and acting on one control.
//
// libatspi keeps no cache without a main loop, so every read here asks the application afresh;
// each call is limited by atspi_set_timeout, and a walk stops at its node budget or deadline.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "cli.h"
#include "glib/glib_module.h"
#include "roles.h"

namespace agent_desktop {
namespace {

// Each call to an application; a frozen one costs this much, not the whole run.
constexpr int kCallTimeoutMs = 2000;
constexpr int kMaxActions = 16;
constexpr int kMaxTextChars = 2000;
constexpr int kMaxChildren = 10000;
// What one node's texts may take; a program may give a control a name of any length.
constexpr std::size_t kMaxNameBytes = 2000;
constexpr std::size_t kMaxActionBytes = 200;
// All of a tree's texts together, well inside what the engine reads of a reply.
constexpr std::size_t kMaxTreeTextBytes = 6 * 1024 * 1024;

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using AccPtr = std::unique_ptr<AtspiAccessible, Unref>;

// Cuts a text to at most max bytes, at a character boundary.
std::string cut(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

std::string take(gchar* s, std::size_t max = kMaxNameBytes) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return cut(std::move(out), max);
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
void note_slow(std::chrono::steady_clock::time_point started) {
  if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kCallTimeoutMs * 9 / 10))
    g_no_reply = true;
}

Failure not_responding() {
  return Failure{std::string(code::kNotResponding),
                 "The window's program isn't answering accessibility requests, so its controls can't be read.",
                 "Wait until it responds again, or use pictures and clicks at points instead."};
}

std::string bus_of(AtspiAccessible* a) {
  AtspiObject* o = ATSPI_OBJECT(a);
  return o->app != nullptr && o->app->bus_name != nullptr ? o->app->bus_name : "";
}

std::string path_of(AtspiAccessible* a) {
  AtspiObject* o = ATSPI_OBJECT(a);
  return o->path != nullptr ? o->path : "";
}

bool past(const TreeLimits& limits) { return std::chrono::steady_clock::now() > limits.deadline; }

int child_count(AtspiAccessible* a) {
  GError* e = nullptr;
  auto started = std::chrono::steady_clock::now();
  int n = atspi_accessible_get_child_count(a, &e);
  note_slow(started);
  if (e != nullptr) {
    clear(e);
    return 0;
  }
  return std::clamp(n, 0, kMaxChildren);
}

AccPtr child_at(AtspiAccessible* a, int i) {
  GError* e = nullptr;
  AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e);
  if (e != nullptr) {
    clear(e);
    if (c != nullptr) g_object_unref(c);
    return nullptr;
  }
  return AccPtr(c);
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

bool has(const std::vector<AtspiStateType>& states, AtspiStateType s) {
  return std::binary_search(states.begin(), states.end(), s);
}

bool is_window_role(AtspiRole r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT ||
         r == ATSPI_ROLE_FILE_CHOOSER;
}

bool is_text_role(AtspiRole r) {
  return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_PASSWORD_TEXT ||
         r == ATSPI_ROLE_AUTOCOMPLETE || r == ATSPI_ROLE_EDITBAR || r == ATSPI_ROLE_SPIN_BUTTON ||
         r == ATSPI_ROLE_TERMINAL || r == ATSPI_ROLE_DOCUMENT_TEXT;
}

bool is_toggle_role(AtspiRole r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_RADIO_BUTTON ||
         r == ATSPI_ROLE_CHECK_MENU_ITEM || r == ATSPI_ROLE_RADIO_MENU_ITEM;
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

// One node as reported. Bounds and the toolkit's own id cost a call each and are read only
// where wanted.
NodeInfo read_node(AtspiAccessible* a, bool with_bounds) {
  NodeInfo n;
  n.bus = bus_of(a);
  n.path = path_of(a);
  GError* e = nullptr;
  auto started = std::chrono::steady_clock::now();
  AtspiRole role = atspi_accessible_get_role(a, &e);
  note_slow(started);
  if (e != nullptr) {
    clear(e);
    role = ATSPI_ROLE_UNKNOWN;
  }
  if (g_no_reply) return n;
  n.name = take(atspi_accessible_get_name(a, &e));
  clear(e);
  n.description = take(atspi_accessible_get_description(a, &e));
  clear(e);
  std::vector<AtspiStateType> states = states_of(a);
  n.defunct = has(states, ATSPI_STATE_DEFUNCT);

  RoleFacts facts;
  facts.role = role;
  facts.multi_line = has(states, ATSPI_STATE_MULTI_LINE);
  if (is_text_role(role)) {
    GHashTable* attrs = atspi_accessible_get_attributes(a, &e);
    clear(e);
    if (attrs != nullptr) {
      for (const char* key : {"text-input-type", "input-type"})
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
            v != nullptr && facts.input_type.empty())
          facts.input_type = v;
      if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "xml-roles"))) facts.xml_roles = v;
      g_hash_table_unref(attrs);
    }
  }
  if (facts.role_name.empty()) facts.role_name = take(atspi_role_get_name(role));
  AxRole ax = ax_role(facts);
  n.role = ax.role;
  n.subrole = ax.subrole;
  if (!facts.input_type.empty() && ax.role != "AXSecureTextField") n.type = facts.input_type;
  if (ax.role == "AXSecureTextField") n.type = "password";

  if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
    int count = atspi_action_get_n_actions(act, &e);
    if (e != nullptr) {
      clear(e);
      count = 0;
    }
    for (int i = 0; i < std::min(count, kMaxActions); ++i) {
      std::string name = take(atspi_action_get_action_name(act, i, &e), kMaxActionBytes);
      clear(e);
      if (!name.empty()) n.actions.push_back(std::move(name));
    }
    g_object_unref(act);
  }
  if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(a)) {
    n.editable_text = true;
    g_object_unref(et);
  }

  // What a secret field holds is never read.
  if (ax.role != "AXSecureTextField") {
    if (is_text_role(role) || (role == ATSPI_ROLE_COMBO_BOX && has(states, ATSPI_STATE_EDITABLE))) {
      if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        std::string text = take(atspi_text_get_text(t, 0, kMaxTextChars, &e), kMaxTextChars * 4);
        if (e == nullptr) n.value = text;
        clear(e);
        g_object_unref(t);
      }
    } else if (is_toggle_role(role)) {
      n.value = has(states, ATSPI_STATE_CHECKED) ? 1 : 0;
    } else if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
      double current = atspi_value_get_current_value(v, &e);
      if (e == nullptr && std::isfinite(current)) n.value = current;
      clear(e);
      g_object_unref(v);
    }
  }
  n.control = is_control_role(n.role) || !n.actions.empty() || has(states, ATSPI_STATE_FOCUSABLE) ||
              has(states, ATSPI_STATE_EDITABLE);
  n.states = state_names(states, n.control);
  if (with_bounds) {
    n.bounds = extents_of(a);
    std::string id = take(atspi_accessible_get_accessible_id(a, &e));
    clear(e);
    n.native_id = id.empty() ? n.path : id;
  }
  return n;
}

bool visible(const NodeInfo& n) { return std::find(n.states.begin(), n.states.end(), "visible") != n.states.end(); }

// Child indexes from the application's root down to the node.
std::vector<int> index_path_of(AtspiAccessible* a) {
  std::vector<int> out;
  AccPtr cur(static_cast<AtspiAccessible*>(g_object_ref(a)));
  for (int depth = 0; depth < 128 && cur; ++depth) {
    GError* e = nullptr;
    AtspiRole role = atspi_accessible_get_role(cur.get(), &e);
    clear(e);
    if (role == ATSPI_ROLE_APPLICATION) break;
    int index = atspi_accessible_get_index_in_parent(cur.get(), &e);
    AccPtr parent(atspi_accessible_get_parent(cur.get(), &e));
    if (e != nullptr || index < 0 || !parent) {
      clear(e);
      return {};
    }
    out.push_back(index);
    cur = std::move(parent);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The caret and the first selection of a text; where the program gives no caret, the end of the
// text (-1 when it doesn't give that either).
TextCaret caret_of(AtspiText* t) {
  TextCaret out;
  GError* e = nullptr;
  out.caret = atspi_text_get_caret_offset(t, &e);
  clear(e);
  if (out.caret < 0) out.caret = atspi_text_get_character_count(t, &e);
  clear(e);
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
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    int status = atspi_init();
    if (status != 0 && status != 1)
      return fail(
          code::kNoAccessibility,
          "The accessibility bus (AT-SPI) of this session couldn't be reached, so windows' controls can't be read.",
          "Use pictures and clicks at points instead, or restart the session's accessibility bus "
          "(at-spi-bus-launcher).");
    connected_ = true;
    return {};
  }

  Result<int> window(const WindowFacts& facts) override {
    g_no_reply = false;
    AccPtr desktop(atspi_get_desktop(0));
    if (!desktop) return no_window(facts);
    struct Candidate {
      AccPtr acc;
      int score = 0;
      std::vector<int> path;
    };
    Candidate best;
    int best_count = 0;
    std::vector<Candidate> lone;  // the window-like children of the app with the window's pid
    int apps = child_count(desktop.get());
    for (int i = 0; i < apps; ++i) {
      AccPtr app = child_at(desktop.get(), i);
      if (!app) continue;
      if (facts.pid) {
        GError* e = nullptr;
        guint pid = atspi_accessible_get_process_id(app.get(), &e);
        if (e != nullptr || static_cast<long>(pid) != *facts.pid) {
          clear(e);
          continue;
        }
      }
      int windows = child_count(app.get());
      for (int j = 0; j < windows; ++j) {
        AccPtr w = child_at(app.get(), j);
        if (!w) continue;
        GError* e = nullptr;
        AtspiRole role = atspi_accessible_get_role(w.get(), &e);
        if (e != nullptr || !is_window_role(role)) {
          clear(e);
          continue;
        }
        int score = 0;
        std::string name = take(atspi_accessible_get_name(w.get(), &e));
        clear(e);
        if (!facts.title.empty() && name == facts.title) score += 2;
        if (auto r = extents_of(w.get())) {
          bool same = std::llabs(r->x - facts.bounds.x) <= 2 && std::llabs(r->y - facts.bounds.y) <= 2 &&
                      std::llabs(r->width - facts.bounds.width) <= 2 &&
                      std::llabs(r->height - facts.bounds.height) <= 2;
          if (same)
            score += 4;
          else if (!r->intersect(facts.bounds).empty())
            score += 1;
        }
        if (facts.pid) lone.push_back(Candidate{AccPtr(static_cast<AtspiAccessible*>(g_object_ref(w.get()))), 0, {j}});
        if (score > best.score) {
          best = Candidate{std::move(w), score, {j}};
          best_count = 1;
        } else if (score == best.score && score > 0) {
          ++best_count;
        }
      }
    }
    if (best.score >= 2 && best_count == 1) return keep(std::move(best.acc), best.path);
    if (best.score >= 1 && best_count == 1 && lone.size() == 1)
      return keep(std::move(lone.front().acc), lone.front().path);
    if (g_no_reply) return std::unexpected(not_responding());
    return no_window(facts);
  }

  Result<NodeList> tree(int window, const TreeLimits& limits) override {
    g_no_reply = false;
    NodeList out;
    auto root = handle(window);
    if (!root) return std::unexpected(root.error());
    walk(*root, window_paths_[static_cast<std::size_t>(window)], limits, out);
    if (g_no_reply) return std::unexpected(not_responding());
    return out;
  }

  Result<NodeList> find(int window, const FindQuery& query, const TreeLimits& limits) override {
    g_no_reply = false;
    auto root = handle(window);
    if (!root) return std::unexpected(root.error());
    std::vector<std::pair<AtspiStateType, bool>> wanted;
    for (const auto& [name, value] : query.states) {
      auto s = state_from_name(name);
      if (!s)
        return fail(code::kBadArgs, "There is no state called \"" + name.substr(0, 40) + "\".",
                    "Use states such as focused, enabled, visible, editable, selected or checked.");
      wanted.emplace_back(*s, value);
    }
    const bool simple = !query.role && !query.name && !wanted.empty() &&
                        std::all_of(wanted.begin(), wanted.end(), [](const auto& w) { return w.second; });
    if (simple) {
      if (auto found = collection_find(*root, wanted, query.limit)) return std::move(*found);
      if (g_no_reply) return std::unexpected(not_responding());
    }
    NodeList out;
    NodeList all;
    std::string name_lower;
    if (query.name) name_lower = ascii_lower(*query.name);
    walk(*root, window_paths_[static_cast<std::size_t>(window)], limits, all, true);
    if (g_no_reply) return std::unexpected(not_responding());
    for (auto& n : all.nodes) {
      bool ok = true;
      for (const auto& [state, value] : wanted)
        ok = ok && (std::find(n.states.begin(), n.states.end(), state_name(state)) != n.states.end()) == value;
      if (query.role) ok = ok && n.role == *query.role;
      if (query.name) ok = ok && ascii_lower(n.name).find(name_lower) != std::string::npos;
      if (!ok) continue;
      if (out.nodes.size() >= query.limit) {
        out.truncated = true;
        break;
      }
      out.nodes.push_back(std::move(n));
    }
    out.truncated = out.truncated || all.truncated;
    return out;
  }

  Result<int> resolve(const RefTarget& target, const TreeLimits& limits) override {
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
    NodeInfo n = read_node(*a, true);
    if (g_no_reply) return std::unexpected(not_responding());
    if (n.defunct) return std::unexpected(gone_failure());
    n.index_path = window_paths_[static_cast<std::size_t>(element)];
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
    TextCaret where{-1, 0, 0};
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

  static std::unexpected<Failure> no_window(const WindowFacts& facts) {
    return fail(code::kWindowNotFound,
                "The window w-" + std::to_string(facts.xid) + " (\"" + facts.title.substr(0, 80) +
                    "\") has no accessibility tree, so its controls can't be read.",
                "Its program may not support accessibility; use pictures and clicks at points instead.");
  }

  int keep(AccPtr acc, std::vector<int> path) {
    handles_.push_back(acc.release());
    window_paths_.push_back(std::move(path));
    return static_cast<int>(handles_.size()) - 1;
  }

  Result<AtspiAccessible*> handle(int h) {
    if (h < 0 || static_cast<std::size_t>(h) >= handles_.size())
      return fail(code::kInternal, "An accessibility handle was lost.");
    return handles_[static_cast<std::size_t>(h)];
  }

  std::optional<NodeList> collection_find(AtspiAccessible* root,
                                          const std::vector<std::pair<AtspiStateType, bool>>& wanted,
                                          std::size_t limit) {
    AtspiCollection* coll = atspi_accessible_get_collection_iface(root);
    if (coll == nullptr) return std::nullopt;
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    for (const auto& w : wanted) g_array_append_val(states, w.first);
    AtspiStateSet* set = atspi_state_set_new(states);
    g_array_free(states, TRUE);
    AtspiMatchRule* rule =
        atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                             ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    GError* e = nullptr;
    GArray* matches =
        atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                     static_cast<gint>(std::min<std::size_t>(limit + 1, 10000)), TRUE, &e);
    g_object_unref(rule);
    g_object_unref(set);
    g_object_unref(coll);
    if (e != nullptr || matches == nullptr) {
      clear(e);
      if (matches != nullptr) g_array_free(matches, TRUE);
      return std::nullopt;
    }
    NodeList out;
    for (guint i = 0; i < matches->len; ++i) {
      AtspiAccessible* m = g_array_index(matches, AtspiAccessible*, i);
      if (m != nullptr && out.nodes.size() < limit) {
        NodeInfo n = read_node(m, true);
        n.index_path = index_path_of(m);
        out.nodes.push_back(std::move(n));
      } else if (m != nullptr) {
        out.truncated = true;
      }
      if (m != nullptr) g_object_unref(m);
    }
    g_array_free(matches, TRUE);
    return out;
  }

  // Depth first, parents before children; branches that aren't visible are left out.
  void walk(AtspiAccessible* root, const std::vector<int>& root_path, const TreeLimits& limits, NodeList& out,
            bool with_bounds = false) {
    struct Item {
      AccPtr acc;
      std::vector<int> path;
      int parent;
      int depth;
    };
    std::vector<Item> stack;
    stack.push_back(Item{AccPtr(static_cast<AtspiAccessible*>(g_object_ref(root))), root_path, -1, 0});
    std::size_t text_bytes = 0;
    while (!stack.empty()) {
      if (g_no_reply) return;
      if (out.nodes.size() >= limits.max_nodes || past(limits) || text_bytes > kMaxTreeTextBytes) {
        out.truncated = true;
        return;
      }
      Item item = std::move(stack.back());
      stack.pop_back();
      NodeInfo n = read_node(item.acc.get(), with_bounds);
      if (item.depth > 0 && (!visible(n) || n.defunct)) continue;
      n.index_path = item.path;
      n.parent = item.parent;
      text_bytes +=
          n.name.size() + n.description.size() + (n.value.is_string() ? n.value.get<std::string>().size() : 0);
      const int me = static_cast<int>(out.nodes.size());
      out.nodes.push_back(std::move(n));
      if (item.depth >= limits.max_depth) {
        out.truncated = true;
        continue;
      }
      // Never more children than the budget has room for.
      int room = static_cast<int>(std::min<std::size_t>(limits.max_nodes - out.nodes.size() + 1, kMaxChildren));
      int count = child_count(item.acc.get());
      if (count > room) {
        count = room;
        out.truncated = true;
      }
      std::vector<Item> children;
      for (int i = 0; i < count && !g_no_reply; ++i) {
        AccPtr c = child_at(item.acc.get(), i);
        if (!c) continue;
        auto p = item.path;
        p.push_back(i);
        children.push_back(Item{std::move(c), std::move(p), me, item.depth + 1});
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
  }

  bool connected_ = false;
  std::vector<AtspiAccessible*> handles_;
  std::vector<std::vector<int>> window_paths_;
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() { return std::make_unique<AtspiTree>(); }

}  // namespace agent_desktop
