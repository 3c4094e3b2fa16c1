/*
 * Runs browser steps by forwarding each one to a free function in the engine namespace. The engine
 * passes itself, plus a BrowserConnection built from its setup and the started browser's id and
 * port. stop first asks the helper to close, then has the host end the browsers it launched.
 * discover_browser_setup fills an AgentBrowserSetup: a state folder, the helper path, the first
 * browser candidate that exists, and the system host, command runner and clock.
 */
#include "engine/browser/agent_browser_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "engine/browser/browser_calls.h"
#include "engine/browser/browser_candidates.h"
#include "engine/browser/browser_start.h"
#include "engine/browser/page_step.h"

namespace orv::computer::engine {
namespace {

namespace fs = std::filesystem;

// How long the helper's close command may run during stop.
constexpr std::chrono::seconds kHelperCloseTimeout{5};
// Grace period the host gives launched browsers to end.
constexpr std::chrono::seconds kBrowserEndGrace{3};

// The temporary folder: TMPDIR when set, else the system's.
fs::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  if (tmp != nullptr && *tmp != '\0') return tmp;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  // Falls back to /tmp when the system lookup reports an error.
  return ec ? fs::path("/tmp") : p;
}

// A folder others may write into (/tmp on Linux) is no place for a private one.
bool shared_with_others(const fs::path& dir) {
  struct stat st{};
  // A folder that cannot be stat'ed also counts as shared, so the private subfolder is used then
  // too.
  return ::stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

AgentBrowserEngine::AgentBrowserEngine(AgentBrowserSetup setup) : setup_(std::move(setup)) {
  // Without a clock, the setup gets the system clock, so later code never checks for null.
  if (!setup_.clock) setup_.clock = system_clock();
}

AgentBrowserEngine::~AgentBrowserEngine() = default;

BrowserConnection AgentBrowserEngine::connection(const StartedBrowser& browser) const {
  // With no helper path, the connection carries an empty path; the state file sits directly in the
  // state folder.
  return BrowserConnection{setup_.agent_browser_path.value_or(fs::path()), setup_.state_dir / "agent-browser.json",
                           browser.browser_id, browser.port};
}

std::expected<std::vector<std::string>, std::string> AgentBrowserEngine::build_browser_page_command(
    const Json& args) const {
  // Only the argument list is kept from the built command.
  auto command = engine::build_browser_page_command(args);
  if (!command) return std::unexpected(command.error());
  return command->args;
}

std::expected<StartedBrowser, std::string> AgentBrowserEngine::start_browser(std::stop_token stop) {
  auto connection = engine::start_browser(*this, stop);
  if (!connection) return std::unexpected(connection.error());
  return StartedBrowser{connection->port, connection->browser_id};
}

std::expected<Json, std::string> AgentBrowserEngine::page_identity(const StartedBrowser& browser, std::stop_token stop) {
  return engine::page_identity(*this, connection(browser), stop);
}

std::expected<Json, std::string> AgentBrowserEngine::devtools_call(const StartedBrowser& browser,
                                                                   const std::vector<std::string>& args,
                                                                   std::stop_token stop) {
  return engine::devtools_call(*this, connection(browser), args, stop);
}

std::expected<std::string, std::string> AgentBrowserEngine::find_element_by_name(const Json& refs,
                                                                                 std::string_view name,
                                                                                 bool enters_text) const {
  return engine::find_element_by_name(refs, name, enters_text);
}

ToolOutput AgentBrowserEngine::browser_input_step(const Json& args, const ResolvedBrowserTarget* target,
                                                  std::stop_token stop) {
  return engine::browser_input_step(*this, args, target, stop);
}

void AgentBrowserEngine::stop() {
  // The helper's background process first: it is attached to the browser.
  if (helper_ran_.exchange(false) && setup_.agent_browser_path) {
    // Points the helper at the same state file that connection() uses, so close reaches the same
    // background process.
    BrowserCliCall call{agent_browser_env(setup_.state_dir / "agent-browser.json"), setup_.state_dir, std::nullopt, {}};
    SystemBrowserCli closer(kHelperCloseTimeout);
    (void)closer.run(*setup_.agent_browser_path, {"close"}, call);
  }
  setup_.host->end_launched(kBrowserEndGrace);
}

}  // namespace orv::computer::engine

namespace orv::computer {

BrowserEnginePtr discover_browser_setup(const EngineConfig& config, const EngineContext& context,
                                        BrowserEngineOptions options) {
  using namespace engine;
  namespace fs = std::filesystem;
  AgentBrowserSetup s;
  // A configured data folder wins; the temporary folder is used only without one.
  if (context.data_dir) {
    s.state_dir = *context.data_dir / "browser";
  } else {
    fs::path base = temp_folder();
    if (shared_with_others(base)) {
      // For example, with effective user id 501 this becomes orvanta-501 under the temporary
      // folder.
      s.own_temp_dir = base / fmt::format("orvanta-{}", ::geteuid());
      base = *s.own_temp_dir;
    }
    s.state_dir = base / "browser";
  }
  // An explicit helper path in the config takes precedence over the bundled one.
  if (config.agent_browser_path) {
    s.agent_browser_path = config.agent_browser_path;
  } else if (auto dir = bundled_helper_dir(context.resource_dir, "agent-browser")) {
    s.agent_browser_path = *dir / "agent-browser";
  }
  std::error_code ec;
  // Candidates are tried in list order and the first regular file wins; if none exists,
  // browser_path stays as default-constructed.
  for (const auto& candidate : browser_candidate_paths()) {
    if (fs::is_regular_file(candidate, ec)) {
      s.browser_path = candidate;
      break;
    }
  }
  // The devtools request timeout is the caller's when given, else kDevtoolsRequestTimeout.
  s.host = std::make_shared<SystemBrowserHost>(options.devtools_request_timeout.value_or(kDevtoolsRequestTimeout));
  s.cli = std::make_shared<SystemBrowserCli>();
  s.clock = system_clock();
  s.extra_browser_args = std::move(options.extra_browser_args);
  return std::make_shared<AgentBrowserEngine>(std::move(s));
}

}  // namespace orv::computer
