// Runs the agent-desktop helper once per command and reads its one JSON reply, the Envelope.
//
// Every agent-desktop command goes through DesktopCliRunner::run. A run never fails: when the
// helper gives no usable reply the runner answers with a NO_ANSWER envelope of its own.
// Standard input carries typed text and clipboard contents; arguments never do.
//
// Thread-safety: CliRunner holds only its two paths; any number of runs may be under way at
// once from any threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "orv/computer/tool_output.h"
#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::chrono::milliseconds kDesktopCliDefaultTimeout{25'000};
// Largest reply (per output stream) read from a helper; a longer one is no answer.
inline constexpr std::size_t kMaxHelperReplyBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kAbortedText = "The operation was aborted.";
inline constexpr std::string_view kNoAnswerInTimeText = "Computer control didn't answer in time.";
inline constexpr std::string_view kNoAnswerText = "No answer from computer control.";
inline constexpr std::string_view kNoAnswerCode = "NO_ANSWER";

struct DesktopCliRequest {
  std::vector<std::string> args;        // the command line after the program name
  // (stdin is a macro on some systems, hence the name)
  std::optional<std::string> stdin_data;  // present: piped in, then closed; absent: /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // absent: 25 s
  std::optional<std::stop_token> cancel;             // absent: nothing cancels the run
};

struct EnvelopeError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> suggestion;
  bool operator==(const EnvelopeError&) const = default;
};

struct Envelope {
  std::optional<Json> ok;  // absent or JSON null: none
  Json data;               // JSON null when absent
  std::optional<EnvelopeError> error;
};

class DesktopCliRunner {
 public:
  virtual ~DesktopCliRunner() = default;
  virtual Envelope run(DesktopCliRequest request) = 0;
};

using DesktopCliRunnerPtr = std::shared_ptr<DesktopCliRunner>;

class CliRunner final : public DesktopCliRunner {
 public:
  CliRunner(std::filesystem::path program, std::optional<std::filesystem::path> helper,
            std::size_t max_reply_bytes = kMaxHelperReplyBytes);
  Envelope run(DesktopCliRequest request) override { return run_desktop_cli(std::move(request)); }
  Envelope run_desktop_cli(DesktopCliRequest request) const;

  const std::filesystem::path& program() const { return program_; }
  const std::optional<std::filesystem::path>& helper() const { return helper_; }

 private:
  std::filesystem::path program_;
  std::optional<std::filesystem::path> helper_;
  std::size_t max_reply_bytes_;
};

// Reads one whole standard output as an envelope; nullopt when it is not one (invalid UTF-8 or
// JSON, not an object, a repeated member, a member of the wrong type).
[[nodiscard]] std::optional<Envelope> parse_envelope(std::string_view text);

// A clipboard command line ("clipboard-get" or "clipboard-set" and their options) that tells the
// helper its run's limit ("--timeout-ms" and the limit in milliseconds), so that reading or
// putting a large text on a busy machine has all of the run's time, not the helper's own short
// default.
[[nodiscard]] std::vector<std::string> clipboard_command(std::vector<std::string> args,
                                                         std::chrono::milliseconds limit = kDesktopCliDefaultTimeout);

// The envelope succeeded when its ok is truthy.
[[nodiscard]] bool envelope_succeeded(const Envelope& envelope);

[[nodiscard]] Envelope make_no_answer_error(std::string message);

// The failure output of a failed envelope: message and suggestion (at most 600 characters),
// {"code": ...} or {} as structured value, failed set.
[[nodiscard]] ToolOutput envelope_error_text(const std::optional<EnvelopeError>& error);

// A short reason to place inside a longer sentence: the message without trailing white space
// and full stops, or "the Mac didn't answer".
[[nodiscard]] std::string error_message_or_default(const std::optional<EnvelopeError>& error);

}  // namespace orv::computer::engine
