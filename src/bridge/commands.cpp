#include "bridge/commands.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "shell/app_url.h"
#include "shell/background_tasks.h"

namespace orv::app {

namespace {

// Steps 2 to 4 of the handler (see commands.h), on the caller's thread.
void run_command(platform::App& app, const Command& command, const std::shared_ptr<Shell>& shell,
                 const platform::IpcRequest& request, const platform::ResponderPtr& responder, std::stop_token stop) {
  auto body = command.read(platform::IpcArgs(request));
  if (!body) return responder->reject(body.error());
  // The first caller check of every command, also of those whose body checks the caller itself:
  // a frame inside the page gets nothing (the gate lets a child frame through only to here).
  if (!request.caller.top_frame) return responder->reject(kNotAllowed);
  if (command.check)
    if (auto allowed = command.check(app, *shell, request.caller); !allowed) return responder->reject(allowed.error());
  CommandContext context{app, shell, request.caller, std::move(stop)};
  auto answer = (*body)(context);
  if (!command.answers) return;
  if (answer) responder->resolve_json(std::move(answer->text));
  else responder->reject(answer.error());
}

}  // namespace

CommandReader no_arguments(CommandBody body) {
  return [body = std::move(body)](const platform::IpcArgs&) -> platform::Result<CommandBody> { return body; };
}

platform::Result<void> ensure_app_origin(const platform::IpcCaller& caller, const Url& app_url) {
  if (!caller.url) return platform::fail(std::string(kNotAllowed));
  auto url = Url::parse(*caller.url);
  if (!url || !same_origin(*url, app_url)) return platform::fail(std::string(kNotAllowed));
  return {};
}

CallerCheck app_origin() {
  return [](platform::App&, const Shell& shell, const platform::IpcCaller& caller) {
    return ensure_app_origin(caller, shell.app_url);
  };
}

CallerCheck app_origin_and_label(std::string_view label) {
  return [label = std::string(label)](platform::App&, const Shell& shell,
                                      const platform::IpcCaller& caller) -> platform::Result<void> {
    if (auto allowed = ensure_app_origin(caller, shell.app_url); !allowed) return allowed;
    if (caller.webview_label != label) return platform::fail(std::string(kNotAllowed));
    return {};
  };
}

platform::InvokeHandler make_invoke_handler(platform::App& app, std::vector<Command> commands) {
  auto table = std::make_shared<std::unordered_map<std::string, Command>>();
  for (auto& command : commands) table->emplace(std::string(command.name), std::move(command));
  return [&app, table](platform::IpcRequest& request, const platform::ResponderPtr& responder) -> bool {
    auto found = table->find(request.command);
    if (found == table->end()) return false;
    const Command& command = found->second;
    // Shell is fetched here, on the main thread, also for a task: a background task takes what it
    // needs when it is started.
    auto shell = app.try_state<Shell>();
    if (!shell) {
      responder->reject(platform::missing_state_error(request.command, Shell::kStateName));
      return true;
    }
    if (command.runs == Runs::AtOnce) {
      run_command(app, command, shell, request, responder, {});
      return true;
    }
    // A task may wait on the person (a dialog) or the service: long work, on a thread of its own.
    auto started = background_tasks(app)->spawn_long(
        [&app, table, &command, shell, request = std::move(request), responder](std::stop_token stop) {
          run_command(app, command, shell, request, responder, std::move(stop));
        });
    if (!started) responder->reject(fmt::format("Command {} couldn't be started: {}", command.name, started.error()));
    return true;
  };
}

}  // namespace orv::app
