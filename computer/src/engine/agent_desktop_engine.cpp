/*
 * Puts the Engine interface over a helper command line, where every step is one or more runs of
 * the DesktopCliRunner. start and stop only flip an atomic flag that perform checks. perform hands
 * the tool to dispatch_desktop_tool, which calls back into this engine for commands, state and
 * thread groups. available probes the helper's accessibility permission. end_jobs winds down the
 * two thread groups against one deadline.
 */
#include "engine/agent_desktop_engine.h"

#include <system_error>

#include "engine/desktop_read_tools.h"
#include "engine/engine_text.h"

namespace orv::computer::engine {

AgentDesktopEngine::AgentDesktopEngine(std::optional<std::filesystem::path> program,
                                       std::optional<std::filesystem::path> helper, std::shared_ptr<Clock> clock)
    : program_(std::move(program)), clock_(clock ? std::move(clock) : system_clock()) {
  // A runner exists only when a program path is given, so without one every perform fails and
  // available is false.
  if (program_) runner_ = std::make_shared<CliRunner>(*program_, std::move(helper));
}

AgentDesktopEngine::AgentDesktopEngine(std::optional<std::filesystem::path> program, DesktopCliRunnerPtr runner,
                                       std::shared_ptr<Clock> clock)
    : program_(std::move(program)),
      runner_(program_ ? std::move(runner) : nullptr),
      clock_(clock ? std::move(clock) : system_clock()) {}

std::expected<std::string, std::string> AgentDesktopEngine::start(std::stop_token) {
  started_.store(true);
  return std::string(kAgentDesktopVersion);
}

std::expected<ToolOutput, std::string> AgentDesktopEngine::perform(std::string_view tool, const Json& args,
                                                                   const StepOptions& options, std::stop_token cancel) {
  // The not-started check comes first, so a stopped engine reports that rather than a missing
  // component.
  if (!started_.load()) return std::unexpected(std::string(kNotRunningText));
  if (!runner_) return std::unexpected(std::string(kMissingComponentText));
  // Allocated once and never freed, so dispatch always gets an object even during static
  // destruction at exit.
  static const Json& kNoArgs = *new Json(Json::object());  // never destroyed
  return dispatch_desktop_tool(*this, tool, args.is_object() ? args : kNoArgs, options, std::move(cancel));
}

bool AgentDesktopEngine::available(std::stop_token stop) {
  if (!runner_ || !program_) return false;
  std::error_code ec;
  // The error_code form turns a missing or unreadable path into false instead of an exception.
  if (!std::filesystem::is_regular_file(*program_, ec)) return false;
  Envelope reply = runner_->run(DesktopCliRequest{{"permissions"}, std::nullopt, kPermissionsTimeout, stop});
  if (!envelope_succeeded(reply)) return false;
  const Json* accessibility = json_object_get(reply.data, "accessibility");
  if (accessibility == nullptr || !accessibility->is_object()) return false;
  const Json* state = json_object_get(*accessibility, "state");
  // Any other state, or a non-string value, counts as not granted.
  return state != nullptr && *state == Json("granted");
}

std::size_t AgentDesktopEngine::end_jobs(std::chrono::steady_clock::time_point deadline) {
  // Background jobs get the full deadline first, and their leftover threads are added to the
  // restores' count.
  std::size_t left = background_.stop_and_join(deadline);
  // The person expects their clipboard back: a restore under way keeps its time while there is
  // some to spare.
  return left + restores_.stop_and_join(deadline - kRestoreStopMargin, deadline);
}

Envelope AgentDesktopEngine::run_desktop_command(std::vector<std::string> args, std::stop_token cancel) const {
  // The same missing-component text as perform, but wrapped as an error envelope, because callers
  // here expect an Envelope.
  if (!runner_) return make_no_answer_error(std::string(kMissingComponentText));
  return runner_->run(DesktopCliRequest{std::move(args), std::nullopt, std::nullopt, std::move(cancel)});
}

Envelope AgentDesktopEngine::run_desktop_command_with_input(std::vector<std::string> args, std::string input,
                                                            std::stop_token cancel) const {
  if (!runner_) return make_no_answer_error(std::string(kMissingComponentText));
  return runner_->run(DesktopCliRequest{std::move(args), std::move(input), std::nullopt, std::move(cancel)});
}

}  // namespace orv::computer::engine
