/*
 * Builds the voice and wake-word rows of the IPC command table. Each row gives a name, whether it
 * runs at once or as a task, a caller check, and a reader. no_arguments or reading turns that
 * reader into the body the handler runs. reading runs the argument reader first and captures the
 * value it returns, so a bad argument fails with the reader's own error text before the body is
 * built. Bodies that return plain JSON text are wrapped by text; bodies that can fail pass through
 * answer, which keeps their error text as the answer's error.
 */
#include "voice/voice_commands.h"

#include "voice/card.h"
#include "voice/overlay_commands.h"
#include "voice/wake_word.h"

namespace orv::app::voice {

namespace {

using platform::IpcArgs;
using platform::Result;

// The body's string is already JSON, so it is sent as written, keeping its key order.
CommandAnswer text(std::string json) { return CommandAnswer::json_text(std::move(json)); }

// A body's Result<std::string> of JSON text as the handler's answer.
Result<CommandAnswer> answer(Result<std::string> json) {
  // The body's error text, for example "Not allowed.", becomes the command's error unchanged.
  if (!json) return std::unexpected(json.error());
  return text(std::move(*json));
}

// The check reads shell.app_url on each call, not when the table is built.
CallerCheck overlay() {
  return [](platform::App&, const Shell& shell, const platform::IpcCaller& caller) {
    return check_voice_overlay_caller(caller, shell.app_url);
  };
}

// A reader that reads one argument with `read` and hands it to `body`.
template <class Read, class Body>
CommandReader reading(Read read, Body body) {
  return [read, body](const IpcArgs& args) -> Result<CommandBody> {
    // The reader's error, such as a missing or mistyped argument, ends the command here.
    auto value = read(args);
    if (!value) return std::unexpected(value.error());
    // The read value is moved into the returned closure, so the body gets it later without reading
    // the arguments again.
    return [body, value = std::move(*value)](CommandContext& call) -> Result<CommandAnswer> { return body(call, value); };
  };
}

}  // namespace

std::vector<Command> voice_commands() {
  return {
      {"voice_state", Runs::AtOnce, app_origin(),
       no_arguments([](CommandContext& call) -> Result<CommandAnswer> { return text(voice_state(*call.shell)); })},
      {"voice_request", Runs::AtOnce, app_origin(),
       reading(read_voice_request,
               [](CommandContext& call, VoiceRequest request) -> Result<CommandAnswer> {
                 return text(voice_request(call.app, *call.shell, request));
               })},
      {"voice_overlay_ready", Runs::AtOnce, overlay(),
       no_arguments([](CommandContext& call) -> Result<CommandAnswer> { return text(voice_overlay_ready(call.app)); })},
      {"voice_overlay_publish", Runs::AtOnce, overlay(),
       reading(read_published_snapshot,
               [](CommandContext& call, const Json& value) -> Result<CommandAnswer> {
                 return text(voice_overlay_publish(call.app, value));
               })},
      {"voice_overlay_attest", Runs::AsTask, overlay(),
       no_arguments([](CommandContext& call) -> Result<CommandAnswer> {
         // Runs as a task because voice_overlay_attest waits for the service; its failure texts
         // come back as the command's error.
         return answer(voice_overlay_attest(*call.shell, call.caller));
       })},
      {"voice_overlay_layout", Runs::AtOnce, overlay(),
       reading(read_card_layout,
               [](CommandContext& call, CardLayout layout) -> Result<CommandAnswer> {
                 // A layout the body refuses is answered with that body's error text.
                 return answer(voice_overlay_layout(call.app, *call.shell, layout));
               })},
      {"voice_overlay_navigate", Runs::AtOnce, overlay(),
       reading(read_navigate_path,
               [](CommandContext& call, const std::string& path) -> Result<CommandAnswer> {
                 return answer(voice_overlay_navigate(call.app, *call.shell, path));
               })},
      {"wake_word_status", Runs::AtOnce, app_origin(),
       no_arguments([](CommandContext& call) -> Result<CommandAnswer> { return text(wake_word_status(*call.shell)); })},
      {"wake_word_set_enabled", Runs::AtOnce, app_origin(),
       reading(read_wake_word_enabled,
               [](CommandContext& call, bool enabled) -> Result<CommandAnswer> {
                 return text(wake_word_set_enabled(call.app, enabled));
               })},
  };
}

}  // namespace orv::app::voice
