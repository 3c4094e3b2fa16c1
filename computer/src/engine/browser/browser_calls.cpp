// Helper runs against the proven browser: the identity check around every run, the DevTools
// call (a read whose reply is reduced to its "data"), and the page identity.
#include "engine/browser/browser_calls.h"

#include <fmt/format.h>

#include "orv/base64.h"
#include "engine/browser/page_scripts.h"
#include "orv/log.h"
#include "safety/guard.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {

std::string devtools_ws_address(const BrowserConnection& connection) {
  return fmt::format("ws://127.0.0.1:{}/devtools/browser/{}", connection.port, connection.browser_id);
}

namespace {

enum class BrowserLook { Same, Changed, NoAnswer, Stopped };

// Looks at the id of the browser on the connection's port until it answers, within the budget.
BrowserLook look_at_browser(const AgentBrowserSetup& s, const BrowserConnection& connection, std::stop_token stop) {
  const auto until = s.clock->steady_now() + kBrowserIdLookBudget;
  while (true) {
    BrowserIdLook look = s.host->browser_ws_id(connection.port, stop);
    if (look.answered) return look.id == connection.browser_id ? BrowserLook::Same : BrowserLook::Changed;
    if (stop.stop_requested()) return BrowserLook::Stopped;
    // Another look only when it ends within the budget, however long it waits for its answer.
    if (s.clock->steady_now() + kBrowserIdLookPause + kDevtoolsRequestTimeout > until) return BrowserLook::NoAnswer;
    if (!s.clock->sleep_for(kBrowserIdLookPause, stop)) return BrowserLook::Stopped;
  }
}

}  // namespace

std::expected<BrowserCliOutput, BrowserCliFailure> check_browser_unchanged(AgentBrowserEngine& engine,
                                                                           const std::filesystem::path& program,
                                                                           const std::vector<std::string>& args,
                                                                           const BrowserCliCall& call,
                                                                           const BrowserConnection& connection) {
  const AgentBrowserSetup& s = engine.setup();
  switch (look_at_browser(s, connection, call.cancel)) {
    case BrowserLook::Same:
      break;
    case BrowserLook::Changed:
      log_warn(kAgentBrowserTarget, "computer-browser-changed-before-call");
      return std::unexpected(BrowserCliFailure{std::string(kChangedBeforeCallText)});
    case BrowserLook::NoAnswer:
      log_warn(kAgentBrowserTarget, "computer-browser-no-answer-before-call");
      return std::unexpected(BrowserCliFailure{std::string(kNoAnswerBeforeCallText)});
    case BrowserLook::Stopped:
      return std::unexpected(BrowserCliFailure{std::string(kBrowserStopped)});
  }
  engine.note_helper_ran();
  auto outcome = s.cli->run(program, args, call);
  // Looked at even after a stop or a time-out: the browser may have gone meanwhile. The look
  // itself must not be cut short by the stop that ended the run.
  switch (look_at_browser(s, connection, {})) {
    case BrowserLook::Same:
    case BrowserLook::Stopped:  // never: nothing stops this look
      break;
    case BrowserLook::Changed:
      log_warn(kAgentBrowserTarget, "computer-browser-changed-during-call");
      return std::unexpected(BrowserCliFailure{std::string(kBrowserChangedDuringCallText), true});
    case BrowserLook::NoAnswer:
      log_warn(kAgentBrowserTarget, "computer-browser-no-answer-after-call");
      return std::unexpected(BrowserCliFailure{std::string(kBrowserNoAnswerAfterCallText), true});
  }
  return outcome;
}

std::expected<Json, std::string> devtools_call(AgentBrowserEngine& engine, const BrowserConnection& connection,
                                               const std::vector<std::string>& args, std::stop_token cancel) {
  std::vector<std::string> words{"--cdp", devtools_ws_address(connection), "--json"};
  words.insert(words.end(), args.begin(), args.end());
  BrowserCliCall call{agent_browser_env(connection.config_path), engine.setup().state_dir, std::nullopt, cancel};
  auto run = check_browser_unchanged(engine, connection.agent_browser_path, words, call, connection);
  if (!run) return std::unexpected(std::move(run.error().text));
  // A reply cut in the middle may still read as JSON (a long text member shortened): never read.
  if (run->stdout_cut) return std::unexpected(std::string(kNoPageAnswerText));
  auto reply = parse_json(trim_white_space(run->stdout_text));
  if (!reply || !reply->is_object()) return std::unexpected(std::string(kNoPageAnswerText));
  const Json* success = json_object_get(*reply, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>())
    return std::unexpected(std::string(kNoPageAnswerText));
  const Json* data = json_object_get(*reply, "data");
  return data != nullptr ? *data : Json(nullptr);
}

std::expected<Json, std::string> page_identity(AgentBrowserEngine& engine, const BrowserConnection& connection,
                                               std::stop_token cancel) {
  auto changed = [] { return std::unexpected(std::string(safety::kTargetChangedText)); };
  auto tabs = devtools_call(engine, connection, {"tab", "list"}, cancel);
  if (!tabs) return std::unexpected(tabs.error());
  const Json* list = json_object_get(*tabs, "tabs");
  if (list == nullptr || !list->is_array()) return changed();
  const Json* active = nullptr;
  for (const Json& tab : *list) {
    const Json* a = json_object_get(tab, "active");
    if (a != nullptr && a->is_boolean() && a->get<bool>()) {
      active = &tab;
      break;
    }
  }
  if (active == nullptr) return changed();

  auto script = devtools_call(engine, connection, {"eval", "-b", base64_encode(kPageIdentityScript)}, cancel);
  if (!script) return std::unexpected(script.error());
  const Json* result = json_object_get(*script, "result");
  if (result == nullptr || !result->is_object()) return changed();
  const Json* url = json_object_get(*result, "url");
  const Json* time_origin = json_object_get(*result, "timeOrigin");
  if (url == nullptr || !url->is_string() || time_origin == nullptr || !time_origin->is_number()) return changed();
  const Json* target_id = json_object_get(*active, "targetId");
  if (target_id == nullptr || !target_id->is_string() || target_id->get_ref<const std::string&>().empty())
    return changed();
  return Json::array({*target_id, *result});
}

bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // One is negative (signed) and the other non-negative, unless both hold the same value.
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& i = a.is_number_unsigned() ? b : a;
      return i.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(i.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace orv::computer::engine
