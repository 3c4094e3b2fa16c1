// The application's IPC commands: what the service's pages (and the voice overlay's page) may ask
// of the application, once the platform's gate has admitted the call (its authority,
// platform/ipc.h).
//
// Each command is one row of a table: its name, whether it runs at once (inside the call, on the
// main thread) or as a task (on a thread of its own, as it may wait on the person or the service;
// the call is answered when the task ends, or at once with the reason when no thread could be had),
// its caller check, and a reader that takes its arguments and gives back the body to run.
// The handler takes a call whose name is in the table, byte for byte, and then:
//   1. fetches Shell (the framework's missing-state answer when it isn't there);
//   2. reads the arguments (the framework's invalid-argument answers, before any caller check);
//   3. runs the caller checks ("Not allowed." on failure, nothing else happens): first that the
//      call comes from the page's top frame (for every row, also one whose body checks the
//      caller itself), then the row's own check;
//   4. runs the body and answers: its value as compact JSON, or its error text; a row marked
//      `answers = false` leaves the call unanswered (the application restarts).
// A name not in the table is left to the framework, whose answer is "Command {} is not known":
// a command whose part isn't built is simply not in the table.
//
// Adding commands: a part writes a function returning its rows (see computer_commands) and adds
// it to app_commands() (startup/app_commands.h), the one table that gathers every part's rows.
//
// Thread-safety: the handler runs on the main thread; a task's body runs on a background thread
// and must end promptly once its stop token is stopped.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "orv/json.h"
#include "platform/app.h"
#include "shell/shell.h"

namespace orv::app {

inline constexpr std::string_view kNotAllowed = platform::kChildFrameText;

enum class Runs { AtOnce, AsTask };

// What a body works with.
struct CommandContext {
  platform::App& app;
  std::shared_ptr<Shell> shell;
  platform::IpcCaller caller;
  std::stop_token stop;  // a task's stop token (never stopped for a command that runs at once)
};

// A body's answer as compact JSON text: a value written with sorted keys, or text the body wrote
// itself where the keys keep an order of their own.
struct CommandAnswer {
  CommandAnswer(const Json& value) : text(to_compact(value)) {}  // NOLINT: bodies answer values
  [[nodiscard]] static CommandAnswer json_text(std::string text) { return CommandAnswer(std::move(text), 0); }
  std::string text;

 private:
  CommandAnswer(std::string json_text, int) : text(std::move(json_text)) {}
};

// The body's answer: the value (Json(nullptr) for nothing), or the error text.
using CommandBody = std::function<platform::Result<CommandAnswer>(CommandContext&)>;
// Reads the call's arguments and gives back the body, or the framework's invalid-argument text.
using CommandReader = std::function<platform::Result<CommandBody>(const platform::IpcArgs&)>;
// Success, or the refusal text (normally kNotAllowed).
using CallerCheck = std::function<platform::Result<void>(platform::App&, const Shell&, const platform::IpcCaller&)>;

struct Command {
  std::string_view name;
  Runs runs = Runs::AtOnce;
  CallerCheck check;  // empty: the body checks for itself
  CommandReader read;
  bool answers = true;
};

// A reader for a command without arguments.
[[nodiscard]] CommandReader no_arguments(CommandBody body);

// The caller checks.
// The calling page's URL can be read and is on the app origin.
[[nodiscard]] platform::Result<void> ensure_app_origin(const platform::IpcCaller& caller, const Url& app_url);
[[nodiscard]] CallerCheck app_origin();
// The app-origin check, then the calling web view's label is exactly `label`.
[[nodiscard]] CallerCheck app_origin_and_label(std::string_view label);

// The rows of the computer commands: computer_status, computer_session, computer_relaunch,
// computer_set_enabled.
[[nodiscard]] std::vector<Command> computer_commands();
// The rows of computer_request_permission and computer_set_allow_phone_calls.
[[nodiscard]] std::vector<Command> permission_commands();
// The command the quick ask chat page hides its window with: quick_ask_hide (callers: the quick
// ask window's own page on the app origin).
[[nodiscard]] std::vector<Command> quick_ask_commands();

// The Screen Recording restart question and the consent question for calls from the phone.
inline constexpr std::string_view kRestartTitle = "Restart Orvanta?";
inline constexpr std::string_view kRestartMessage =
    "Once Screen Recording is on for Orvanta in System Settings, restart the app so macOS applies it.";
inline constexpr std::string_view kRestartNow = "Restart now";
inline constexpr std::string_view kRestartLater = "Later";
inline constexpr std::string_view kPhoneConsentTitle = "Allow calls from your phone to use this computer?";
inline constexpr std::string_view kPhoneConsentMessage =
    "When you start a call from the Orvanta app on your phone and choose this computer, your Orvanta can use it "
    "during that call, exactly as it can from a call you start here. This computer confirms every such call itself, "
    "shows \"Your phone is using this computer\" while it lasts, and asks for your OK (Face ID on the phone) before "
    "anything sensitive. Turn it off any time.";
inline constexpr std::string_view kPhoneConsentAllow = "Allow";
inline constexpr std::string_view kPhoneConsentCancel = "Cancel";

// The handler for the platform's IPC (registered once at start, before the application is built).
[[nodiscard]] platform::InvokeHandler make_invoke_handler(platform::App& app, std::vector<Command> commands);

}  // namespace orv::app
