/*
 * Backs the voice IPC commands. It checks the caller, reads and bounds the arguments, and turns
 * requests and published snapshots into VoiceCommands for the controller, answering with the
 * serialized state or JSON null. A snapshot from the page is rebuilt field by field: an unknown
 * phase drops it, while a bad caption or error only drops that field. Attestation goes through the
 * relay and is allowed only for the app origin. Navigation either routes the web app already
 * showing in the main window or loads the page into it.
 */
#include "voice/overlay_commands.h"

#include "orv/text.h"
#include "orv/unicode_text.h"
#include "orv/app/context.h"
#include "shell/app_events.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/deep_links.h"
#include "voice/controller.h"

namespace orv::app::voice {

namespace {

// A name given as a string, or as an object whose only member is that name with a null value
// (the form an enumeration without data takes in some serializers).
std::optional<std::string> enum_name(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // For example, {"live": null} gives "live", while {"live": 1} or an object with two members
  // gives none.
  if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) return value->begin().key();
  return std::nullopt;
}

std::optional<OverlayPhase> overlay_phase(const Json* value) {
  auto name = enum_name(value);
  if (!name) return std::nullopt;
  // An unknown phase name gives none, which makes read_overlay_snapshot reject the whole snapshot.
  if (*name == "idle") return OverlayPhase::Idle;
  if (*name == "connecting") return OverlayPhase::Connecting;
  if (*name == "live") return OverlayPhase::Live;
  if (*name == "error") return OverlayPhase::Error;
  return std::nullopt;
}

std::optional<Speaker> speaker(const Json* value) {
  auto name = enum_name(value);
  if (!name) return std::nullopt;
  // An unknown speaker drops only the caption.
  if (*name == "agent") return Speaker::Agent;
  if (*name == "you") return Speaker::You;
  return std::nullopt;
}

// Only a JSON true counts: the string "true", 1 or a missing member all give false.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// The characters of text from character index `from` on.
std::string_view chars_from(std::string_view text, std::size_t from) {
  std::size_t i = 0;
  // Walks code point by code point. When `from` is larger than the count, the result is empty, so
  // "héllo" from 2 gives "llo".
  for (std::size_t n = 0; n < from && i < text.size(); ++n) (void)next_code_point(text, i);
  return text.substr(i);
}

}  // namespace

platform::Result<void> check_voice_overlay_caller(const platform::IpcCaller& caller, const Url& app_url) {
  auto refused = platform::fail(std::string(kNotAllowed));
  if (!caller.url) return refused;
  auto url = Url::parse(*caller.url);
  if (!url) return refused;
  // The embedded voice page is on the local pages' origin, which no other origin equals.
  bool passed = same_origin(*url, app_url) || is_local_page_url(*caller.url);
  if (!passed || caller.webview_label != kVoiceWindow) return refused;
  return {};
}

std::optional<std::string> clean_text(const Json* value, std::size_t limit, KeepEnd keep) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& raw = value->get_ref<const std::string&>();
  std::string text;
  // Runs of whitespace become single spaces and the ends are trimmed: "  a \n b " becomes "a b".
  // Text that is only whitespace gives none.
  for (std::string_view word : white_space_words(raw)) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  if (text.empty()) return std::nullopt;
  std::size_t count = count_chars(text);
  if (count <= limit) return text;
  if (keep == KeepEnd::Start) return truncate_chars(text, limit);
  // With limit 5, "abcdefg" (count 7) keeps from index 2: "cdefg". KeepEnd::Start instead goes
  // through truncate_chars.
  return std::string(chars_from(text, count - limit));
}

std::optional<OverlaySnapshot> read_overlay_snapshot(const Json& value) {
  // A value that isn't an object, or an empty object, is rejected.
  if (!value.is_object() || value.empty()) return std::nullopt;
  auto phase = overlay_phase(json_object_get(value, "phase"));
  if (!phase) return std::nullopt;
  OverlaySnapshot out;
  out.phase = *phase;
  // The caption survives only with both a known speaker and non-empty text; otherwise it is
  // absent, but the snapshot still stands.
  if (const Json* caption = json_object_get(value, "caption"); caption != nullptr && caption->is_object()) {
    auto who = speaker(json_object_get(*caption, "speaker"));
    auto text = clean_text(json_object_get(*caption, "text"), kCaptionMaxChars, KeepEnd::End);
    if (who && text) out.caption = Caption{*who, std::move(*text)};
  }
  out.muted = is_true(json_object_get(value, "muted"));
  out.agent_speaking = is_true(json_object_get(value, "agentSpeaking"));
  // The error keeps its beginning, while the caption above keeps its end, the latest words.
  out.error = clean_text(json_object_get(value, "error"), kOverlayErrorMaxChars, KeepEnd::Start);
  return out;
}

platform::Result<VoiceRequest> read_voice_request(const platform::IpcArgs& args) {
  auto text = args.string("request");
  if (!text) return std::unexpected(text.error());
  if (*text == "start") return VoiceRequest::Start;
  if (*text == "end") return VoiceRequest::End;
  if (*text == "toggle-mute") return VoiceRequest::ToggleMute;
  // Any other string gives an argument error that lists the accepted values.
  return args.invalid("request", R"("start", "end" or "toggle-mute")");
}

platform::Result<Json> read_published_snapshot(const platform::IpcArgs& args) { return args.value("snapshot"); }

platform::Result<std::string> read_navigate_path(const platform::IpcArgs& args) { return args.string("path"); }

std::string voice_state(Shell& shell) { return serialize_voice_snapshot(voice_snapshot(shell)); }

std::string voice_request(platform::App& app, Shell& shell, VoiceRequest request) {
  switch (request) {
    case VoiceRequest::Start: handle_voice_command(app, VoiceCommand::Start{VoiceSource::App}); break;
    case VoiceRequest::End: handle_voice_command(app, VoiceCommand::End{}); break;
    case VoiceRequest::ToggleMute: handle_voice_command(app, VoiceCommand::ToggleMute{}); break;
  }
  // The answer is the snapshot as it stands after the command has been handled.
  return voice_state(shell);
}

std::string voice_overlay_ready(platform::App& app) {
  handle_voice_command(app, VoiceCommand::OverlayReady{});
  return "null";
}

std::string voice_overlay_publish(platform::App& app, const Json& value) {
  // A snapshot that fails to read is dropped silently; the page still receives null.
  if (auto snapshot = read_overlay_snapshot(value)) handle_voice_command(app, VoiceCommand::Publish{std::move(*snapshot)});
  return "null";
}

platform::Result<std::string> voice_overlay_attest(Shell& shell, const platform::IpcCaller& caller) {
  // The embedded voice page may report and publish, but an attestation is the service's page's alone.
  if (auto allowed = ensure_app_origin(caller, shell.app_url); !allowed) return std::unexpected(allowed.error());
  computer::RelayHandle* relay = shell.relay();
  // With no relay, the error is the same text as the relay's Unavailable error.
  if (relay == nullptr) return platform::fail("unavailable");
  auto attestation = relay->fetch_voice_attestation();
  if (!attestation) {
    switch (attestation.error()) {
      case computer::VoiceAttestError::Unavailable: return platform::fail("unavailable");
      case computer::VoiceAttestError::ComputerOff: return platform::fail("computer_off");
      // RelayError leaves the switch and becomes "relay_error" below.
      case computer::VoiceAttestError::RelayError: break;
    }
    return platform::fail("relay_error");
  }
  // ordered_json keeps attestation before expiresAt. The replace handler substitutes invalid UTF-8
  // instead of throwing, and the -1 indent makes the output compact.
  nlohmann::ordered_json out;
  out["attestation"] = attestation->attestation;
  out["expiresAt"] = attestation->expires_at;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

platform::Result<std::string> voice_overlay_navigate(platform::App& app, Shell& shell, const std::string& path) {
  auto clean = sanitize_app_path(path);
  // A path that sanitize_app_path rejects never reaches either window.
  if (!clean) return platform::fail(std::string(kNotInAppPathText));
  // The web app routes itself when the main window shows it; otherwise (no main window, the offline
  // page, a sign-in page elsewhere) the main window loads the page.
  auto main_url = app.windows().url(std::string(kMainWindow));  // fails without a main window
  // A missing main window or an unparseable URL leads to a full load, as does another origin.
  auto parsed = main_url ? Url::parse(*main_url) : std::nullopt;
  if (!parsed || !same_origin(*parsed, shell.app_url)) {
    navigate_main_window(app, *clean);
    return "null";
  }
  // The web app already showing in the main window routes itself to the cleaned path. The window
  // is then brought forward.
  emit_to_app_webviews(app, shell.app_url, std::string(kVoiceNavigateEvent), to_compact(Json(*clean)));
  show_main_window(app);
  return "null";
}

}  // namespace orv::app::voice
