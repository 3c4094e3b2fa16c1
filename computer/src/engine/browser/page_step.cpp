// One browser_page step: the helper command, the browser, the re-checks of an approved target,
// one helper run between two browser identity checks, and the step's outcome.
#include "engine/browser/page_step.h"

#include "common/key_names.h"
#include "engine/browser/browser_calls.h"
#include "engine/browser/browser_start.h"
#include "engine/browser/page_scripts.h"
#include "engine/step_helpers.h"
#include "orv/base64.h"
#include "orv/temp.h"
#include "orv/text.h"
#include "orv/unicode_text.h"
#include "records/browser_target.h"
#include "safety/guard.h"
#include "safety/keys.h"

namespace orv::computer::engine {
namespace {

// The side limit passed to fit_picture when a screenshot is read back.
constexpr std::uint32_t kPictureSide = 1280;
constexpr std::size_t kReadTextChars = 40000;
// How much of a failed helper's message is kept, counted from its end.
constexpr std::size_t kFailureTailChars = 600;

// An approved target's texts as the checks compare them: trimmed, blank counting as absent.
// The relay keeps a missing attribute as "" while the page's answer leaves it out.
std::optional<std::string> normalized(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  // A blank relay value and a member the page leaves out both become none and compare equal.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The last n characters of the trimmed text.
std::string tail_chars(std::string_view text, std::size_t n) {
  text = trim_white_space(text);
  // Counted in code points, so the cut never splits a multibyte character. For 650 characters and
  // n = 600, the loop skips the first 50.
  std::size_t count = count_chars(text);
  if (count <= n) return std::string(text);
  std::size_t i = 0;
  for (std::size_t skip = count - n; skip > 0; --skip) (void)next_code_point(text, i);
  return std::string(text.substr(i));
}

// True for a JSON array of exactly one object whose "success" is true.
bool batch_succeeded(std::string_view out) {
  // Only one command is ever sent in a batch, so a successful reply holds exactly one result.
  auto reply = parse_json(trim_white_space(out));
  if (!reply || !reply->is_array() || reply->size() != 1) return false;
  const Json* success = json_object_get((*reply)[0], "success");
  return success != nullptr && success->is_boolean() && success->get<bool>();
}

// Re-reads the live browser just before the helper runs and compares it with the approved target.
// It holds references to the connection and target, so it must not outlive browser_input_step's
// call.
class ResolvedChecks {
 public:
  ResolvedChecks(AgentBrowserEngine& engine, const BrowserConnection& connection, const ResolvedBrowserTarget& resolved,
                 std::stop_token cancel)
      : engine_(engine), connection_(connection), resolved_(resolved), cancel_(std::move(cancel)) {}

  // Whether the step would still act on what was approved.
  bool hold(const BrowserPageCommand& command, const Json& args) {
    // A browser started again since approval has another port or id, so this fails before any page
    // call.
    if (connection_.port != resolved_.browser.port || connection_.browser_id != resolved_.browser.browser_id)
      return false;
    if (!same_page()) return false;
    // The page identity is read again after the attribute reads, so a page change during them also
    // fails the step.
    if (command.stdin) return same_element(args) && same_page();
    const Json* action = json_object_get(args, "action");
    if (action != nullptr && action->is_string() && trim_white_space(action->get_ref<const std::string&>()) == "press") {
      std::string key = resolved_.target.key.value_or("");
      // An absent key reads as the space bar, which types. A paste shortcut puts text into the
      // focused field as typing does, so it is judged where the focus is now, as the guard did.
      if (key.empty() || is_enter_or_space_key(key) || is_typing_key(key) || safety::is_paste_key(key))
        return same_focused_field() && same_page();
    }
    // Every other plain-word step, such as click by ref, scroll or navigate, needs only the
    // browser and page checks.
    return true;
  }

 private:
  bool same_page() {
    auto identity = page_identity(engine_, connection_, cancel_);
    return identity && same_json(*identity, resolved_.identity);
  }

  bool same_element(const Json& args) {
    const Json* target = json_object_get(args, "target");
    // A batch step whose target is a name rather than an @ref fails here, so an approved fill by
    // label never runs.
    if (target == nullptr || !target->is_string() || !is_element_ref(target->get_ref<const std::string&>())) return false;
    const std::string& ref = target->get_ref<const std::string&>();
    for (const auto& [attribute, expected] : {std::pair{"type", &resolved_.target.fieldType},
                                              std::pair{"autocomplete", &resolved_.target.autocomplete}}) {
      // Reads type, then autocomplete; each live value is trimmed and compared with the approved
      // one, blank counting as absent.
      auto data = devtools_call(engine_, connection_, {"get", "attr", ref, attribute}, cancel_);
      if (!data) return false;
      if (json_trimmed_text(*data, "value") != normalized(*expected)) return false;
    }
    return true;
  }

  bool same_focused_field() {
    // The script is sent Base64-encoded through "eval -b".
    auto data = devtools_call(engine_, connection_, {"eval", "-b", base64_encode(kFocusedFieldScript)}, cancel_);
    if (!data) return false;
    const Json* answer = json_object_get(*data, "result");
    if (answer == nullptr) return false;
    const safety::StepTarget& t = resolved_.target;
    // Null means nothing, or the body or root element, has focus; it matches only an approved
    // target whose role is "document".
    if (answer->is_null()) return t.role == "document";
    if (!answer->is_object()) return false;
    if (const Json* unknown = json_object_get(*answer, "unknown"))
      return unknown->is_boolean() && unknown->get<bool>() && !t.elementKnown;
    return json_trimmed_text(*answer, "role") == normalized(t.role) &&
           json_trimmed_text(*answer, "name") == normalized(t.name) &&
           json_trimmed_text(*answer, "type") == normalized(t.fieldType) &&
           json_trimmed_text(*answer, "autocomplete") == normalized(t.autocomplete);
  }

  AgentBrowserEngine& engine_;
  const BrowserConnection& connection_;
  const ResolvedBrowserTarget& resolved_;
  std::stop_token cancel_;
};

ToolOutput run_outcome(AgentBrowserEngine& engine, const BrowserPageCommand& command, const BrowserCliOutput& out,
                       const std::optional<std::filesystem::path>& picture, std::stop_token cancel) {
  if (command.stdin) {
    // A batch step succeeds only on a clean exit, output that was not cut short and one successful
    // result. Otherwise the helper's text is not shown.
    if (out.success && !out.stdout_cut && batch_succeeded(out.stdout_text)) return text_output("Browser step completed.");
    return error_output("The browser input step failed.");
  }
  if (!out.success) {
    // The helper's standard output is preferred, with standard error used when output is blank.
    std::string_view said = is_blank(out.stdout_text) ? out.stderr_text : out.stdout_text;
    std::string tail = tail_chars(said, kFailureTailChars);
    return error_output(tail.empty() ? "The browser step failed." : "The browser step failed: " + tail);
  }
  if (picture) {
    // Decoding and fitting run on the engine's jobs group and can be cancelled. A fit_picture
    // failure gives the error below.
    auto image = await_blocking_job<ToolImage>(
        engine.jobs(),
        [path = *picture]() -> std::optional<ToolImage> {
          auto fitted = fit_picture(path, kPictureSide);
          if (!fitted) return std::nullopt;
          return std::move(*fitted);
        },
        cancel);
    if (!image) return error_output("The page's picture couldn't be read.");
    ToolOutput output = text_output("The page as it looks now.");
    output.image = std::move(*image);
    return output;
  }
  // Trimmed output is cut to 40000 characters; an empty answer reads "Done.".
  std::string text = truncate_chars(trim_white_space(out.stdout_text), kReadTextChars);
  return text_output(text.empty() ? "Done." : std::move(text));
}

}  // namespace

ToolOutput browser_input_step(AgentBrowserEngine& engine, const Json& step_args, const ResolvedBrowserTarget* resolved,
                              std::stop_token cancel) {
  // An approved target's own arguments replace the step's, so the checked command is the approved
  // one.
  const Json& args = resolved != nullptr ? resolved->args : step_args;
  auto command = build_browser_page_command(args);
  if (!command) return error_output(command.error());
  auto connection = start_browser(engine, cancel);
  if (!connection) return error_output(connection.error());
  if (resolved != nullptr && !ResolvedChecks(engine, *connection, *resolved, cancel).hold(*command, args))
    return error_output(std::string(safety::kTargetChangedText));
  // Cancellation is checked again after the re-checks and before any temporary folder is made.
  if (cancel.stop_requested()) return error_output(std::string(kBrowserStopped));

  std::optional<std::filesystem::path> folder;
  // Removes the picture's folder on every return. run_outcome reads the picture before the return
  // destroys this guard.
  struct RemoveFolder {
    std::optional<std::filesystem::path>& folder;
    ~RemoveFolder() {
      if (folder) remove_tree_quietly(*folder);
    }
  } remove_folder{folder};
  std::optional<std::filesystem::path> picture;
  if (command->screenshot) {
    auto made = unique_temp_path("orv-page-");
    if (!made) return error_output("Couldn't take the picture.");
    folder = *made;
    picture = *folder / "page.png";
  }

  // Every command starts with the browser's DevTools address, then the step's words and, last, any
  // picture path.
  std::vector<std::string> words{"--cdp", devtools_ws_address(*connection)};
  words.insert(words.end(), command->args.begin(), command->args.end());
  if (picture) words.push_back(picture->string());
  BrowserCliCall call{agent_browser_env(connection->config_path), engine.setup().state_dir, command->stdin, cancel};
  auto run = check_browser_unchanged(engine, connection->agent_browser_path, words, call, *connection);
  // A run that was cut off becomes a timed-out output; any other failure keeps its text as an
  // error.
  if (!run) return run.error().cut_off ? timed_out_output(std::move(run.error().text)) : error_output(std::move(run.error().text));
  return run_outcome(engine, *command, *run, picture, cancel);
}

}  // namespace orv::computer::engine
