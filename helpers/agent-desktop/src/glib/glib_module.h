// The parts of the GLib module, made by module.cpp's entry point.
#pragma once

#include <memory>

#include "desktop_api.h"

namespace agent_desktop {

[[nodiscard]] std::unique_ptr<AppCatalog> make_gio_apps();
[[nodiscard]] std::unique_ptr<Accessibility> make_atspi_accessibility();

}  // namespace agent_desktop
