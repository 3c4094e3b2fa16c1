// A small GTK window for the helper's whole-process tests and its benchmark: a colour block, a
// button, an entry, a password entry, a multi-line text, a list and a scroll area. It tells what
// happened to it as one JSON object per line on standard output, so a test can see that a click,
// a key or a scroll really reached it.
//
//   --title T              the window's title (default "Orvanta Test Window")
//   --controls N           N more buttons in a grid below (the benchmark's large window), named
//                          "Control 1" to "Control N"
//   --control-prefix P     names the grid's buttons P00000, P00001, ... instead
//   --clipboard-bytes N    puts a text of N bytes on the clipboard once the window shows
//   --at X,Y               where the window asks to be placed
//   --name NAME            the program's name, which its windows' WM_CLASS says (default
//                          "orvanta-test-window")
//   --enter-moves-on       Enter in the Notes text moves the focus on to the button, as a
//                          message box that sends what it holds does
//   --max-length N         the Name entry takes at most N characters
//   --advance-after N      a "Next" entry follows Name, and Name hands it the focus once it holds
//                          N characters, as code and card-number fields do
//   --separators N         Name puts a "-" after every N characters typed, as a card-number field
//                          does
//   --clear-on-enter       Enter in Name empties it, as a chat's message field does
//   --dialog               a dialog instead: its Name entry and a Cancel and an OK button, OK the
//                          default (Enter in the entry presses it); it reports its answer and ends
//   --busy-seconds S       how long SIGUSR1 keeps it busy (default 6)
//
// SIGUSR1 keeps it busy (working, not answering anything) for a while. SIGUSR2 puts a line of
// text above its controls, as a program's message bar does: every control moves one place down.
//
// Lines: {"event":"ready","window":XID}, {"event":"clicked","name":...}, {"event":"right-click"},
// {"event":"double-click"}, {"event":"entry","name":...,"text":...}, {"event":"activate","name":...}
// (Enter in an entry), {"event":"key","name":...,"ctrl":bool,"alt":bool,"shift":bool},
// {"event":"scrolled","value":...}, {"event":"row","label":...}, {"event":"clipboard-set","bytes":N},
// {"event":"busy"} (when it starts being busy), {"event":"notice"} (the line is up),
// {"event":"response","ok":bool,"text":...} (the dialog's answer, with its entry's text).
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string json_text(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

gboolean draw_block(GtkWidget* widget, cairo_t* cr, gpointer) {
  // Pure magenta: a colour nothing else on the test screen shows.
  cairo_set_source_rgb(cr, 1.0, 0.0, 1.0);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return TRUE;
}

void on_clicked(GtkButton* button, gpointer) {
  emit(std::string(R"({"event":"clicked","name":)") + json_text(gtk_button_get_label(button)) + "}");
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_2BUTTON_PRESS) emit(R"({"event":"double-click"})");
  if (event->type == GDK_BUTTON_PRESS && event->button == 3) emit(R"({"event":"right-click"})");
  return FALSE;
}

void on_entry_changed(GtkEditable* editable, gpointer name) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
  emit(std::string(R"({"event":"entry","name":)") + json_text(static_cast<const char*>(name)) + R"(,"text":)" +
       json_text(text) + "}");
}

struct Form {
  int advance_after = 0;
  GtkWidget* next = nullptr;
  int separators = 0;
  bool clear_on_enter = false;
};

void on_name_changed(GtkEditable* editable, gpointer data) {
  auto* form = static_cast<Form*>(data);
  const int length = gtk_entry_get_text_length(GTK_ENTRY(editable));
  if (form->next != nullptr && length >= form->advance_after && gtk_widget_has_focus(GTK_WIDGET(editable)))
    gtk_widget_grab_focus(form->next);
}

// The separator goes in once the keys read so far are handled, after the character typed.
gboolean add_separator(gpointer editable) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
  const std::string s = text;
  const int every = *static_cast<int*>(g_object_get_data(G_OBJECT(editable), "every"));
  std::size_t run = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it != '-'; ++it) ++run;
  if (static_cast<int>(run) >= every) {
    gint end = -1;
    gtk_editable_set_position(GTK_EDITABLE(editable), -1);
    end = gtk_editable_get_position(GTK_EDITABLE(editable));
    gtk_editable_insert_text(GTK_EDITABLE(editable), "-", 1, &end);
    gtk_editable_set_position(GTK_EDITABLE(editable), -1);
  }
  g_object_set_data(G_OBJECT(editable), "pending", nullptr);
  return G_SOURCE_REMOVE;
}

void on_separated_changed(GtkEditable* editable, gpointer) {
  if (g_object_get_data(G_OBJECT(editable), "pending") != nullptr) return;
  g_object_set_data(G_OBJECT(editable), "pending", editable);
  // Before the window's next event (a ping after the keys): the separator is in place by the
  // time the program answers for the key that called for it, however busy the machine.
  g_idle_add_full(G_PRIORITY_HIGH, add_separator, editable, nullptr);
}

void on_name_activate_clear(GtkEntry* entry, gpointer) { gtk_entry_set_text(entry, ""); }

void on_entry_activate(GtkEntry*, gpointer name) {
  emit(std::string(R"({"event":"activate","name":)") + json_text(static_cast<const char*>(name)) + "}");
}

void on_text_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  emit(std::string(R"({"event":"entry","name":"Notes","text":)") + json_text(text) + "}");
  g_free(text);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  auto flag = [&](GdkModifierType m) { return (event->state & m) != 0 ? "true" : "false"; };
  emit(std::string(R"({"event":"key","name":)") + json_text(name != nullptr ? name : "") + R"(,"ctrl":)" +
       flag(GDK_CONTROL_MASK) + R"(,"alt":)" + flag(GDK_MOD1_MASK) + R"(,"shift":)" + flag(GDK_SHIFT_MASK) + "}");
  return FALSE;
}

void on_scrolled(GtkAdjustment* adjustment, gpointer) {
  emit(std::string(R"({"event":"scrolled","value":)") + std::to_string(gtk_adjustment_get_value(adjustment)) + "}");
}

void on_row(GtkListBox*, GtkListBoxRow* row, gpointer) {
  if (row == nullptr) return;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(row));
  emit(std::string(R"({"event":"row","label":)") + json_text(gtk_label_get_text(GTK_LABEL(label))) + "}");
}

gboolean on_notes_key(GtkWidget*, GdkEventKey* event, gpointer next) {
  if (event->keyval != GDK_KEY_Return) return FALSE;
  gtk_widget_grab_focus(GTK_WIDGET(next));
  return TRUE;
}

// Works for a while in the main loop, as a program does on a long task: it answers nothing meanwhile.
gboolean on_busy(gpointer seconds) {
  emit(R"({"event":"busy"})");
  const gint64 until = g_get_monotonic_time() + *static_cast<int*>(seconds) * G_USEC_PER_SEC;
  volatile unsigned long spin = 0;
  while (g_get_monotonic_time() < until) spin = spin + 1;
  return G_SOURCE_CONTINUE;
}

// A line above the controls, so that each of them is one place further down than it was.
gboolean on_notice(gpointer box) {
  GtkWidget* notice = gtk_label_new("Something changed");
  gtk_box_pack_start(GTK_BOX(box), notice, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), notice, 0);
  gtk_widget_show(notice);
  emit(R"({"event":"notice"})");
  return G_SOURCE_CONTINUE;
}

struct Options {
  const char* title = "Orvanta Test Window";
  int controls = 0;
  const char* control_prefix = nullptr;
  int busy_seconds = 6;
  long clipboard_bytes = -1;
  int x = -1;
  int y = -1;
  bool enter_moves_on = false;
  int max_length = 0;
  bool dialog = false;
  Form form;
};

void on_map(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* options = static_cast<Options*>(data);
  if (options->clipboard_bytes >= 0) {
    std::string text;
    text.reserve(static_cast<std::size_t>(options->clipboard_bytes));
    for (long i = 0; i < options->clipboard_bytes; ++i) text += static_cast<char>('a' + i % 26);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    emit(std::string(R"({"event":"clipboard-set","bytes":)") + std::to_string(options->clipboard_bytes) + "}");
  }
  emit(std::string(R"({"event":"ready","window":)") + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))) +
       "}");
}

GtkWidget* named(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
  return widget;
}

void on_response(GtkDialog* dialog, gint response, gpointer entry) {
  emit(std::string(R"({"event":"response","ok":)") + (response == GTK_RESPONSE_OK ? "true" : "false") +
       R"(,"text":)" + json_text(gtk_entry_get_text(GTK_ENTRY(entry))) + "}");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that asks for one line, as an entry dialog of a desktop's scripting tools does.
GtkWidget* entry_dialog(const Options& options) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(options.title, nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* entry = named(gtk_entry_new(), "Name");
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), const_cast<char*>("Name"));
  g_signal_connect(entry, "activate", G_CALLBACK(on_entry_activate), const_cast<char*>("Name"));
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), entry, FALSE, FALSE, 0);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), entry);
  return dialog;
}

}  // namespace

int main(int argc, char** argv) {
  // Its windows' WM_CLASS, which a desktop entry may name.
  const char* name = "orvanta-test-window";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
  g_set_prgname(name);
  gtk_init(&argc, &argv);
  static Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--enter-moves-on") == 0) {
      options.enter_moves_on = true;
      continue;
    }
    if (std::strcmp(argv[i], "--dialog") == 0) {
      options.dialog = true;
      continue;
    }
    if (std::strcmp(argv[i], "--clear-on-enter") == 0) {
      options.form.clear_on_enter = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (std::strcmp(argv[i - 1], "--title") == 0)
      options.title = value;
    else if (std::strcmp(argv[i - 1], "--controls") == 0)
      options.controls = std::atoi(value);
    else if (std::strcmp(argv[i - 1], "--control-prefix") == 0)
      options.control_prefix = value;
    else if (std::strcmp(argv[i - 1], "--busy-seconds") == 0)
      options.busy_seconds = std::atoi(value);
    else if (std::strcmp(argv[i - 1], "--clipboard-bytes") == 0)
      options.clipboard_bytes = std::atol(value);
    else if (std::strcmp(argv[i - 1], "--at") == 0)
      std::sscanf(value, "%d,%d", &options.x, &options.y);
    else if (std::strcmp(argv[i - 1], "--max-length") == 0)
      options.max_length = std::atoi(value);
    else if (std::strcmp(argv[i - 1], "--advance-after") == 0)
      options.form.advance_after = std::atoi(value);
    else if (std::strcmp(argv[i - 1], "--separators") == 0)
      options.form.separators = std::atoi(value);
  }

  GtkWidget* window = options.dialog ? entry_dialog(options) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title);
  if (options.x >= 0 && options.y >= 0) gtk_window_move(GTK_WINDOW(window), options.x, options.y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, on_busy, &options.busy_seconds);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect_after(window, "map-event", G_CALLBACK(on_map), &options);
  if (options.dialog) {
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
  }
  gtk_window_set_default_size(GTK_WINDOW(window), 480, options.controls > 0 ? 700 : 560);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_unix_signal_add(SIGUSR2, on_notice, box);

  GtkWidget* block = gtk_drawing_area_new();
  gtk_widget_set_size_request(block, 200, 60);
  g_signal_connect(block, "draw", G_CALLBACK(draw_block), nullptr);
  gtk_box_pack_start(GTK_BOX(box), block, FALSE, FALSE, 0);

  GtkWidget* button = gtk_button_new_with_label("Press me");
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), nullptr);
  g_signal_connect(button, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);

  GtkWidget* entry = named(gtk_entry_new(), "Name");
  gtk_entry_set_max_length(GTK_ENTRY(entry), options.max_length);
  g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), const_cast<char*>("Name"));
  g_signal_connect(entry, "activate", G_CALLBACK(on_entry_activate), const_cast<char*>("Name"));
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  if (options.form.advance_after > 0) {
    options.form.next = named(gtk_entry_new(), "Next");
    g_signal_connect(options.form.next, "changed", G_CALLBACK(on_entry_changed), const_cast<char*>("Next"));
    g_signal_connect(options.form.next, "activate", G_CALLBACK(on_entry_activate), const_cast<char*>("Next"));
    gtk_box_pack_start(GTK_BOX(box), options.form.next, FALSE, FALSE, 0);
    g_signal_connect(entry, "changed", G_CALLBACK(on_name_changed), &options.form);
  }
  if (options.form.separators > 0) {
    g_object_set_data(G_OBJECT(entry), "every", &options.form.separators);
    g_signal_connect(entry, "changed", G_CALLBACK(on_separated_changed), nullptr);
  }
  if (options.form.clear_on_enter) g_signal_connect(entry, "activate", G_CALLBACK(on_name_activate_clear), nullptr);

  GtkWidget* password = named(gtk_entry_new(), "Password");
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  g_signal_connect(password, "changed", G_CALLBACK(on_entry_changed), const_cast<char*>("Password"));
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);

  GtkWidget* notes = named(gtk_text_view_new(), "Notes");
  gtk_widget_set_size_request(notes, -1, 40);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), "changed", G_CALLBACK(on_text_changed), nullptr);
  if (options.enter_moves_on) g_signal_connect(notes, "key-press-event", G_CALLBACK(on_notes_key), button);
  gtk_box_pack_start(GTK_BOX(box), notes, FALSE, FALSE, 0);

  GtkWidget* list = named(gtk_list_box_new(), "Fruit");
  for (const char* fruit : {"Apple", "Banana", "Cherry"})
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(fruit), -1);
  g_signal_connect(list, "row-selected", G_CALLBACK(on_row), nullptr);
  g_signal_connect(list, "row-activated", G_CALLBACK(on_row), nullptr);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);

  GtkWidget* scroller = named(gtk_scrolled_window_new(nullptr, nullptr), "Lines");
  gtk_widget_set_size_request(scroller, -1, 120);
  GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  for (int i = 1; i <= 60; ++i)
    gtk_box_pack_start(GTK_BOX(lines), gtk_label_new(("Line " + std::to_string(i)).c_str()), FALSE, FALSE, 2);
  gtk_container_add(GTK_CONTAINER(scroller), lines);
  g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)), "value-changed",
                   G_CALLBACK(on_scrolled), nullptr);
  gtk_box_pack_start(GTK_BOX(box), scroller, FALSE, FALSE, 0);

  if (options.controls > 0) {
    GtkWidget* many = named(gtk_scrolled_window_new(nullptr, nullptr), "Many");
    gtk_widget_set_vexpand(many, TRUE);
    GtkWidget* grid = gtk_grid_new();
    // A grid lists its children last attached first: attached last to first, they are listed (and
    // read) in the order they show, the first button first.
    for (int i = options.controls - 1; i >= 0; --i) {
      char label[64];
      if (options.control_prefix != nullptr)
        std::snprintf(label, sizeof label, "%.40s%05d", options.control_prefix, i);
      else
        std::snprintf(label, sizeof label, "Control %d", i + 1);
      GtkWidget* b = gtk_button_new_with_label(label);
      g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
      gtk_grid_attach(GTK_GRID(grid), b, i % 6, i / 6, 1, 1);
    }
    gtk_container_add(GTK_CONTAINER(many), grid);
    gtk_box_pack_start(GTK_BOX(box), many, TRUE, TRUE, 0);
  }

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
