/*
 * Checks the voice call's state machine as a plain function. Each table row starts from a
 * VoiceState, applies one VoiceCommand through apply_voice_command, and compares the resulting
 * state, the page command and the panel action the Transition asks for. The builders below make
 * states compact enough for one-line rows, and dump prints a state when a row fails. A second test
 * drives VoiceCall, which keeps the state between commands and reports whether a start has just
 * begun to wait for the overlay.
 */
#include "voice/voice_state.h"

#include <gtest/gtest.h>

#include "voice/voice_snapshot.h"

namespace orv::app::voice {
namespace {

// Prints the snapshot with the four flags beside it, so a failing row shows the state it got next
// to the one it wanted.
std::string dump(const VoiceState& s) {
  return serialize_voice_snapshot(s.snapshot) + " ready=" + std::to_string(s.overlay_ready) +
         " pending=" + std::to_string(s.start_pending) + " ending=" + std::to_string(s.ending) +
         " sends=" + std::to_string(s.start_sends);
}

// Any phase but Idle gets the Tray source, so rows built with in() match only states whose source
// is Tray. Idle keeps the snapshot's default source.
VoiceState in(VoicePhase phase, bool ready, bool pending = false, bool ending = false, std::uint8_t sends = 0) {
  VoiceState s;
  s.snapshot.phase = phase;
  if (phase != VoicePhase::Idle) s.snapshot.source = VoiceSource::Tray;
  s.overlay_ready = ready;
  s.start_pending = pending;
  s.ending = ending;
  s.start_sends = sends;
  return s;
}

// An Opening state with its own source. start_sends counts the Start commands sent to the page
// during this opening: 0 while the overlay isn't ready, 1 after the first send.
VoiceState opening(VoiceSource source, bool ready, bool pending, std::uint8_t sends, bool ending = false) {
  VoiceState s;
  s.snapshot.phase = VoicePhase::Opening;
  s.snapshot.source = source;
  s.overlay_ready = ready;
  s.start_pending = pending;
  s.start_sends = sends;
  s.ending = ending;
  return s;
}

VoiceState idle(bool ready, bool pending = false, bool ending = false, std::uint8_t sends = 0) {
  return in(VoicePhase::Idle, ready, pending, ending, sends);
}

// A snapshot as the overlay page publishes it, with only its phase set. Rows set the speaking flag
// or the error on a copy.
OverlaySnapshot published(OverlayPhase phase) { return OverlaySnapshot{phase, false, false, std::nullopt, std::nullopt}; }

using VC = VoiceCommand;
constexpr auto kNone = std::nullopt;
constexpr auto Show = PanelAction::Show;
constexpr auto Hide = PanelAction::Hide;
constexpr auto NoPanel = PanelAction::None;

struct Row {
  const char* name;
  VoiceState before;
  VoiceCommand command;
  VoiceState after;
  std::optional<PageCommand> page;
  PanelAction panel;
};

TEST(VoiceTransitions, EveryStateAndCommand) {
  VoiceState live = in(VoicePhase::Live, true);
  live.snapshot.muted = true;
  live.snapshot.caption = Caption{Speaker::Agent, "Hello"};
  VoiceState error_state = in(VoicePhase::Error, true);
  error_state.snapshot.error = "No microphone";

  // What a published Live makes of an App-sourced opening with one send: the source stays App, the
  // speaking flag comes from the page, and start_sends falls back to 0.
  VoiceState live_published = in(VoicePhase::Live, true);  // from a publish of live while opening
  live_published.snapshot.source = VoiceSource::App;
  live_published.snapshot.agent_speaking = true;

  OverlaySnapshot speaking = published(OverlayPhase::Live);
  speaking.agent_speaking = true;
  OverlaySnapshot errored = published(OverlayPhase::Error);
  errored.error = "No microphone";
  VoiceState errored_after = in(VoicePhase::Error, true);
  errored_after.snapshot.error = "No microphone";

  // Worked cases worth knowing. start_sends is a uint8_t, so a Start while opening at 255 sends
  // again and wraps to 0. A published Idle while opening resends Start once (1 becomes 2), and at
  // 2 gives up to Idle and hides the panel. While ending, a published Idle clears ending, but any
  // other published phase is dropped. Start in Connecting or Live changes nothing but still shows
  // the panel.
  const std::vector<Row> rows = {
      // Start
      {"start idle ready", idle(true), VC::Start{VoiceSource::Tray}, opening(VoiceSource::Tray, true, false, 1), PageCommand::Start, Show},
      {"start idle not ready", idle(false), VC::Start{VoiceSource::App}, opening(VoiceSource::App, false, true, 0), kNone, Show},
      {"start idle clears ending", idle(true, false, true), VC::Start{VoiceSource::Tray}, opening(VoiceSource::Tray, true, false, 1), PageCommand::Start, Show},
      {"start error ready (snapshot reset)", error_state, VC::Start{VoiceSource::App}, opening(VoiceSource::App, true, false, 1), PageCommand::Start, Show},
      {"start opening ready", opening(VoiceSource::Tray, true, false, 1), VC::Start{VoiceSource::App}, opening(VoiceSource::Tray, true, false, 2), PageCommand::Start, Show},
      {"start opening wraps", opening(VoiceSource::Tray, true, false, 255), VC::Start{VoiceSource::Tray}, opening(VoiceSource::Tray, true, false, 0), PageCommand::Start, Show},
      {"start opening pending", opening(VoiceSource::Tray, false, true, 0), VC::Start{VoiceSource::Tray}, opening(VoiceSource::Tray, false, true, 0), kNone, Show},
      {"start opening not ready", opening(VoiceSource::Tray, false, false, 0), VC::Start{VoiceSource::Tray}, opening(VoiceSource::Tray, false, false, 0), kNone, Show},
      {"start connecting", in(VoicePhase::Connecting, true), VC::Start{VoiceSource::App}, in(VoicePhase::Connecting, true), kNone, Show},
      {"start live", live, VC::Start{VoiceSource::App}, live, kNone, Show},
      // End
      {"end idle", idle(true, false, true), VC::End{}, idle(true, false, true), kNone, Hide},
      {"end pending", opening(VoiceSource::Tray, false, true, 0), VC::End{}, idle(false), kNone, Hide},
      {"end live", live, VC::End{}, idle(true, false, true), PageCommand::End, Hide},
      {"end opening ready", opening(VoiceSource::Tray, true, false, 2), VC::End{}, idle(true, false, true), PageCommand::End, Hide},
      {"end error", error_state, VC::End{}, idle(true, false, true), PageCommand::End, Hide},
      // ToggleMute
      {"mute live", live, VC::ToggleMute{}, live, PageCommand::ToggleMute, NoPanel},
      {"mute connecting", in(VoicePhase::Connecting, true), VC::ToggleMute{}, in(VoicePhase::Connecting, true), kNone, NoPanel},
      {"mute idle", idle(true), VC::ToggleMute{}, idle(true), kNone, NoPanel},
      // OverlayReady
      {"ready pending", opening(VoiceSource::Tray, false, true, 0), VC::OverlayReady{}, opening(VoiceSource::Tray, true, false, 1), PageCommand::Start, NoPanel},
      {"ready not pending", idle(false, false, true), VC::OverlayReady{}, idle(true), kNone, NoPanel},
      {"ready again", live, VC::OverlayReady{}, live, kNone, NoPanel},
      // Publish
      {"publish idle while ending", idle(true, false, true), VC::Publish{published(OverlayPhase::Idle)}, idle(true), kNone, NoPanel},
      {"publish live while ending (dropped)", idle(true, false, true), VC::Publish{published(OverlayPhase::Live)}, idle(true, false, true), kNone, NoPanel},
      {"publish idle opening, nothing sent", opening(VoiceSource::Tray, true, false, 0), VC::Publish{published(OverlayPhase::Idle)}, opening(VoiceSource::Tray, true, false, 0), kNone, NoPanel},
      {"publish idle opening, sent once", opening(VoiceSource::Tray, true, false, 1), VC::Publish{published(OverlayPhase::Idle)}, opening(VoiceSource::Tray, true, false, 2), PageCommand::Start, NoPanel},
      {"publish idle opening, sent twice", opening(VoiceSource::Tray, true, false, 2), VC::Publish{published(OverlayPhase::Idle)}, idle(true), kNone, Hide},
      {"publish live opening", opening(VoiceSource::App, true, false, 1), VC::Publish{speaking}, live_published, kNone, NoPanel},
      {"publish error live", live, VC::Publish{errored}, errored_after, kNone, NoPanel},
      {"publish idle live", live, VC::Publish{published(OverlayPhase::Idle)}, idle(true), kNone, Hide},
      {"publish idle idle", idle(true), VC::Publish{published(OverlayPhase::Idle)}, idle(true), kNone, NoPanel},
      {"publish live idle", idle(true), VC::Publish{published(OverlayPhase::Live)}, [] { auto s = idle(true); s.snapshot.phase = VoicePhase::Live; return s; }(), kNone, NoPanel},
      // OverlayClosed
      {"closed idle", idle(true, false, true), VC::OverlayClosed{}, idle(false), kNone, NoPanel},
      {"closed pending", opening(VoiceSource::Tray, false, true, 0), VC::OverlayClosed{}, idle(false), kNone, Hide},
      {"closed live", live, VC::OverlayClosed{}, idle(false), kNone, Hide},
  };
  // Each row works on its own copy of before, so no row depends on another; SCOPED_TRACE names the
  // row in any failure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VoiceState s = row.before;
    Transition t = apply_voice_command(s, row.command);
    EXPECT_EQ(s, row.after) << dump(s) << "\nwanted " << dump(row.after);
    EXPECT_EQ(t.page, row.page);
    EXPECT_EQ(t.panel, row.panel);
  }
}

TEST(VoiceTransitions, AStartThatWaitsIsPendingOnceAndTheCallReportsIt) {
  VoiceCall call;
  // A fresh call's overlay isn't ready, so the first Start waits: became_pending is set, with the
  // empty snapshot before and Opening after.
  auto first = call.apply(VoiceCommand::Start{VoiceSource::Tray});
  EXPECT_TRUE(first.became_pending);
  EXPECT_EQ(first.before, VoiceSnapshot{});
  EXPECT_EQ(first.after.phase, VoicePhase::Opening);
  EXPECT_FALSE(call.apply(VoiceCommand::Start{VoiceSource::Tray}).became_pending) << "already pending";
  (void)call.apply(VoiceCommand::End{});
  EXPECT_TRUE(call.apply(VoiceCommand::Start{VoiceSource::App}).became_pending);
  (void)call.apply(VoiceCommand::OverlayReady{});
  EXPECT_TRUE(call.overlay_ready());
  EXPECT_FALSE(call.start_pending());
}

}  // namespace
}  // namespace orv::app::voice
