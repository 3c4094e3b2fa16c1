// Floating panels: a web-view window turned into a panel that floats above other applications,
// never becomes the key or main window, can let the mouse through outside an input region, and
// can draw a blurred backdrop behind part of its page.
//
// Threading: main thread only; the application posts its panel work there. Operations on a label
// that was never converted fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace orv::platform {

struct PanelClass {
  std::string name;  // registered once per process under this name
  bool can_become_key = false;
  bool can_become_main = false;
  bool floating = true;
};

struct Backdrop {
  LogicalRect frame;  // inside the window's content, origin top-left
  double corner_radius = 0;
  bool hud_material = true;
};

class Panels {
 public:
  virtual ~Panels() = default;
  // Turns the window into a panel of that class and records it under the label (replacing an
  // older entry). The error names what failed.
  virtual Result<void> convert(const std::string& label, const PanelClass& panel_class) = 0;
  [[nodiscard]] virtual bool is_panel(const std::string& label) = 0;
  // Brings the panel to the front without activating the application.
  virtual Result<void> order_front(const std::string& label) = 0;
  virtual Result<void> set_level(const std::string& label, std::int64_t level) = 0;
  virtual Result<void> set_style_mask(const std::string& label, std::uint64_t mask) = 0;
  virtual Result<void> set_collection_behavior(const std::string& label, std::uint64_t behavior) = 0;
  virtual Result<void> set_hides_on_deactivate(const std::string& label, bool hides) = 0;
  virtual Result<void> set_has_shadow(const std::string& label, bool shadow) = 0;
  // Only this region takes the mouse; the rest of the panel lets it through. None: all of it.
  virtual Result<void> set_input_region(const std::string& label, const std::optional<LogicalRect>& region) = 0;
  // Creates the backdrop on first use, afterwards only moves and resizes it.
  virtual Result<void> set_backdrop(const std::string& label, const Backdrop& backdrop) = 0;
  // Turns the panel back into a plain window and forgets it.
  virtual Result<void> to_window(const std::string& label) = 0;
};

}  // namespace orv::platform
