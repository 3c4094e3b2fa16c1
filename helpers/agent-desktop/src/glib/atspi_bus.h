// The accessibility bus spoken to directly (libdbus, the library libatspi itself speaks over), so
// that a read of a big window costs what its controls cost, not one wait per question: calls are
// sent ahead without waiting for their answers, and each answer is handled as it comes.
//
// libatspi asks no program anything here (only its role names are used): it asks every
// application it meets for its whole cache (GetItems) as a side effect, which keeps a program with
// thousands of controls busy for seconds (with 20,000, for most of a minute) before it answers the
// first real question, and on after a run has ended. Nor is an application's own connection used
// (GetApplicationBusAddress): the toolkit's side keeps something of every such connection for
// good, and each later question costs the program more, while the bus costs the same every time.
//
// A program that stops answering costs a call's time limit, not the whole run: when calls to it
// have gone unanswered for kCallLimit, it is asked its root's role; when that also goes unanswered
// for kCallLimit, the program counts as not responding and every call to it fails. When the
// question is answered, the program was only busy: calls it skipped before the question fail, and
// the others carry on. A program that doesn't answer but is seen working (its processor time
// grows, as when a toolkit first lists thousands of controls on a loaded machine) is waited for a
// limit at a time, up to kBusyLimit of silence.
//
// Thread-safety: none; one thread drives a Bus.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_api.h"

namespace agent_desktop::atspi {

using Clock = std::chrono::steady_clock;

// How long a program may leave calls unanswered before it is asked whether it still answers.
inline constexpr std::chrono::milliseconds kCallLimit{2000};
// The longest silence of a program that is seen working.
inline constexpr std::chrono::milliseconds kBusyLimit{15000};

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// An accessibility object: its application's name on the bus and its object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

// A property's value as far as this helper reads them.
struct Variant {
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
  std::optional<double> real;
};

// One answer, read by what its call returns. A reader given an answer of another shape (an
// error, a program that answers oddly) gives nothing, never a crash.
class Reply {
 public:
  explicit Reply(DBusMessage* message) : message_(message) {}
  [[nodiscard]] bool ok() const;
  [[nodiscard]] std::optional<std::string> text(std::size_t max) const;       // (s)
  [[nodiscard]] std::optional<std::uint32_t> uint32() const;                   // (u)
  [[nodiscard]] std::optional<bool> boolean() const;                           // (b)
  [[nodiscard]] std::vector<std::int64_t> numbers() const;                     // (i), (ii), ...
  [[nodiscard]] std::optional<ObjectRef> object() const;                       // ((so))
  [[nodiscard]] std::vector<ObjectRef> objects(std::size_t max) const;         // (a(so))
  [[nodiscard]] std::vector<std::string> texts(std::size_t max) const;         // (as)
  [[nodiscard]] std::optional<std::uint64_t> bits() const;                     // (au), two 32-bit words
  [[nodiscard]] std::map<std::string, std::string> text_map(std::size_t max) const;  // (a{ss})
  [[nodiscard]] std::map<std::string, Variant> properties(std::size_t max_bytes) const;  // (a{sv})
  [[nodiscard]] Variant value(std::size_t max_bytes) const;                   // (v)
  [[nodiscard]] std::optional<Rect> rect() const;                             // ((iiii))

 private:
  DBusMessage* message_;
};

// What a call sends besides its target: numbers and texts, in order.
struct Arg {
  int type = DBUS_TYPE_INT32;  // DBUS_TYPE_INT32, DBUS_TYPE_UINT32 or DBUS_TYPE_STRING
  std::int64_t number = 0;
  std::string text;
};
[[nodiscard]] inline Arg int_arg(std::int64_t n) { return Arg{DBUS_TYPE_INT32, n, {}}; }
[[nodiscard]] inline Arg uint_arg(std::int64_t n) { return Arg{DBUS_TYPE_UINT32, n, {}}; }
[[nodiscard]] inline Arg text_arg(std::string s) { return Arg{DBUS_TYPE_STRING, 0, std::move(s)}; }

using Handler = std::function<void(const Reply&)>;

// The failure when the accessibility bus can't be joined.
[[nodiscard]] Failure unreachable_bus();

enum class Waited {
  Answered,  // answers were handled (or nothing is in flight)
  Deadline,  // the deadline passed first
};

class Bus {
 public:
  // Joins the accessibility bus at that address.
  [[nodiscard]] static Result<std::unique_ptr<Bus>> open(const std::string& address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Sends a call; the handler runs with its answer from wait(), or with an error when the program
  // doesn't answer or goes away.
  void call(const ObjectRef& target, const char* interface, const char* method, std::vector<Arg> args,
            Handler handler);
  // A property of the object (Properties.Get).
  void get_property(const ObjectRef& target, const char* interface, const char* name, Handler handler);

  // Handles the answers that have come, waiting for some until the deadline when none has.
  Waited wait(Clock::time_point deadline);
  // Waits until every call has its answer; false when the deadline passed first.
  bool finish(Clock::time_point deadline);
  // Drops the calls in flight without running their handlers (their answers are ignored), for a
  // reader that stops before every answer came.
  void forget();

  [[nodiscard]] std::size_t in_flight() const { return pending_.size() + failed_.size(); }
  // Whether an application (that one) stopped answering during this Bus's life.
  [[nodiscard]] bool no_reply() const { return no_reply_; }
  [[nodiscard]] bool no_reply(const std::string& app) const;
  // How long the application has left calls unanswered (zero when none is in flight).
  [[nodiscard]] Clock::duration silent_for(const std::string& app) const;
  // The bus's own id for this run of it: a bus started again has another. Empty when it gives none.
  [[nodiscard]] std::string server_id() const;

 private:
  struct Pending {
    std::string app;
    Clock::time_point sent;
    Handler handler;
    bool probe = false;
  };
  struct AppState {
    Clock::time_point last_answer{};
    std::optional<Clock::time_point> probe_sent;  // when it was asked whether it still answers
    Clock::time_point probe_deadline{};           // silence until then: not responding (unless at work)
    std::optional<long> pid;                      // the program, once asked of the bus
    std::optional<unsigned long long> cpu;        // its processor time when last looked at
    std::size_t in_flight = 0;
    bool gone = false;  // not responding: calls to it fail at once
  };

  explicit Bus(DBusConnection* bus);
  AppState& app(const std::string& name);
  void send(const std::string& app, DBusMessage* message, Handler handler, bool probe);
  void answer(dbus_uint32_t serial, DBusMessage* reply);
  void drop_app_calls(const std::string& app, std::optional<Clock::time_point> sent_before);
  bool pump();
  void watch(Clock::time_point now);
  bool working(AppState& a);
  Clock::time_point next_check() const;

  DBusConnection* bus_;
  std::map<std::string, AppState> apps_;
  std::map<dbus_uint32_t, Pending> pending_;  // by serial
  std::vector<Pending> failed_;  // answered with an error at the next wait
  bool no_reply_ = false;
};

}  // namespace agent_desktop::atspi
