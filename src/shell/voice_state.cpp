/*
 * Drives the voice call's state machine. apply_voice_command dispatches on the command type,
 * judging it by the phase before the command; it changes VoiceState and returns a Transition: an
 * optional command for the overlay page and an action for the panel, which the caller carries out.
 * start_pending marks a start asked for before the page was ready. start_sends counts the starts
 * sent while opening, and ending marks an end sent to the page that is still waiting for its idle
 * report. VoiceCall wraps the state in a mutex and reports the snapshots before and after each
 * command.
 */
#include "shell/voice_state.h"

namespace orv::app::voice {

namespace {

// The page never reports Opening; that phase belongs to the controller alone.
VoicePhase phase_of(OverlayPhase phase) {
  switch (phase) {
    case OverlayPhase::Idle: return VoicePhase::Idle;
    case OverlayPhase::Connecting: return VoicePhase::Connecting;
    case OverlayPhase::Live: return VoicePhase::Live;
    case OverlayPhase::Error: return VoicePhase::Error;
  }
  return VoicePhase::Idle;
}

// A fresh snapshot drops the previous call's error and caption. Clearing ending means the page's
// reports are no longer ignored.
void open_call(VoiceState& s, VoiceSource source) {
  s.snapshot = VoiceSnapshot{};
  s.snapshot.phase = VoicePhase::Opening;
  s.snapshot.source = source;
  s.ending = false;
}

struct Apply {
  VoiceState& s;
  VoicePhase before;

  // From Idle or Error a new call begins. A ready page gets "start" at once, counted as the first
  // send; otherwise the start waits for OverlayReady.
  Transition operator()(const VoiceCommand::Start& c) const {
    if (before == VoicePhase::Idle || before == VoicePhase::Error) {
      open_call(s, c.source);
      if (s.overlay_ready) {
        s.start_sends = 1;
        s.start_pending = false;
        return {PageCommand::Start, PanelAction::Show};
      }
      s.start_pending = true;
      s.start_sends = 0;
      return {std::nullopt, PanelAction::Show};
    }
    if (before == VoicePhase::Opening && s.overlay_ready && !s.start_pending) {
      ++s.start_sends;  // wraps
      return {PageCommand::Start, PanelAction::Show};
    }
    // Still opening and waiting for the page, or connecting or live: only show the panel.
    return {std::nullopt, PanelAction::Show};
  }

  // Ending an idle call only hides the panel. Otherwise the snapshot returns to idle at once, and
  // the page's later reports are ignored until it reports idle itself.
  Transition operator()(const VoiceCommand::End&) const {
    if (before == VoicePhase::Idle) return {std::nullopt, PanelAction::Hide};
    bool was_pending = s.start_pending;
    s.snapshot = VoiceSnapshot{};
    s.start_pending = false;
    s.start_sends = 0;
    // A page that never got "start" has nothing to end.
    s.ending = !was_pending;
    return {was_pending ? std::nullopt : std::optional(PageCommand::End), PanelAction::Hide};
  }

  // Muting means something only in a live call; otherwise the transition is empty.
  Transition operator()(const VoiceCommand::ToggleMute&) const {
    if (before == VoicePhase::Live) return {PageCommand::ToggleMute, PanelAction::None};
    return {};
  }

  // A freshly ready page has no call to end, so ending is cleared, and a start that waited is sent
  // now as the first send.
  Transition operator()(const VoiceCommand::OverlayReady&) const {
    s.overlay_ready = true;
    s.ending = false;
    if (s.start_pending) {
      s.start_pending = false;
      s.start_sends = 1;
      return {PageCommand::Start, PanelAction::None};
    }
    return {};
  }

  // While ending, page reports are dropped until idle arrives, which completes the end. For an
  // idle report while opening: with 0 sends the page simply hasn't had "start" yet; 1 leads to a
  // second start; 2 or more gives up. For example, two idle reports after the first start resend
  // once, then reset and hide.
  Transition operator()(const VoiceCommand::Publish& c) const {
    const OverlaySnapshot& p = c.snapshot;
    bool idle = p.phase == OverlayPhase::Idle;
    if (s.ending) {
      if (idle) {
        s.snapshot = VoiceSnapshot{};
        s.ending = false;
      }
      return {};
    }
    if (before == VoicePhase::Opening && idle) {
      // The page went back to idle before the call came up: "start" once more, then give up.
      if (s.start_sends == 0) return {};
      if (s.start_sends == 1) {
        s.start_sends = 2;
        return {PageCommand::Start, PanelAction::None};
      }
      s.snapshot = VoiceSnapshot{};
      s.start_sends = 0;
      return {std::nullopt, PanelAction::Hide};
    }
    // Otherwise the page's state is mirrored. The source survives until idle, and the counter
    // resets because the call came up or finished.
    s.snapshot.phase = phase_of(p.phase);
    s.snapshot.muted = p.muted;
    s.snapshot.agent_speaking = p.agent_speaking;
    s.snapshot.error = p.error;
    s.snapshot.caption = p.caption;
    if (idle) s.snapshot.source.reset();
    s.start_sends = 0;
    return {std::nullopt, before != VoicePhase::Idle && idle ? PanelAction::Hide : PanelAction::None};
  }

  // The page is gone, so everything resets, overlay_ready included; the next Start then waits for
  // OverlayReady.
  Transition operator()(const VoiceCommand::OverlayClosed&) const {
    s.snapshot = VoiceSnapshot{};
    s.overlay_ready = false;
    s.start_pending = false;
    s.ending = false;
    s.start_sends = 0;
    return {std::nullopt, before == VoicePhase::Idle ? PanelAction::None : PanelAction::Hide};
  }
};

}  // namespace

// A value outside the enumerators maps to "start".
std::string_view page_command_text(PageCommand command) {
  switch (command) {
    case PageCommand::Start: return "start";
    case PageCommand::End: return "end";
    case PageCommand::ToggleMute: return "toggle-mute";
  }
  return "start";
}

// The phase is taken before the visitor runs, so each handler compares against the state before
// the command.
Transition apply_voice_command(VoiceState& state, const VoiceCommand& command) {
  return std::visit(Apply{state, state.snapshot.phase}, command.value);
}

// One lock covers the before, the change and the after, so they are consistent. became_pending is
// true only when start_pending goes from false to true, as for a Start while the page isn't ready.
VoiceCall::Applied VoiceCall::apply(const VoiceCommand& command) {
  std::lock_guard lock(mu_);
  Applied out;
  out.before = state_.snapshot;
  bool was_pending = state_.start_pending;
  out.effects = apply_voice_command(state_, command);
  out.after = state_.snapshot;
  out.became_pending = !was_pending && state_.start_pending;
  return out;
}

VoiceSnapshot VoiceCall::snapshot() const {
  std::lock_guard lock(mu_);
  return state_.snapshot;
}

VoiceState VoiceCall::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool VoiceCall::overlay_ready() const {
  std::lock_guard lock(mu_);
  return state_.overlay_ready;
}

bool VoiceCall::start_pending() const {
  std::lock_guard lock(mu_);
  return state_.start_pending;
}

}  // namespace orv::app::voice
