// Menus: the application menu, the tray icon and its menu, and the one handler that receives
// the id of every chosen item of both.
//
// Threading: see main_thread.h. Building a menu and changing the tray are requests that check
// their input first (an accelerator that doesn't parse, a tray image that doesn't decode) and
// report that at once from any thread; the menu-event handler and tray clicks run on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

// The platform's standard items, which act by themselves and report nothing to the handler.
enum class PredefinedItem {
  About, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Fullscreen, Minimize, Maximize, CloseWindow,
};

struct MenuItem {
  enum class Kind { Item, Check, Predefined, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;                         // Item and Check
  std::string text;                       // Item, Check, Submenu; Predefined when set
  bool enabled = true;
  bool checked = false;                   // Check
  std::optional<std::string> accelerator; // the accelerator syntax of shortcut.h
  PredefinedItem predefined = PredefinedItem::About;
  std::string about_name;                 // About: the application name the panel shows
  std::vector<MenuItem> items;            // Submenu

  static MenuItem item(std::string id, std::string text, std::optional<std::string> accelerator = {});
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
  static MenuItem separator();
  static MenuItem standard(PredefinedItem which, std::string text = {});
  static MenuItem submenu(std::string title, std::vector<MenuItem> items);
  bool operator==(const MenuItem&) const = default;
};

enum class TrayClick { Left, Right, Double };

struct TraySpec {
  std::string id;
  std::string icon_png;  // PNG bytes
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(TrayClick)> on_click;  // clicks on the icon itself
};

class Menus {
 public:
  virtual ~Menus() = default;
  // Makes these submenus the application's menu bar.
  virtual Result<void> set_app_menu(std::vector<MenuItem> submenus) = 0;
  // The id of every chosen item of the application and tray menus (Item and Check kinds).
  virtual ListenerId on_menu_event(std::function<void(const std::string& id)> handler) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> create(TraySpec plan) = 0;
  [[nodiscard]] virtual bool exists(const std::string& id) = 0;
  virtual Result<void> set_menu(const std::string& id, std::vector<MenuItem> menu) = 0;
  virtual Result<void> set_tooltip(const std::string& id, const std::string& tooltip) = 0;
  // The text beside the icon in the menu bar; nothing clears it.
  virtual Result<void> set_title(const std::string& id, const std::optional<std::string>& title) = 0;
};

// Checks every accelerator, and that ids of one menu tree are unique; the first problem found.
[[nodiscard]] Result<void> validate_menu(const std::vector<MenuItem>& items);

}  // namespace orv::platform
