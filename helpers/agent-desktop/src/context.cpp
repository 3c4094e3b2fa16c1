#include "context.h"

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace agent_desktop {

Context::~Context() {
  // The module's objects go before the module itself.
  a11y_.reset();
  apps_.reset();
  // The module stays loaded until the process ends: GLib keeps types registered by it.
}

Result<XDisplay*> Context::display() {
  if (!x_) {
    auto opened = XDisplay::open();
    if (!opened) return std::unexpected(opened.error());
    x_ = std::move(*opened);
  }
  return x_.get();
}

Result<Windows*> Context::windows() {
  auto x = display();
  if (!x) return std::unexpected(x.error());
  if (!windows_) windows_.emplace(**x);
  return &*windows_;
}

Result<Input*> Context::input() {
  auto x = display();
  if (!x) return std::unexpected(x.error());
  if (!input_) {
    auto in = Input::open(**x);
    if (!in) return std::unexpected(in.error());
    input_.emplace(std::move(*in));
  }
  return &*input_;
}

Result<const GlibModule*> Context::module() {
  if (module_ != nullptr) return module_;
  if (module_failure_) return std::unexpected(*module_failure_);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string why;
  if (ec) {
    why = "the helper couldn't find its own folder";
  } else {
    // Only the module beside this program is ever loaded; nothing in the environment picks it.
    auto path = self.parent_path() / kGlibModuleFile;
    module_handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_handle_ == nullptr) {
      const char* e = ::dlerror();
      why = e != nullptr ? e : "it couldn't be loaded";
    } else {
      using Entry = const GlibModule* (*)();
      auto entry = reinterpret_cast<Entry>(::dlsym(module_handle_, kGlibModuleSymbol));
      const GlibModule* m = entry != nullptr ? entry() : nullptr;
      if (m == nullptr || m->abi != kGlibModuleAbi)
        why = "it belongs to another build of the helper";
      else
        module_ = m;
    }
  }
  if (module_ != nullptr) return module_;
  module_failure_ = Failure{std::string(code::kNoAccessibility),
                            std::string("This install of the helper is missing its accessibility part (") +
                                kGlibModuleFile + ": " + why.substr(0, 200) + ").",
                            "Reinstall Orvanta; pictures, clicks at points and keys still work."};
  return std::unexpected(*module_failure_);
}

AppCatalog* Context::apps() {
  if (!apps_tried_) {
    apps_tried_ = true;
    if (auto m = module()) apps_ = (*m)->make_apps();
  }
  return apps_.get();
}

Result<Accessibility*> Context::accessibility() {
  if (a11y_) return a11y_.get();
  auto m = module();
  if (!m) return std::unexpected(m.error());
  auto a = (*m)->make_accessibility();
  // The address an X session announces on its root window, if any.
  std::optional<std::string> announced;
  if (auto x = display()) announced = (*x)->text_property((*x)->root(), "AT_SPI_BUS", 4096);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  auto joined =
      a->connect(announced, std::clamp(left, std::chrono::milliseconds(100), std::chrono::milliseconds(5000)));
  if (!joined) return std::unexpected(joined.error());
  a11y_ = std::move(a);
  return a11y_.get();
}

AppIdentity Context::identify(const ClientWindow& window) {
  AppIdentity id;
  if (AppCatalog* catalog = apps()) {
    if (auto entry = catalog->entry_for(AppHint{window.res_name, window.res_class, window.pid})) {
      id.name = entry->name;
      id.bundle_id = entry->id;
      return id;
    }
  }
  if (!window.res_class.empty()) {
    id.name = window.res_class;
  } else if (window.pid) {
    std::ifstream comm("/proc/" + std::to_string(*window.pid) + "/comm");
    std::getline(comm, id.name);
  }
  return id;
}

bool Context::is_app(const ClientWindow& window, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  AppIdentity app = identify(window);
  if (ascii_lower(app.name) == wanted) return true;
  if (app.bundle_id) {
    std::string id = ascii_lower(*app.bundle_id);
    if (id == wanted || id == wanted + ".desktop") return true;
  }
  return ascii_lower(window.res_class) == wanted || ascii_lower(window.res_name) == wanted;
}

Result<ClientWindow> Context::window(std::string_view ref) {
  auto w = windows();
  if (!w) return std::unexpected(w.error());
  auto id = parse_window_ref(ref);
  std::optional<ClientWindow> found;
  if (id) found = (*w)->get(*id);
  if (!found)
    return fail(code::kWindowNotFound, "There is no window " + std::string(ref.substr(0, 40)) + " on this screen.",
                "List the windows again and use an id from that list.");
  return *found;
}

}  // namespace agent_desktop
