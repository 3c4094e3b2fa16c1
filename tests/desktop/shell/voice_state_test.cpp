/*
 * Tests apply_voice_command, which changes a VoiceState in place for a VoiceCommand and returns a
 * Transition naming a page command to send, if any, and a panel action. A VoiceState pairs the
 * published snapshot with the overlay_ready, start_pending, ending and start_sends bookkeeping. A
 * table of named rows checks chosen cases. A second test restates the machine as ordered rules,
 * runs every generated state against every command, and requires each rule to be reached at least
 * once. A last test checks what VoiceCall reports as it takes commands.
 */
#include "shell/voice_state.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/voice_snapshot.h"

namespace orv::app::voice {
namespace {

// Appends the four bookkeeping fields to the snapshot's JSON, so a failed comparison shows the
// whole state. The booleans print as 0 or 1, and start_sends prints as a number.
std::string dump(const VoiceState& s) {
  return serialize_voice_snapshot(s.snapshot) + " ready=" + std::to_string(s.overlay_ready) +
         " pending=" + std::to_string(s.start_pending) + " ending=" + std::to_string(s.ending) +
         " sends=" + std::to_string(s.start_sends);
}

// Any phase but Idle gets the Tray source, so a state built here for a busy phase looks as if a
// tray start began it.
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

// Takes its arguments in a different order from in(): source first, then ready, pending, sends,
// and ending last.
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

// An overlay snapshot of the given phase with both flags false and no error or caption.
OverlaySnapshot published(OverlayPhase phase) { return OverlaySnapshot{phase, false, false, std::nullopt, std::nullopt}; }

using VC = VoiceCommand;
constexpr auto kNone = std::nullopt;
constexpr auto Show = PanelAction::Show;
constexpr auto Hide = PanelAction::Hide;
constexpr auto NoPanel = PanelAction::None;

// One hand-picked case: a state, a command, and the state, page command and panel action expected
// after it. kNone means no page command is sent.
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

  VoiceState live_published = in(VoicePhase::Live, true);  // from a publish of live while opening
  live_published.snapshot.source = VoiceSource::App;
  // The publish copies agent_speaking from the speaking overlay snapshot, keeps the App source and
  // puts start_sends back from 1 to 0.
  live_published.snapshot.agent_speaking = true;

  OverlaySnapshot speaking = published(OverlayPhase::Live);
  speaking.agent_speaking = true;
  OverlaySnapshot errored = published(OverlayPhase::Error);
  errored.error = "No microphone";
  // After the error publish in live, mute and caption are gone, because the publish copies muted
  // false and an empty caption from the overlay snapshot. The Tray source stays because the new
  // phase isn't idle.
  VoiceState errored_after = in(VoicePhase::Error, true);
  errored_after.snapshot.error = "No microphone";

  // Worked cases: "start opening wraps" adds one to a uint8_t start_sends of 255 and gets 0. With
  // the page ready, a published idle while opening is ignored after 0 sends, resends Start and
  // counts 2 after 1, and gives up to idle with Hide after 2.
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // apply_voice_command changes its argument in place, so each row works on a copy of its before
    // state.
    VoiceState s = row.before;
    Transition t = apply_voice_command(s, row.command);
    EXPECT_EQ(s, row.after) << dump(s) << "\nwanted " << dump(row.after);
    EXPECT_EQ(t.page, row.page);
    EXPECT_EQ(t.panel, row.panel);
  }
}

// The transition table once more, as rules: for every state (each phase with every combination of
// the flags) and every command (each source of a start, publishes of each phase), the first rule
// whose command and condition match gives the expected state, page command and panel action; a
// pair that no rule matches leaves the state alone, sends nothing and leaves the panel as it is.
struct Rule {
  // Also the key the last check uses to prove every rule was reached.
  const char* name;
  std::size_t command;  // the VoiceCommand alternative it applies to
  // Rules are tried in list order and the first match wins, so a later rule's condition holds only
  // for pairs that no earlier rule took.
  std::function<bool(const VoiceState&, const VoiceCommand&)> when;
  std::function<void(VoiceState&, const VoiceCommand&)> change;  // empty: unchanged
  std::optional<PageCommand> page;
  // Called with the state before the change, since some actions depend on the phase the command
  // found.
  std::function<PanelAction(const VoiceState& before, const VoiceCommand&)> panel;
};

// The variant index of command type T, taken from a default-constructed T, so each command type
// used here must be default-constructible.
template <class T>
std::size_t alternative() {
  return VoiceCommand::Value(T{}).index();
}

// The order of the list is part of the rules: "otherwise" entries rely on the entries above them
// having taken their cases.
std::vector<Rule> transition_rules() {
  auto phase = [](const VoiceState& s) { return s.snapshot.phase; };
  // Safe only for Publish commands; the matching loop checks the command index before calling a
  // rule's condition.
  auto p = [](const VoiceCommand& c) -> const OverlaySnapshot& { return std::get<VC::Publish>(c.value).snapshot; };
  auto p_idle = [p](const VoiceCommand& c) { return p(c).phase == OverlayPhase::Idle; };
  auto always = [](const VoiceState&, const VoiceCommand&) { return true; };
  auto panel = [](PanelAction a) { return [a](const VoiceState&, const VoiceCommand&) { return a; }; };
  auto hide_unless_idle_before = [phase](const VoiceState& before, const VoiceCommand&) {
    return phase(before) == VoicePhase::Idle ? NoPanel : Hide;
  };
  // Resets the whole snapshot, which drops an Error state's error, mute and caption, then sets
  // Opening with the command's source and clears ending. Each start rule sets overlay_ready
  // bookkeeping itself.
  auto open = [](VoiceState& s, const VoiceCommand& c) {
    s.snapshot = VoiceSnapshot{};
    s.snapshot.phase = VoicePhase::Opening;
    s.snapshot.source = std::get<VC::Start>(c.value).source;
    s.ending = false;
  };
  auto idle_or_error = [phase](const VoiceState& s) {
    return phase(s) == VoicePhase::Idle || phase(s) == VoicePhase::Error;
  };
  const std::size_t start = alternative<VC::Start>(), end = alternative<VC::End>(),
                    mute = alternative<VC::ToggleMute>(), ready = alternative<VC::OverlayReady>(),
                    publish = alternative<VC::Publish>(), closed = alternative<VC::OverlayClosed>();
  return {
      {"start from idle or error, page ready", start,
       [=](const VoiceState& s, const VoiceCommand&) { return idle_or_error(s) && s.overlay_ready; },
       [=](VoiceState& s, const VoiceCommand& c) {
         // The page is ready, so Start is sent now and counted as the first send.
         open(s, c);
         s.start_sends = 1;
         s.start_pending = false;
       },
       PageCommand::Start, panel(Show)},
      {"start from idle or error, page not ready", start,
       [=](const VoiceState& s, const VoiceCommand&) { return idle_or_error(s) && !s.overlay_ready; },
       [=](VoiceState& s, const VoiceCommand& c) {
         // The page isn't ready, so the Start waits; the "ready with a start pending" rule sends
         // it once OverlayReady arrives.
         open(s, c);
         s.start_pending = true;
         s.start_sends = 0;
       },
       kNone, panel(Show)},
      {"start while opening, page ready, nothing pending", start,
       [=](const VoiceState& s, const VoiceCommand&) {
         // Only a ready page with nothing pending gets Start again. The source stays that of the
         // first start. The cast wraps 255 + 1 to 0.
         return phase(s) == VoicePhase::Opening && s.overlay_ready && !s.start_pending;
       },
       [](VoiceState& s, const VoiceCommand&) { s.start_sends = static_cast<std::uint8_t>(s.start_sends + 1); },
       PageCommand::Start, panel(Show)},
      {"start while opening, otherwise", start,
       [=](const VoiceState& s, const VoiceCommand&) { return phase(s) == VoicePhase::Opening; }, {}, kNone,
       panel(Show)},
      {"start while connecting or live", start,
       [=](const VoiceState& s, const VoiceCommand&) {
         // A call already under way is left alone; like every Start, this still shows the panel.
         return phase(s) == VoicePhase::Connecting || phase(s) == VoicePhase::Live;
       },
       {}, kNone, panel(Show)},
      {"end while idle", end, [=](const VoiceState& s, const VoiceCommand&) { return phase(s) == VoicePhase::Idle; },
       {}, kNone, panel(Hide)},
      {"end while a start is pending", end, [](const VoiceState& s, const VoiceCommand&) { return s.start_pending; },
       [](VoiceState& s, const VoiceCommand&) {
         // Nothing reached the page yet, so no End is sent and ending stays false; overlay_ready
         // is kept.
         s.snapshot = VoiceSnapshot{};
         s.start_pending = false;
         s.start_sends = 0;
         s.ending = false;
       },
       kNone, panel(Hide)},
      {"end otherwise", end, always,
       [](VoiceState& s, const VoiceCommand&) {
         s.snapshot = VoiceSnapshot{};
         s.start_pending = false;
         s.start_sends = 0;
         // An End went to the page, so publishes are filtered by the ending rules until the page
         // reports idle.
         s.ending = true;
       },
       PageCommand::End, panel(Hide)},
      {"mute while live", mute, [=](const VoiceState& s, const VoiceCommand&) { return phase(s) == VoicePhase::Live; },
       {}, PageCommand::ToggleMute, panel(NoPanel)},
      // A mute in any other phase: no rule, nothing happens.
      {"ready with a start pending", ready, [](const VoiceState& s, const VoiceCommand&) { return s.start_pending; },
       [](VoiceState& s, const VoiceCommand&) {
         // The deferred Start goes out now and counts as the first send; the snapshot keeps its
         // Opening phase and source.
         s.overlay_ready = true;
         s.start_pending = false;
         s.ending = false;
         s.start_sends = 1;
       },
       PageCommand::Start, panel(NoPanel)},
      {"ready otherwise", ready, always,
       [](VoiceState& s, const VoiceCommand&) {
         // Even without a pending start, a (re)loaded page clears ending. For example, idle with
         // ending set becomes plain idle, ready.
         s.overlay_ready = true;
         s.ending = false;
       },
       kNone, panel(NoPanel)},
      {"publish idle while ending", publish,
       [=](const VoiceState& s, const VoiceCommand& c) { return s.ending && p_idle(c); },
       [](VoiceState& s, const VoiceCommand&) {
         // The page confirmed the End: the snapshot resets and ending clears, while start_sends is
         // left as it was.
         s.snapshot = VoiceSnapshot{};
         s.ending = false;
       },
       kNone, panel(NoPanel)},
      {"publish of another phase while ending (dropped)", publish,
       [](const VoiceState& s, const VoiceCommand&) { return s.ending; }, {}, kNone, panel(NoPanel)},
      {"publish idle while opening, start not sent", publish,
       [=](const VoiceState& s, const VoiceCommand& c) {
         // With no Start sent yet, a page reporting idle is expected and ignored. These opening
         // rules see only states with ending false, since the ending rules come first.
         return phase(s) == VoicePhase::Opening && p_idle(c) && s.start_sends == 0;
       },
       {}, kNone, panel(NoPanel)},
      {"publish idle while opening, start sent once", publish,
       [=](const VoiceState& s, const VoiceCommand& c) {
         // The page was idle after one Start, so Start is sent once more and counted as 2.
         return phase(s) == VoicePhase::Opening && p_idle(c) && s.start_sends == 1;
       },
       [](VoiceState& s, const VoiceCommand&) { s.start_sends = 2; }, PageCommand::Start, panel(NoPanel)},
      {"publish idle while opening, start sent twice or more", publish,
       [=](const VoiceState& s, const VoiceCommand& c) { return phase(s) == VoicePhase::Opening && p_idle(c); },
       [](VoiceState& s, const VoiceCommand&) {
         // After two or more Starts (including 255), the call gives up: back to an empty snapshot
         // with the panel hidden, while overlay_ready and start_pending are kept.
         s.snapshot = VoiceSnapshot{};
         s.start_sends = 0;
       },
       kNone, panel(Hide)},
      {"publish otherwise", publish, always,
       [=](VoiceState& s, const VoiceCommand& c) {
         const OverlaySnapshot& o = p(c);
         // Indexed by OverlayPhase's integer value, so the test relies on OverlayPhase being
         // ordered Idle, Connecting, Live, Error.
         const VoicePhase phases[] = {VoicePhase::Idle, VoicePhase::Connecting, VoicePhase::Live, VoicePhase::Error};
         s.snapshot.phase = phases[static_cast<int>(o.phase)];
         s.snapshot.muted = o.muted;
         s.snapshot.agent_speaking = o.agent_speaking;
         s.snapshot.error = o.error;
         s.snapshot.caption = o.caption;
         // The source survives any other publish. For example, "publish idle with an error" on a
         // live state leaves an Idle snapshot that still holds the error "Hung up" but has no
         // source.
         if (o.phase == OverlayPhase::Idle) s.snapshot.source.reset();
         s.start_sends = 0;
       },
       kNone,
       [=](const VoiceState& before, const VoiceCommand& c) {
         // Opening never reaches this rule with an idle publish, so in practice Connecting, Live
         // or Error going idle hides the panel.
         return phase(before) != VoicePhase::Idle && p_idle(c) ? Hide : NoPanel;
       }},
      {"overlay closed", closed, always,
       [](VoiceState& s, const VoiceCommand&) {
         // The page is gone, so everything resets, including overlay_ready. A later Start then
         // waits for OverlayReady again.
         s.snapshot = VoiceSnapshot{};
         s.overlay_ready = false;
         s.start_pending = false;
         s.ending = false;
         s.start_sends = 0;
       },
       kNone, hide_unless_idle_before},
  };
}

// 5 phases by 8 flag combinations by 4 send counts make 160 states. Against the 12 commands that
// is 1920 pairs, many of which the real flow may never produce, such as Idle with a start pending.
TEST(VoiceTransitions, EveryStateTimesEveryCommandFollowsTheTable) {
  std::vector<VoiceState> states;
  for (VoicePhase phase :
       {VoicePhase::Idle, VoicePhase::Opening, VoicePhase::Connecting, VoicePhase::Live, VoicePhase::Error}) {
    // Bit 1 sets overlay_ready, bit 2 start_pending and bit 4 ending.
    for (int flags = 0; flags < 8; ++flags) {
      // 0, 1 and 2 are the counts the publish rules tell apart, and 255 reaches the wrap of a
      // start resend.
      for (std::uint8_t sends : {0, 1, 2, 255}) {
        VoiceState s = in(phase, flags & 1, flags & 2, flags & 4, sends);
        // Busy phases carry a mute, a speaking agent and a caption, so a rule that resets or
        // copies the snapshot shows up in the comparison.
        if (phase != VoicePhase::Idle && phase != VoicePhase::Opening) {
          s.snapshot.muted = true;
          s.snapshot.agent_speaking = true;
          s.snapshot.caption = Caption{Speaker::Agent, "Hello"};
        }
        if (phase == VoicePhase::Error) s.snapshot.error = "No microphone";
        states.push_back(s);
      }
    }
  }
  OverlaySnapshot live = published(OverlayPhase::Live);
  live.agent_speaking = true;
  live.caption = Caption{Speaker::You, "Hi"};
  OverlaySnapshot error = published(OverlayPhase::Error);
  error.error = "Microphone lost";
  // An idle publish carrying an error checks that the error is copied even onto an idle snapshot.
  OverlaySnapshot idle_with_error = published(OverlayPhase::Idle);
  idle_with_error.error = "Hung up";
  const std::vector<std::pair<std::string, VoiceCommand>> commands = {
      {"start (app)", VC::Start{VoiceSource::App}},
      {"start (tray)", VC::Start{VoiceSource::Tray}},
      {"start (wake word)", VC::Start{VoiceSource::WakeWord}},
      {"end", VC::End{}},
      {"toggle mute", VC::ToggleMute{}},
      {"overlay ready", VC::OverlayReady{}},
      {"publish idle", VC::Publish{published(OverlayPhase::Idle)}},
      {"publish idle with an error", VC::Publish{idle_with_error}},
      {"publish connecting", VC::Publish{published(OverlayPhase::Connecting)}},
      {"publish live", VC::Publish{live}},
      {"publish error", VC::Publish{error}},
      {"overlay closed", VC::OverlayClosed{}},
  };

  const std::vector<Rule> rules = transition_rules();
  std::set<std::string> used;
  for (const auto& before : states) {
    for (const auto& [command_name, command] : commands) {
      const Rule* rule = nullptr;
      for (const auto& r : rules) {
        // The index test runs first, so a condition that reads a Publish payload never sees
        // another command.
        if (r.command == command.value.index() && r.when(before, command)) {
          rule = &r;
          break;
        }
      }
      // With no rule matched, the expected state is the unchanged state and the expected effects
      // are a default Transition.
      VoiceState want = before;
      Transition want_effects;
      if (rule != nullptr) {
        used.insert(rule->name);
        // An empty change means the rule leaves the state as it found it.
        if (rule->change) rule->change(want, command);
        want_effects = {rule->page, rule->panel(before, command)};
      }
      VoiceState got = before;
      Transition effects = apply_voice_command(got, command);
      // Reports the pair, the rule that was chosen and both outcomes in full, printing the panel
      // action as its integer value.
      EXPECT_TRUE(got == want && effects == want_effects)
          << command_name << " in " << dump(before) << " (" << (rule ? rule->name : "no rule") << ")\n got "
          << dump(got) << " page=" << (effects.page ? page_command_text(*effects.page) : "none")
          << " panel=" << static_cast<int>(effects.panel) << "\nwant " << dump(want)
          << " page=" << (want_effects.page ? page_command_text(*want_effects.page) : "none")
          << " panel=" << static_cast<int>(want_effects.panel);
    }
  }
  // Every rule was reached by some pair: the states and commands above cover the whole table.
  for (const auto& rule : rules) EXPECT_TRUE(used.contains(rule.name)) << rule.name;
}

// VoiceCall's apply reports the snapshots before and after, and whether this command made a start
// pending.
TEST(VoiceTransitions, AStartThatWaitsIsPendingOnceAndTheCallReportsIt) {
  VoiceCall call;
  auto first = call.apply(VoiceCommand::Start{VoiceSource::Tray});
  EXPECT_TRUE(first.became_pending);
  EXPECT_EQ(first.before, VoiceSnapshot{});
  EXPECT_EQ(first.after.phase, VoicePhase::Opening);
  // The second Start meets Opening with a start already pending, so nothing changes and nothing is
  // reported.
  EXPECT_FALSE(call.apply(VoiceCommand::Start{VoiceSource::Tray}).became_pending) << "already pending";
  (void)call.apply(VoiceCommand::End{});
  // The End cleared the pending start, so a new Start with the page still not ready becomes
  // pending again.
  EXPECT_TRUE(call.apply(VoiceCommand::Start{VoiceSource::App}).became_pending);
  (void)call.apply(VoiceCommand::OverlayReady{});
  // OverlayReady marks the page ready and sends the waiting Start, which clears the pending flag.
  EXPECT_TRUE(call.overlay_ready());
  EXPECT_FALSE(call.start_pending());
}

}  // namespace
}  // namespace orv::app::voice
