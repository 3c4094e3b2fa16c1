/*
 * Reads the engine settings from the environment, builds the engine for computer control, and
 * implements FallbackEngine. build_engine returns cua-driver alone when ORVANTA_COMPUTER_ENGINE
 * names anything other than agent-desktop. Otherwise it returns a FallbackEngine that puts
 * agent-desktop before cua-driver. FallbackEngine::start picks an engine and stores it as current
 * under mu_; every other call forwards to current(), which is read under the same lock.
 */
#include <cstdlib>
#include <system_error>

#include "engine/agent_desktop_engine.h"
#include "engine/cua_driver_engine.h"
#include "engine/fallback_engine.h"
#include "orv/log.h"
#include "orv/text.h"

namespace orv::computer {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty or non-UTF-8 values all count as absent, so an unusable path falls back to the
  // bundled helper.
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

EngineConfig engine_config_from_env() {
  EngineConfig c;
  if (auto v = env_text("AGENT_DESKTOP_PATH")) c.agent_desktop_path = *v;
  if (auto v = env_text("CUA_DRIVER_PATH")) c.cua_driver_path = *v;
  if (auto v = env_text("AGENT_BROWSER_PATH")) c.agent_browser_path = *v;
  c.engine = env_text("ORVANTA_COMPUTER_ENGINE");
  return c;
}

std::optional<std::filesystem::path> bundled_helper_dir(const std::optional<std::filesystem::path>& resource_dir,
                                                        std::string_view helper_name) {
  if (!resource_dir) return std::nullopt;
  // For example, resource dir /R and helper "agent-desktop" give /R/bin/agent-desktop/x64.
  return *resource_dir / "bin" / std::string(helper_name) / "x64";
}

EnginePtr build_engine(const EngineConfig& config, const EngineContext& context) {
  std::optional<std::filesystem::path> cua_path = config.cua_driver_path;
  // An explicit CUA_DRIVER_PATH wins, then the bundled binary; with neither, the engine gets no
  // path.
  if (!cua_path && context.resource_dir) cua_path = *context.resource_dir / "bin" / "cua-driver";
  auto cua = std::make_shared<engine::CuaDriverEngine>(cua_path, context.host_bundle_id);

  // Any other engine name, including an unknown one, selects cua-driver alone.
  if (config.engine && *config.engine != "agent-desktop") return cua;

  auto helper_dir = bundled_helper_dir(context.resource_dir, "agent-desktop");
  std::optional<std::filesystem::path> program = config.agent_desktop_path;
  if (!program && helper_dir) program = *helper_dir / "agent-desktop";

  std::optional<std::filesystem::path> helper;
  if (helper_dir) {
    helper = *helper_dir / "agent-desktop-macos-helper";
  } else if (program) {
    // A bare program name such as "agent-desktop" gets a bare helper name too.
    if (!program->has_parent_path()) {
      helper = std::filesystem::path("agent-desktop-macos-helper");
    } else if (*program != program->root_path()) {
      helper = program->parent_path() / "agent-desktop-macos-helper";
    }
  }
  // Without a program, the helper is dropped as well.
  auto agent = std::make_shared<engine::AgentDesktopEngine>(program, program ? helper : std::nullopt);
  return std::make_shared<engine::FallbackEngine>(agent, cua, true);
}

namespace engine {

FallbackEngine::FallbackEngine(EnginePtr primary, EnginePtr fallback, bool try_primary)
    : primary_(std::move(primary)), fallback_(std::move(fallback)), try_primary_(try_primary), current_(primary_) {}

EnginePtr FallbackEngine::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string FallbackEngine::name() const { return current()->name(); }

std::expected<std::string, std::string> FallbackEngine::start(std::stop_token stop) {
  EnginePtr pick = fallback_;
  // Asking whether the primary is available takes the stop token. The fallback is used when the
  // primary is unavailable or try_primary_ is false.
  if (try_primary_ && primary_->available(stop)) pick = primary_;
  // Logged only when the primary was tried and declined.
  if (try_primary_ && pick == fallback_) {
    log_info(kEngineTarget, "computer-engine-fallback engine={}", pick->name());
  }
  EnginePtr was = current();
  // The previous engine is stopped before the switch, so two engines are not left running; a pick
  // that is already current is not stopped.
  if (was != pick && was->is_running()) was->stop();
  {
    std::lock_guard lock(mu_);
    current_ = pick;
  }
  // current_ is set before start, so calls made while it starts already reach the picked engine;
  // start itself runs outside the lock.
  return pick->start(stop);
}

bool FallbackEngine::is_running() { return current()->is_running(); }

std::expected<ToolOutput, std::string> FallbackEngine::perform(std::string_view tool, const Json& args,
                                                              const StepOptions& options,
                                                               std::stop_token cancel) {
  return current()->perform(tool, args, options, std::move(cancel));
}

void FallbackEngine::stop() { current()->stop(); }

std::size_t FallbackEngine::end_jobs(std::chrono::steady_clock::time_point deadline) {
  // Both engines are asked, since either may still hold jobs from an earlier start; their counts
  // are added.
  return primary_->end_jobs(deadline) + fallback_->end_jobs(deadline);
}

}  // namespace engine
}  // namespace orv::computer
