// What one run of a command has at hand, each part opened when first needed: the X display, the
// window list, XTEST input, the GLib module (accessibility and desktop entries). Also the names
// programs go by, the same in every command (list-apps, list-windows, press --app, launch).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "desktop_api.h"
#include "reply.h"
#include "x_display.h"
#include "x_input.h"
#include "x_windows.h"

namespace agent_desktop {

struct AppIdentity {
  std::string name;
  std::optional<std::string> bundle_id;  // the desktop entry's id, when known
};

class Context {
 public:
  Context(bool headed, std::chrono::steady_clock::time_point deadline) : headed_(headed), deadline_(deadline) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  [[nodiscard]] bool headed() const { return headed_; }
  // When this run must be done (a little before the time-out alarm).
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  [[nodiscard]] Result<XDisplay*> display();
  [[nodiscard]] Result<Windows*> windows();
  [[nodiscard]] Result<Input*> input();
  // Desktop entries; none when the GLib module can't be loaded (names then come from X alone).
  [[nodiscard]] AppCatalog* apps();
  // The accessibility bus, joined.
  [[nodiscard]] Result<Accessibility*> accessibility();
  // Leaves the accessibility bus for the rest of the run: every handle of it is gone.
  void leave_accessibility() { a11y_.reset(); }

  [[nodiscard]] AppIdentity identify(const ClientWindow& window);
  // Whether the window belongs to the app a person names: by its name, its desktop entry's id
  // (with or without ".desktop") or its WM_CLASS, without regard to case.
  [[nodiscard]] bool is_app(const ClientWindow& window, std::string_view name);
  // A client window by its "w-" id, or WINDOW_NOT_FOUND.
  [[nodiscard]] Result<ClientWindow> window(std::string_view ref);

 private:
  Result<const GlibModule*> module();

  bool headed_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<XDisplay> x_;
  std::optional<Windows> windows_;
  std::optional<Input> input_;
  void* module_handle_ = nullptr;
  const GlibModule* module_ = nullptr;
  std::optional<Failure> module_failure_;
  std::unique_ptr<AppCatalog> apps_;
  bool apps_tried_ = false;
  std::unique_ptr<Accessibility> a11y_;
};

using Handler = Result<Json> (*)(Context&, std::span<const std::string>);

// The commands (commands_read.cpp, commands_act.cpp).
Result<Json> cmd_permissions(Context&, std::span<const std::string>);
Result<Json> cmd_list_windows(Context&, std::span<const std::string>);
Result<Json> cmd_list_apps(Context&, std::span<const std::string>);
Result<Json> cmd_list_displays(Context&, std::span<const std::string>);
Result<Json> cmd_find(Context&, std::span<const std::string>);
Result<Json> cmd_snapshot(Context&, std::span<const std::string>);
Result<Json> cmd_screenshot(Context&, std::span<const std::string>);
Result<Json> cmd_clipboard_get(Context&, std::span<const std::string>);
Result<Json> cmd_clipboard_set(Context&, std::span<const std::string>);
Result<Json> cmd_clipboard_clear(Context&, std::span<const std::string>);
Result<Json> cmd_click(Context&, std::span<const std::string>);
Result<Json> cmd_right_click(Context&, std::span<const std::string>);
Result<Json> cmd_double_click(Context&, std::span<const std::string>);
Result<Json> cmd_mouse_click(Context&, std::span<const std::string>);
Result<Json> cmd_mouse_wheel(Context&, std::span<const std::string>);
Result<Json> cmd_scroll(Context&, std::span<const std::string>);
Result<Json> cmd_press(Context&, std::span<const std::string>);
Result<Json> cmd_type(Context&, std::span<const std::string>);
Result<Json> cmd_launch(Context&, std::span<const std::string>);

}  // namespace agent_desktop
