// The floor the X11 agent-desktop helper's snapshot is measured against: a bare libatspi walk of
// the same window's tree in a process of its own, with, for every visible node, the same reads the
// helper makes (role, name, description, states, actions, text or value, children).
//
//   atspi_floor PID TITLE   walks the window of that title of the program with that process id
// It prints the count of nodes walked.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool text_role(AtspiRole r) {
  return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_PASSWORD_TEXT || r == ATSPI_ROLE_SPIN_BUTTON;
}

int walk_node(AtspiAccessible* a, int depth) {
  GError* e = nullptr;
  AtspiRole role = atspi_accessible_get_role(a, &e);
  g_clear_error(&e);
  g_free(atspi_accessible_get_name(a, &e));
  g_clear_error(&e);
  g_free(atspi_accessible_get_description(a, &e));
  g_clear_error(&e);
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  bool visible = set != nullptr && atspi_state_set_contains(set, ATSPI_STATE_VISIBLE);
  if (set != nullptr) g_object_unref(set);
  if (depth > 0 && !visible) return 0;
  if (text_role(role)) {
    if (GHashTable* attrs = atspi_accessible_get_attributes(a, &e)) g_hash_table_unref(attrs);
    g_clear_error(&e);
  }
  if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
    int n = atspi_action_get_n_actions(act, &e);
    g_clear_error(&e);
    for (int i = 0; i < n && i < 16; ++i) {
      g_free(atspi_action_get_action_name(act, i, &e));
      g_clear_error(&e);
    }
    g_object_unref(act);
  }
  if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(a)) g_object_unref(et);
  if (text_role(role) && role != ATSPI_ROLE_PASSWORD_TEXT) {
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      g_free(atspi_text_get_text(t, 0, 2000, &e));
      g_clear_error(&e);
      g_object_unref(t);
    }
  } else if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
    atspi_value_get_current_value(v, &e);
    g_clear_error(&e);
    g_object_unref(v);
  }
  int count = 1;
  int children = atspi_accessible_get_child_count(a, &e);
  g_clear_error(&e);
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e);
    g_clear_error(&e);
    if (c == nullptr) continue;
    count += walk_node(c, depth + 1);
    g_object_unref(c);
  }
  return count;
}

int walk(long pid, const char* title) {
  if (atspi_init() > 1) return 1;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (static_cast<long>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int j = 0; j < windows; ++j) {
        AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
        char* name = atspi_accessible_get_name(w, nullptr);
        bool match = name != nullptr && std::strcmp(name, title) == 0;
        g_free(name);
        if (match) {
          std::printf("%d\n", walk_node(w, 0));
          return 0;
        }
        g_object_unref(w);
      }
    }
    g_object_unref(app);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atspi_floor PID TITLE\n");
    return 2;
  }
  return walk(std::atol(argv[1]), argv[2]);
}
