// The accessibility tree through AT-SPI: windows' controls, their roles, states, values and
// actions, and acting on one control.
//
// Everything goes over the bus directly (atspi_bus.h, atspi_reader.h): windows are found, read
// and searched many calls in flight at a time; one control, once its ref is resolved, is asked
// one step at a time, each step's answers awaited. Every call asks the application afresh.
#include <gio/gio.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "cli.h"
#include "glib/atspi_node.h"
#include "glib/atspi_reader.h"
#include "glib/glib_module.h"
#include "roles.h"

namespace agent_desktop {
namespace {

using atspi::Clock;
using atspi::ObjectRef;
using atspi::Reply;

// The longest one step on a control waits for its answers: a busy program is waited for while
// it is seen working, up to the bus's limit of silence (atspi_bus.h).
constexpr auto kStepLimit = atspi::kBusyLimit + 2 * atspi::kCallLimit;

// The failure for a ref whose object is gone, used both when the search finds nothing and when a
// fresh read says defunct.
Failure gone_failure() {
  return Failure{std::string(code::kUnknownRef), "That control no longer exists.",
                 "Read the window again and use the new refs."};
}

// Handles are indexes into windows_ or elements_, which only grow, so each handle stays valid for
// the run. Every method but connect, bus_run and text_state uses bus_ unchecked, so connect must
// have succeeded first.
class AtspiTree final : public Accessibility {
 public:
  // Once connected, later calls return at once; a failed open leaves connected_ false, so a later
  // call tries again. Only the session-bus branch waits, up to within.
  Result<void> connect(const std::optional<std::string>& x_bus_address, std::chrono::milliseconds within) override {
    if (connected_) return {};
    std::string address;
    if (const char* set = g_getenv("AT_SPI_BUS_ADDRESS"); set != nullptr && *set != '\0') {
      address = set;
    } else if (x_bus_address && !x_bus_address->empty()) {
      address = *x_bus_address;
    } else {
      auto asked = ask_session_bus(within);
      if (!asked) return std::unexpected(asked.error());
      address = *asked;
    }
    auto bus = atspi::Bus::open(address);
    if (!bus) return std::unexpected(bus.error());
    bus_ = std::move(*bus);
    connected_ = true;
    return {};
  }

  // Empty until connect has opened the bus.
  std::string bus_run() override { return bus_ ? bus_->server_id() : std::string(); }

  // Every call appends a new handle, so the same X window asked for twice gets two handles; the
  // search's errors pass through unchanged.
  Result<int> window(const WindowFacts& facts, std::chrono::steady_clock::time_point deadline) override {
    auto found = atspi::find_window(*bus_, facts, deadline);
    if (!found) return std::unexpected(found.error());
    windows_.push_back(std::move(*found));
    return static_cast<int>(windows_.size()) - 1;
  }

  // A bad handle fails as INTERNAL before any bus traffic.
  Result<NodeList> tree(int window, const TreeLimits& limits) override {
    auto w = window_of(window);
    if (!w) return std::unexpected(w.error());
    return atspi::read_tree(*bus_, **w, limits);
  }

  Result<NodeList> find(int window, const FindQuery& query, const TreeLimits& limits) override {
    auto w = window_of(window);
    if (!w) return std::unexpected(w.error());
    std::vector<atspi::StateTest> states;
    // All state names are translated before the search starts, so an unknown one fails as BAD_ARGS
    // without asking the application; the name is cut to 40 bytes in the message.
    for (const auto& [name, value] : query.states) {
      auto s = state_from_name(name);
      if (!s)
        return fail(code::kBadArgs, "There is no state called \"" + name.substr(0, 40) + "\".",
                    "Use states such as focused, enabled, visible, editable, selected or checked.");
      states.push_back(atspi::StateTest{*s, value});
    }
    return atspi::find_nodes(*bus_, **w, query, states, limits);
  }

  Result<int> resolve(const RefTarget& target, const TreeLimits& limits) override {
    // The outer error is a failed search; an empty inner answer means no object is there now,
    // reported as an unknown ref.
    auto found = atspi::find_object(*bus_, ObjectRef{target.bus, target.path}, target.index_path, limits);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(gone_failure());
    elements_.push_back(std::move(**found));
    return static_cast<int>(elements_.size()) - 1;
  }

  Result<NodeInfo> describe(int element) override {
    auto e = element_of(element);
    if (!e) return std::unexpected(e.error());
    // Read afresh within kStepLimit; an object the application marks defunct counts as gone rather
    // than being described.
    auto n = atspi::read_object(*bus_, **e, Clock::now() + kStepLimit);
    if (!n) return std::unexpected(n.error());
    if (n->defunct) return std::unexpected(gone_failure());
    return std::move(*n);
  }

  // Three rounds, each awaited before the next: the action count, then every action's name in one
  // batch, then DoAction on the index of the first name equal to the wanted one without regard to
  // ASCII case.
  Result<void> do_action(int element, std::string_view action) override {
    auto e = element_of(element);
    if (!e) return std::unexpected(e.error());
    const ObjectRef& o = (*e)->object;
    std::optional<std::int64_t> count;
    // count stays empty when the reply carries no number, which is reported as offering no
    // actions.
    bus_->get_property(o, atspi::kAction, "NActions", [&count](const Reply& r) { count = r.value(0).number; });
    if (auto a = answered(o); !a) return a;
    if (!count) return fail(code::kActionFailed, "The control offers no actions.");
    // The count is clamped to 0..kMaxActions: a negative count asks for no names, a larger one for
    // kMaxActions at most.
    std::vector<std::string> names(static_cast<std::size_t>(std::clamp<std::int64_t>(*count, 0, kMaxActions)));
    for (std::size_t i = 0; i < names.size(); ++i)
      bus_->call(o, atspi::kAction, "GetName", {atspi::int_arg(static_cast<std::int64_t>(i))},
                 [&names, i](const Reply& r) { names[i] = r.text(kMaxActionBytes).value_or(""); });
    if (auto a = answered(o); !a) return a;
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const std::string& name) { return ascii_lower(name) == ascii_lower(action); });
    // With no matching name, done stays empty and the result is the same failure as a refused
    // action.
    std::optional<bool> done;
    if (it != names.end()) {
      bus_->call(o, atspi::kAction, "DoAction", {atspi::int_arg(it - names.begin())},
                 [&done](const Reply& r) { done = r.boolean(); });
      if (auto a = answered(o); !a) return a;
    }
    if (!done.value_or(false))
      return fail(code::kActionFailed, "The control didn't carry out \"" + std::string(action) + "\".",
                  "Read the window again; the control may have changed.");
    return {};
  }

  Result<void> focus(int element) override {
    auto e = element_of(element);
    if (!e) return std::unexpected(e.error());
    const ObjectRef& o = (*e)->object;
    std::optional<bool> ok;
    // ok stays empty when the reply holds no boolean, reported as unable; false is reported as
    // refused.
    bus_->call(o, atspi::kComponent, "GrabFocus", {}, [&ok](const Reply& r) { ok = r.boolean(); });
    if (auto a = answered(o); !a) return a;
    if (!ok) return fail(code::kActionFailed, "The control can't take the keyboard focus.");
    if (!*ok) return fail(code::kActionFailed, "The control didn't take the keyboard focus.");
    return {};
  }

  Result<TextCaret> text_caret(int element) override {
    auto e = element_of(element);
    if (!e) return std::unexpected(e.error());
    // A failed CharacterCount read means no text and becomes ACTION_FAILED, while a silent program
    // stays NOT_RESPONDING.
    auto where = caret_of((*e)->object);
    if (!where) return std::unexpected(where.error());
    if (!*where) return fail(code::kActionFailed, "The control holds no text.");
    return **where;
  }

  Result<void> set_caret(int element, int offset) override {
    auto e = element_of(element);
    if (!e) return std::unexpected(e.error());
    const ObjectRef& o = (*e)->object;
    std::optional<bool> ok;
    // The offset goes to the application unchecked against the text's length; an empty ok is
    // reported as holding no text.
    bus_->call(o, atspi::kText, "SetCaretOffset", {atspi::int_arg(offset)}, [&ok](const Reply& r) { ok = r.boolean(); });
    if (auto a = answered(o); !a) return a;
    if (!ok) return fail(code::kActionFailed, "The control holds no text.");
    if (!*ok) return fail(code::kActionFailed, "The control didn't move its caret.");
    return {};
  }

  // Each step is awaited before the next: GetInterfaces must list EditableText, then the caret is
  // read, any selection deleted, then the text inserted. E.g. a selection 3..7 is deleted and the
  // text goes in at 3; with none it goes at the caret.
  Result<void> insert_text(int element, std::string_view text) override {
    auto e = element_of(element);
    if (!e) return std::unexpected(e.error());
    const ObjectRef& o = (*e)->object;
    std::uint32_t interfaces = 0;
    bus_->call(o, atspi::kAccessible, "GetInterfaces", {}, [&interfaces](const Reply& r) {
      for (const auto& name : r.texts(64)) interfaces |= interface_flag(name);
    });
    if (auto a = answered(o); !a) return a;
    if ((interfaces & kHasEditableText) == 0) return fail(code::kActionFailed, "The control doesn't take text.");
    auto caret = caret_of(o);
    if (!caret) return std::unexpected(caret.error());
    // No text reading gives caret -1, as does caret_of when neither caret nor length is known;
    // either way the text goes in at offset 0.
    const TextCaret where = caret->value_or(TextCaret{.caret = -1});
    int at = std::max(where.caret, 0);
    if (where.has_selection()) {
      std::optional<bool> removed;
      bus_->call(o, atspi::kEditableText, "DeleteText",
                 {atspi::int_arg(where.selection_start), atspi::int_arg(where.selection_end)},
                 [&removed](const Reply& r) { removed = r.boolean(); });
      if (auto a = answered(o); !a) return a;
      if (!removed.value_or(false))
        return fail(code::kActionFailed, "The control didn't let its selected text be replaced, so nothing was typed.",
                    "Click into it and type again.");
      at = where.selection_start;
    }
    std::optional<bool> ok;
    // The last argument is text.size(), the UTF-8 byte count, not a character count.
    bus_->call(o, atspi::kEditableText, "InsertText",
               {atspi::int_arg(at), atspi::text_arg(std::string(text)),
                atspi::int_arg(static_cast<std::int64_t>(text.size()))},
               [&ok](const Reply& r) { ok = r.boolean(); });
    if (auto a = answered(o); !a) return a;
    // A refused insert after a successful delete has already lost the selected text, so it gets
    // its own message.
    if (!ok.value_or(false) && where.has_selection())
      return fail(code::kActionFailed, "The control's selected text was removed, but it didn't take the new text.",
                  "Read the window again before typing there.");
    if (!ok.value_or(false)) return fail(code::kActionFailed, "The control didn't take the text.", "Click into it and type again.");
    return {};
  }

  // GetState is queued with caret_of's reads and all are waited for only until `until`; no bus, an
  // unanswered call, no text, an unknown length or no states leave read false instead of failing.
  TextState text_state(const std::string& bus, const std::string& path,
                       std::chrono::steady_clock::time_point until) override {
    TextState out;
    if (!bus_) return out;
    const ObjectRef o{bus, path};
    std::optional<std::uint64_t> states;
    bus_->call(o, atspi::kAccessible, "GetState", {}, [&states](const Reply& r) { states = r.bits(); });
    auto caret = caret_of(o, until);
    if (!caret || !*caret || !states || (*caret)->length < 0) return out;
    out.read = true;
    out.caret = **caret;
    // GetState's answer is a bit set indexed by AT-SPI state numbers; only the focused bit is
    // taken.
    out.focused = ((*states >> ATSPI_STATE_FOCUSED) & 1U) != 0;
    return out;
  }

 private:
  // Opens a private session-bus connection only for GetAddress on org.a11y.Bus and closes it at
  // once; no address, no connection, no answer and an empty answer all give the same
  // NO_ACCESSIBILITY failure.
  static Result<std::string> ask_session_bus(std::chrono::milliseconds within) {
    const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    auto missing = [] {
      return fail(code::kNoAccessibility,
                  "This session has no accessibility bus (AT-SPI), so windows' controls can't be read.",
                  "Use pictures and clicks at points instead, or run the helper in a desktop session with a session "
                  "bus.");
    };
    if (session == nullptr || *session == '\0') return missing();
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        session,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (bus == nullptr) {
      g_clear_error(&e);
      return missing();
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(within.count()), nullptr, &e);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_clear_error(&e);
      return missing();
    }
    const gchar* address = nullptr;
    // "&s" borrows the string from reply, so it is copied into out before the reply is released.
    g_variant_get(reply, "(&s)", &address);
    std::string out = address != nullptr ? address : "";
    g_variant_unref(reply);
    if (out.empty()) return missing();
    return out;
  }

  // Waits for the answers to the calls just sent; a program that leaves them unanswered isn't
  // responding.
  Result<void> answered(const ObjectRef& o, std::optional<Clock::time_point> until = std::nullopt) {
    // The deadline defaults to kStepLimit from now; forget runs whether or not every answer came,
    // and either a timeout or the bus marking that application as unreplying is NOT_RESPONDING.
    const bool all = bus_->finish(until.value_or(Clock::now() + kStepLimit));
    bus_->forget();
    if (!all || bus_->no_reply(o.bus)) return std::unexpected(atspi::not_responding());
    return {};
  }

  // The length, the caret and the first selection of a control's text; where the program gives no
  // caret, the end of the text (-1 when it doesn't give that either). None when it holds no text.
  Result<std::optional<TextCaret>> caret_of(const ObjectRef& o,
                                            std::optional<Clock::time_point> until = std::nullopt) {
    std::optional<std::int64_t> length;
    std::optional<std::int64_t> caret;
    std::vector<std::int64_t> selections;
    std::vector<std::int64_t> first;
    bool text = false;
    // All four reads are queued before the single wait; text is set only from whether the
    // CharacterCount read succeeded.
    bus_->get_property(o, atspi::kText, "CharacterCount", [&](const Reply& r) {
      text = r.ok();
      length = r.value(0).number;
    });
    bus_->get_property(o, atspi::kText, "CaretOffset", [&caret](const Reply& r) { caret = r.value(0).number; });
    bus_->call(o, atspi::kText, "GetNSelections", {}, [&selections](const Reply& r) { selections = r.numbers(); });
    bus_->call(o, atspi::kText, "GetSelection", {atspi::int_arg(0)}, [&first](const Reply& r) { first = r.numbers(); });
    if (auto a = answered(o, until); !a) return std::unexpected(a.error());
    if (!text) return std::optional<TextCaret>();
    // Clamps to [-1, INT_MAX], so a count too large for int stays positive.
    auto whole = [](std::optional<std::int64_t> n, int otherwise) {
      return n ? static_cast<int>(std::clamp<std::int64_t>(*n, -1, std::numeric_limits<int>::max())) : otherwise;
    };
    TextCaret out;
    out.length = whole(length, -1);
    out.caret = whole(caret, -1);
    // E.g. length 12 and no caret give caret 12; with no length either it stays -1.
    if (out.caret < 0) out.caret = out.length;
    // The first selection counts only when one is reported and GetSelection(0) gives two offsets
    // with start >= 0 and end > start: [3, 7] is kept, [5, 5] leaves 0..0.
    if (!selections.empty() && selections[0] > 0 && first.size() == 2 && first[0] >= 0 && first[1] > first[0]) {
      out.selection_start = whole(first[0], 0);
      out.selection_end = whole(first[1], 0);
    }
    return std::optional<TextCaret>(out);
  }

  // Out-of-range handles, negative ones included, are INTERNAL, since handles come only from
  // window and resolve.
  static Result<const atspi::Placed*> handle(const std::vector<atspi::Placed>& handles, int h) {
    if (h < 0 || static_cast<std::size_t>(h) >= handles.size())
      return fail(code::kInternal, "An accessibility handle was lost.");
    return &handles[static_cast<std::size_t>(h)];
  }
  Result<const atspi::Placed*> element_of(int h) const { return handle(elements_, h); }
  Result<const atspi::Placed*> window_of(int h) const { return handle(windows_, h); }

  bool connected_ = false;
  std::unique_ptr<atspi::Bus> bus_;
  std::vector<atspi::Placed> windows_;   // window handles (window, tree, find)
  std::vector<atspi::Placed> elements_;  // element handles (resolve and what acts on one)
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() { return std::make_unique<AtspiTree>(); }

}  // namespace agent_desktop
