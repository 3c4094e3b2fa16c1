/*
 * Turns a BrowserCliCall into process options for one run of the helper, waits for it under the
 * fixed time limit, maps the process runner's failures to the three fixed sentences, and joins the
 * kept head and tail of each output stream. agent_browser_env builds the variables each call sets.
 */
#include "engine/browser/browser_cli.h"

#include "orv/computer/browser_engine.h"
#include "orv/process.h"
#include "orv/text.h"

namespace orv::computer::engine {

std::expected<BrowserCliOutput, BrowserCliFailure> SystemBrowserCli::run(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& args,
                                                                         const BrowserCliCall& call) {
  ProcessOptions o;
  o.program = program;
  o.args = args;
  o.stdin_data = call.stdin;
  // Inherited AGENT_BROWSER_ settings from this program's own environment are dropped first, so
  // they can't reach the helper.
  o.env_unset_prefixes = {std::string(kBrowserCliEnvPrefix)};
  o.env_set = call.env;
  o.cwd = call.current_dir;
  o.timeout = timeout_;
  o.max_output = kMaxBrowserCliOutput;
  o.max_output_tail = kBrowserCliOutputTail;
  // Cancelled gives "Stopped." with cut_off false. TimedOut is marked cut_off because the helper
  // may already have acted. A spawn failure, or any other kind, falls through to "couldn't run".
  auto r = run_process(o, call.cancel);
  if (!r) {
    switch (r.error().kind) {
      case ProcessFailure::Cancelled:
        return std::unexpected(BrowserCliFailure{std::string(kBrowserStopped)});
      case ProcessFailure::TimedOut:
        return std::unexpected(BrowserCliFailure{std::string(kBrowserStepTimeoutText), true});
      case ProcessFailure::SpawnFailed:
        break;
    }
    return std::unexpected(BrowserCliFailure{std::string(kBrowserCliCouldNotRun)});
  }
  // Head and tail are made valid UTF-8 separately and joined. Only stdout's overflow is reported,
  // as stdout_cut; a non-zero exit still returns output, with success false.
  return BrowserCliOutput{lossy_utf8(r->out) + lossy_utf8(r->out_tail), lossy_utf8(r->err) + lossy_utf8(r->err_tail),
                          r->success(), r->out_overflow};
}

// 900000 ms is a 15-minute idle time-out for the helper's background process.
std::vector<std::pair<std::string, std::string>> agent_browser_env(const std::filesystem::path& config_path) {
  return {
      {"AGENT_BROWSER_SESSION", "orvanta"},
      {"AGENT_BROWSER_NAMESPACE", "orvanta"},
      {"AGENT_BROWSER_CONTENT_BOUNDARIES", "1"},
      {"AGENT_BROWSER_NO_VERSION_CHECK", "1"},
      {"AGENT_BROWSER_IDLE_TIMEOUT_MS", "900000"},
      {"AGENT_BROWSER_CONFIG", config_path.string()},
  };
}

}  // namespace orv::computer::engine
