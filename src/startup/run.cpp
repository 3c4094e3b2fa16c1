#include "startup/run.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "orv/app/context.h"
#include "platform/backend.h"
#include "platform/inherited_children.h"
#include "shell/app_windows.h"
#include "shell/context_state.h"
#include "shell/shell.h"
#include "startup/app_commands.h"
#include "startup/setup.h"
#include "updater/signed_updater.h"

namespace orv::app {

namespace {

using platform::Facility;

// The context is large, compiled-in data; it is built on a thread with a stack big enough for it.
AppContext build_context() {
  struct Slot {
    std::optional<AppContext> context;
    bool failed = false;
  } slot;
  bool ran = run_on_thread_with_stack(
      kContextThreadStack,
      [](void* arg) {
        auto* s = static_cast<Slot*>(arg);
        try {
          s->context.emplace(generate_context(embedded_assets()));
        } catch (...) {
          s->failed = true;
        }
      },
      &slot);
  if (!ran) platform::fatal_stop("unable to create thread with 8MiB stack");
  if (slot.failed) platform::fatal_stop("the generated context failed during creation");
  if (!slot.context) platform::fatal_stop("the generated context is missing");
  return std::move(*slot.context);
}

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  const auto* entry = config.facility("deep-link");
  if (entry == nullptr || !entry->is_object()) return schemes;
  auto desktop = entry->find("desktop");
  if (desktop == entry->end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& s : *list)
    if (s.is_string()) schemes.push_back(s.get<std::string>());
  return schemes;
}

// Builds the application from the context: identity (paths, log file), the facilities' settings,
// the local pages and the command authority.
void build_application(platform::App& app, std::shared_ptr<ContextState> state) {
  const AppConfig& config = state->context.config;
  const WindowIcon& icon = state->context.default_window_icon;
  platform::RgbaImage window_icon{WindowIcon::kWidth, WindowIcon::kHeight,
                                  std::string(reinterpret_cast<const char*>(icon.rgba.data()), icon.rgba.size())};
  app.build({config.product_name, config.identifier, config.version, std::move(window_icon)});
  app.deep_links().enable(deep_link_schemes(config));
  if (auto dir = app.paths().config_dir())
    app.window_state().enable(platform::kStateAll, *dir / platform::kWindowStateFile);
  app.local_pages().set_server([state](const platform::LocalRequest& request) {
    LocalPageResponse page = serve_local_page(state->context, request.path);
    platform::LocalResponse response{page.status, page.content_type, {}, std::move(page.body)};
    if (page.content_security_policy) response.headers["Content-Security-Policy"] = *page.content_security_policy;
    return response;
  });
  app.ipc().set_authority([state](const platform::IpcAdmission& call) -> std::optional<std::string> {
    std::string_view url = call.url != nullptr && *call.url ? std::string_view(**call.url) : std::string_view();
    auto admitted = state->context.authority.check(call.command, call.window_label, url);
    if (admitted) return std::nullopt;
    return admitted.error();
  });
  app.ipc().set_invoke_handler(make_invoke_handler(app, app_commands()));
  app.manage(std::move(state));
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                       auto* c = static_cast<Call*>(p);
                       c->body(c->arg);
                       return nullptr;
                     },
                     &call) == 0;
  pthread_attr_destroy(&attr);
  if (created) pthread_join(thread, nullptr);
  return created;
}

void prepare_app(platform::App& app) {
  // The facilities, in the order of their set-up.
  app.register_facility(Facility::SingleInstance);
  app.single_instance().enable(
      [&app](const std::vector<std::string>& args, const std::string& cwd) { on_second_instance(app, args, cwd); });
  for (Facility f : {Facility::DeepLinks, Facility::Opener, Facility::Dialogs, Facility::Notifications,
                     Facility::GlobalShortcuts, Facility::Updater, Facility::Autostart, Facility::WindowState,
                     Facility::Logging, Facility::Panels})
    app.register_facility(f);

  auto state = std::make_shared<ContextState>(ContextState{build_context()});
  build_application(app, std::move(state));
}

int run_app(platform::App& app) {
  prepare_app(app);
  int code = app.run(setup, on_run_event);
  // The relay ends with the loop, while Shell can still be found by its host's calls.
  if (auto shell = app.try_state<Shell>(); shell && shell->relay() != nullptr) shell->relay()->shutdown_relay();
  return code;
}

void run(int argc, char** argv, platform::ChooseBackend choose) {
  run(choose(std::vector<std::string>(argv + std::min(argc, 1), argv + argc)));
}

void run(const platform::AppFactory& make_app) {
  // Where the program lives, and how it is started, are read before an installed update could
  // take its build away.
  (void)platform::program_path();
  int code = 0;
  {
    // After a restart, the children of the image before this one, before this one starts any.
    platform::InheritedChildren inherited;
    std::unique_ptr<platform::App> app = make_app(platform::make_system_updater());
    code = run_app(*app);
    // The application's parts (the relay among them) end with the handle, before the process does.
  }
  if (code == platform::kRestartCode) platform::restart_process();
  std::exit(code);
}

void on_run_event(platform::App& app, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  switch (event.kind) {
    case Kind::Reopen:
      show_main_window(app);
      break;
    case Kind::ExitRequested:
      // An exit with a code (the quit's 0, a restart) always goes through; one without a code
      // (the last window closed) only while quitting.
      if (!event.exit_code && !app.state<Shell>()->quitting.load()) event.prevent_exit();
      break;
    default:
      break;
  }
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string&) {
  std::string prefix = std::string(kDeepLinkScheme) + "://";
  for (const auto& arg : args) {
    if (arg.size() < prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) {
      char c = arg[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == prefix[i];
    }
    // Links are answered by the deep-link listener when the facility delivers them.
    if (match) return;
  }
  show_main_window(app);
}

}  // namespace orv::app
