// agent-desktop for X11: reads and drives the person's X11 desktop for the agent-desktop engine,
// one command per run, one JSON envelope on standard output.
//
//   agent-desktop [--headed] <command> [arguments]
//
// Every run ends within the limit its caller gives it (10 s for permissions, 3 s for clipboard
// commands unless clipboard-get and clipboard-set are given another with --timeout-ms, 35 s for
// launch, 25 s otherwise): an alarm a little before that answers with a TIMEOUT error.
// AGENT_DESKTOP_MACOS_HELPER_PATH, which callers set for the Mac's helper, is not used here.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "clipboard.h"
#include "context.h"
#include "reply.h"
#include "x_display.h"

namespace agent_desktop {
namespace {

constexpr const char* kVersion = "1.0.0";

struct Command {
  std::string_view name;
  Handler handler;
  std::chrono::milliseconds limit;  // a little inside the caller's limit for this command
  std::string_view usage;
  bool caller_limit = false;  // --timeout-ms gives the caller's limit for the whole run
};

using std::chrono::milliseconds;

// The alarm a little inside a limit a caller gives: time for the answer to reach it.
milliseconds inside(milliseconds caller) { return caller - std::max(milliseconds(400), caller / 8); }

const std::array kCommands = std::to_array<Command>({
    {"permissions", cmd_permissions, milliseconds(8500), "permissions"},
    {"list-windows", cmd_list_windows, milliseconds(22000), "list-windows [--app NAME] [--timeout-ms MS]"},
    {"list-apps", cmd_list_apps, milliseconds(22000), "list-apps"},
    {"list-displays", cmd_list_displays, milliseconds(22000), "list-displays"},
    {"find", cmd_find, milliseconds(22000),
     "find --window-id ID [--state NAME=true|false]... [--role AXROLE] [--name TEXT] [--limit N] [--timeout-ms MS] "
     "[--session NAME]"},
    {"snapshot", cmd_snapshot, milliseconds(22000),
     "snapshot --window-id ID [--session NAME] [--max-nodes N] [--timeout-ms MS]"},
    {"screenshot", cmd_screenshot, milliseconds(22000), "screenshot [--screen N | --window-id ID] PATH"},
    {"click", cmd_click, milliseconds(22000), "click REF [--session NAME]"},
    {"right-click", cmd_right_click, milliseconds(22000), "right-click REF [--session NAME]"},
    {"double-click", cmd_double_click, milliseconds(22000), "double-click REF [--session NAME]"},
    {"mouse-click", cmd_mouse_click, milliseconds(22000),
     "mouse-click --xy=X,Y [--button left|middle|right] [--count N]"},
    {"press", cmd_press, milliseconds(22000), "press COMBINATION [--force] [--app NAME | --window-id ID]"},
    {"scroll", cmd_scroll, milliseconds(22000),
     "scroll REF [--direction up|down|left|right] [--amount N] [--session NAME]"},
    {"mouse-wheel", cmd_mouse_wheel, milliseconds(22000), "mouse-wheel --x=X --y=Y [--dy N] [--dx N]"},
    {"type", cmd_type, milliseconds(22000), "type REF --stdin [--session NAME]   (the text on standard input)"},
    {"clipboard-get", cmd_clipboard_get, milliseconds(2600),
     "clipboard-get [--format auto --out PATH] [--timeout-ms MS]", true},
    {"clipboard-set", cmd_clipboard_set, milliseconds(2600),
     "clipboard-set --stdin [--timeout-ms MS]   (the text on standard input)", true},
    {"clipboard-clear", cmd_clipboard_clear, milliseconds(2600), "clipboard-clear"},
    {"launch", cmd_launch, milliseconds(32000), "launch APP [--activate]"},
});

// Written by the alarm when the command isn't done in time; prepared before the alarm is set.
std::string g_timeout_reply;

void on_alarm(int) {
  claim_and_write(g_timeout_reply.data(), g_timeout_reply.size());
  ::_exit(1);
}

void arm_alarm(std::string_view command, milliseconds limit) {
  g_timeout_reply = failure_envelope(Failure{
      std::string(code::kTimeout), "The helper ran out of time before \"" + std::string(command) + "\" was done.",
      "Try again; if it keeps happening, the window or the desktop may not be answering."});
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

Json help() {
  Json commands = Json::array();
  for (const auto& c : kCommands) commands.push_back(std::string(c.usage));
  Json data = Json::object();
  data["usage"] = "agent-desktop [--headed] COMMAND [ARGUMENTS]";
  data["commands"] = std::move(commands);
  data["refs"] =
      "A ref from find or snapshot names that control for its --session (default \"default\") for as "
      "long as the control exists, up to 60 minutes after the last read that reported it.";
  return data;
}

int finish(const Result<Json>& result) {
  if (result) {
    claim_and_write(success_envelope(*result));
    return 0;
  }
  claim_and_write(failure_envelope(result.error()));
  return 1;
}

}  // namespace
}  // namespace agent_desktop

#if defined(__SANITIZE_ADDRESS__)
// GLib keeps what it sets up once for the life of the process; that is not a leak to report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  using namespace agent_desktop;
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto global = parse_global(args);
  if (!global) return finish(std::unexpected(global.error()));
  if (global->command == "clipboard-serve") return serve_clipboard();
  if (global->command.empty())
    return finish(fail(code::kUnknownCommand, "No command was given.", "Run agent-desktop help to see the commands."));
  if (global->command == "version") {
    Json data = Json::object();
    data["version"] = kVersion;
    data["platform"] = "x11";
    return finish(data);
  }
  if (global->command == "help") return finish(help());
  const Command* command = nullptr;
  for (const auto& c : kCommands)
    if (c.name == global->command) command = &c;
  if (command == nullptr)
    return finish(fail(code::kUnknownCommand, "agent-desktop has no command \"" + global->command.substr(0, 40) + "\".",
                       "Run agent-desktop help to see the commands."));
  milliseconds limit = command->limit;
  if (command->caller_limit) {
    auto asked = run_limit(global->rest);
    if (!asked) return finish(std::unexpected(asked.error()));
    if (*asked) limit = inside(**asked);
  }
  arm_alarm(command->name, limit);
  install_x_handlers(LostDisplayMode::Reply);
  // The command itself aims to be done a little before the alarm.
  Context context(global->headed, std::chrono::steady_clock::now() + limit - milliseconds(400));
  Result<Json> result = Json(nullptr);
  try {
    result = command->handler(context, global->rest);
  } catch (const std::bad_alloc&) {
    result = fail(code::kInternal, "The helper ran out of memory.");
  } catch (const std::exception& e) {
    result = fail(code::kInternal, std::string("The helper failed unexpectedly: ") + e.what());
  }
  return finish(result);
}
