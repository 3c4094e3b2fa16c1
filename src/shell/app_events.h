// Events to the service's pages.
//
// emit_to_app_webviews sends an event to every window whose page is on the app origin (the
// main, quick ask, child and popup windows showing the service), never to the voice overlay,
// which gets only its own events (emit_voice_overlay_acting). A window whose URL can't be read,
// or that shows another origin or a local page (the offline page), is skipped; a failed emission
// is dropped. The windows are visited in no particular order.
//
// Both run as one piece of work on the main thread: inline when called there, else posted (the
// caller doesn't wait). Posts keep their order, so events sent one after the other from one
// thread, or handed on in order by the relay, reach each page in that order.
//
// Thread-safety: callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "orv/url.h"
#include "platform/app.h"

namespace orv::app {

inline constexpr std::string_view kVoiceOverlayActingEvent = "voice-overlay://acting";

void emit_to_app_webviews(platform::App& app, const Url& app_url, const std::string& event,
                          const std::string& payload_json);
// "voice-overlay://acting" with true or false to the window "voice", when there is one.
void emit_voice_overlay_acting(platform::App& app, bool acting);

}  // namespace orv::app
