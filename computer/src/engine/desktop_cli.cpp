/*
 * Runs the agent-desktop program once per request and turns whatever it prints into an Envelope.
 * Cancellation, timeout and start failure each map to a NO_ANSWER envelope, and so do unusable
 * output and an oversized reply. Callers therefore only test envelope_succeeded. Failed envelopes
 * become tool output through envelope_error_text, or a short inline reason through
 * error_message_or_default.
 */
#include "engine/desktop_cli.h"

#include "engine/engine_text.h"
#include "orv/process.h"
#include "orv/text.h"

namespace orv::computer::engine {
namespace {

constexpr std::size_t kNoAnswerMessageChars = 300;
constexpr std::size_t kErrorTextChars = 600;

// An optional text member: absent or null gives none; any other non-string type is malformed.
bool read_optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = json_object_get(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

CliRunner::CliRunner(std::filesystem::path program, std::optional<std::filesystem::path> helper,
                     std::size_t max_reply_bytes)
    : program_(std::move(program)), helper_(std::move(helper)), max_reply_bytes_(max_reply_bytes) {}

// The data member is copied whatever its type. An error member must be an object whose code,
// message and suggestion are each strings, null or absent, and any violation rejects the whole
// reply.
std::optional<Envelope> parse_envelope(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  Envelope env;
  if (const Json* ok = json_object_get(root, "ok"); ok != nullptr && !ok->is_null()) env.ok = *ok;
  if (const Json* data = json_object_get(root, "data")) env.data = *data;
  if (const Json* err = json_object_get(root, "error"); err != nullptr && !err->is_null()) {
    if (!err->is_object()) return std::nullopt;
    EnvelopeError e;
    if (!read_optional_text(*err, "code", e.code) || !read_optional_text(*err, "message", e.message) ||
        !read_optional_text(*err, "suggestion", e.suggestion)) {
      return std::nullopt;
    }
    env.error = std::move(e);
  }
  return env;
}

// An envelope with no ok, or an ok of null, never succeeds, even if it carries data.
bool envelope_succeeded(const Envelope& envelope) {
  return envelope.ok.has_value() && json_truthy(&*envelope.ok);
}

// For example, {"clipboard-get"} with the default limit becomes {"clipboard-get", "--timeout-ms",
// "25000"}.
std::vector<std::string> clipboard_command(std::vector<std::string> args, std::chrono::milliseconds limit) {
  args.insert(args.end(), {"--timeout-ms", std::to_string(limit.count())});
  return args;
}

Envelope make_no_answer_error(std::string message) {
  Envelope env;
  env.ok = Json(false);
  env.error = EnvelopeError{std::string(kNoAnswerCode), std::move(message), std::nullopt};
  return env;
}

Envelope CliRunner::run_desktop_cli(DesktopCliRequest request) const {
  ProcessOptions o;
  o.program = program_;
  o.args = std::move(request.args);
  o.stdin_data = std::move(request.stdin_data);
  if (helper_) o.env_set.emplace_back("AGENT_DESKTOP_MACOS_HELPER_PATH", helper_->string());
  o.timeout = request.timeout.value_or(kDesktopCliDefaultTimeout);
  o.max_output = max_reply_bytes_;
  std::stop_token cancel = request.cancel.value_or(std::stop_token{});

  auto run = run_process(o, cancel);
  // A cancelled run, a timed-out run and a run that fails to start each get their own message. A
  // start failure's message is cut to 300 characters.
  if (!run) {
    switch (run.error().kind) {
      case ProcessFailure::Cancelled: return make_no_answer_error(std::string(kAbortedText));
      case ProcessFailure::TimedOut: return make_no_answer_error(std::string(kNoAnswerInTimeText));
      case ProcessFailure::SpawnFailed:
        return make_no_answer_error(truncate_chars(run.error().message, kNoAnswerMessageChars));
    }
  }
  // The exit status is not looked at: an envelope printed by a failing helper stands.
  // A reply past the size limit was cut, so it is no reply.
  if (!run->out_overflow) {
    if (auto env = parse_envelope(run->out)) return std::move(*env);
  }
  // When standard output gives no envelope, trimmed standard error becomes the message, cut to 300
  // characters. An empty standard error gives the generic no-answer text.
  std::string err = lossy_utf8(run->err);
  std::string_view trimmed = trim_white_space(err);
  if (trimmed.empty()) return make_no_answer_error(std::string(kNoAnswerText));
  return make_no_answer_error(truncate_chars(trimmed, kNoAnswerMessageChars));
}

// With no error, or an error without a message, a default sentence is used, while an empty message
// gives no main text. A suggestion is appended after a space. For example, "Not found." and
// "Retry." give "Not found. Retry.", and "" with "Retry." gives "Retry.".
ToolOutput envelope_error_text(const std::optional<EnvelopeError>& error) {
  std::optional<std::string> main;
  if (!error || !error->message) {
    main = "That didn't work on this computer.";
  } else if (!error->message->empty()) {
    main = *error->message;
  }
  std::string text = main.value_or("");
  if (error && error->suggestion && !error->suggestion->empty()) {
    text = main ? text + " " + *error->suggestion : *error->suggestion;
  }
  Json structured = Json::object();
  if (error && error->code) structured["code"] = *error->code;
  ToolOutput out = error_output(truncate_chars(text, kErrorTextChars));
  out.structured = std::move(structured);
  return out;
}

std::string error_message_or_default(const std::optional<EnvelopeError>& error) {
  if (!error || !error->message) return "the Mac didn't answer";
  std::string_view rest = *error->message;
  // Trailing white space and full stops are stripped in turns until a pass changes nothing. For
  // example, "Timed out. . " becomes "Timed out. " after the first pass, then "Timed out", and the
  // third pass stops the loop.
  for (;;) {
    std::string_view trimmed = trim_white_space_end(rest);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.size() == rest.size()) break;
    rest = trimmed;
  }
  return std::string(rest);
}

}  // namespace orv::computer::engine
