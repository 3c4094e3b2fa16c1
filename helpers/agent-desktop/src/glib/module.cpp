// The entry point the program looks up after loading this module.
#include "glib/glib_module.h"

extern "C" __attribute__((visibility("default"))) const agent_desktop::GlibModule* agent_desktop_glib_module() {
  static const agent_desktop::GlibModule module{
      agent_desktop::kGlibModuleAbi,
      &agent_desktop::make_gio_apps,
      &agent_desktop::make_atspi_accessibility,
  };
  return &module;
}
