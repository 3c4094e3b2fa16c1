/*
 * Sends calls over one private libdbus connection and tracks them until each is answered, failed
 * or dropped. Reply is a read-only view of one answer message: each reader checks the message's
 * shape and gives nothing for any other. call and get_property build a message and hand it to
 * send, which files the handler in pending_ by serial or, when it can't go out, in failed_. wait
 * drives pump, which runs failed_ first, then matches returns and errors to pending_ in answer.
 * watch and working decide, per application, when silence brings a probe and when the application
 * is given up, with drop_app_calls moving its calls to failed_.
 */
#include "glib/atspi_bus.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "process_stat.h"

namespace agent_desktop::atspi {
namespace {

// Cuts to at most max bytes without splitting a UTF-8 character: when the byte at the cut is a
// continuation byte (10xxxxxx), the cut moves back to that character's first byte. For "abé"
// (bytes a, b, C3, A9) and max 3, out[3] is A9, so end becomes 2 and "ab" is kept. A null string
// reads as empty.
std::string cut_text(const char* s, std::size_t max) {
  std::string out = s != nullptr ? s : "";
  if (out.size() <= max) return out;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

// The iterator at the answer's first value when the answer is a method return.
bool first_value(DBusMessage* m, DBusMessageIter& it) {
  // False for a null message, an error reply, and a return with no values, since the iterator
  // can't be set on an empty body.
  return m != nullptr && dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
         dbus_message_iter_init(m, &it) != FALSE;
}

bool is(DBusMessageIter& it, int type) { return dbus_message_iter_get_arg_type(&it) == type; }

// Reads a (so) struct, the shape AT-SPI uses for an object reference: nullopt unless the first
// field is a string and the second an object path. The outer iterator is not advanced; callers
// step past the struct themselves.
std::optional<ObjectRef> read_ref(DBusMessageIter& it) {
  if (!is(it, DBUS_TYPE_STRUCT)) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(&it, &s);
  const char* bus = nullptr;
  const char* path = nullptr;
  if (!is(s, DBUS_TYPE_STRING)) return std::nullopt;
  dbus_message_iter_get_basic(&s, &bus);
  dbus_message_iter_next(&s);
  if (!is(s, DBUS_TYPE_OBJECT_PATH)) return std::nullopt;
  dbus_message_iter_get_basic(&s, &path);
  return ObjectRef{bus, path};
}

// Widens the integer kinds AT-SPI replies use to int64 without loss. Any other type, a double or a
// 64-bit integer included, gives nullopt and leaves the iterator where it is.
std::optional<std::int64_t> read_number(DBusMessageIter& it) {
  switch (dbus_message_iter_get_arg_type(&it)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(&it, &v);
      return v;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(&it, &v);
      return v;
    }
    case DBUS_TYPE_INT16: {
      dbus_int16_t v = 0;
      dbus_message_iter_get_basic(&it, &v);
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Fills only the field that matches what the variant holds: text (cut to max_bytes), real, or one
// of read_number's integers. Anything else, or a value that isn't a variant, gives a Variant with
// every field empty.
Variant read_variant(DBusMessageIter& it, std::size_t max_bytes) {
  Variant out;
  if (!is(it, DBUS_TYPE_VARIANT)) return out;
  DBusMessageIter v;
  dbus_message_iter_recurse(&it, &v);
  if (is(v, DBUS_TYPE_STRING)) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&v, &s);
    out.text = cut_text(s, max_bytes);
  } else if (is(v, DBUS_TYPE_DOUBLE)) {
    double d = 0;
    dbus_message_iter_get_basic(&v, &d);
    out.real = d;
  } else {
    out.number = read_number(v);
  }
  return out;
}

// Checked before a destination is set, so a malformed name becomes a failed call before any
// message goes out.
bool valid_name(const std::string& bus) { return dbus_validate_bus_name(bus.c_str(), nullptr) != FALSE; }

}  // namespace

// True only for a method return: an error reply is not ok, and neither is a null message, the form
// in which failed and dropped calls are answered.
bool Reply::ok() const { return message_ != nullptr && dbus_message_get_type(message_) == DBUS_MESSAGE_TYPE_METHOD_RETURN; }

std::optional<std::string> Reply::text(std::size_t max) const {
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_STRING)) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(&it, &s);
  return cut_text(s, max);
}

std::optional<std::uint32_t> Reply::uint32() const {
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_UINT32)) return std::nullopt;
  dbus_uint32_t v = 0;
  dbus_message_iter_get_basic(&it, &v);
  return v;
}

std::optional<bool> Reply::boolean() const {
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_BOOLEAN)) return std::nullopt;
  dbus_bool_t v = FALSE;
  dbus_message_iter_get_basic(&it, &v);
  return v != FALSE;
}

// Reads consecutive top-level numbers, as in (ii) or (iiii), stopping at the first value that
// isn't one of read_number's types or at the body's end. A body starting with any other type gives
// an empty list.
std::vector<std::int64_t> Reply::numbers() const {
  std::vector<std::int64_t> out;
  DBusMessageIter it;
  if (!first_value(message_, it)) return out;
  for (auto n = read_number(it); n; n = read_number(it)) {
    out.push_back(*n);
    if (dbus_message_iter_next(&it) == FALSE) break;
  }
  return out;
}

std::optional<ObjectRef> Reply::object() const {
  DBusMessageIter it;
  if (!first_value(message_, it)) return std::nullopt;
  return read_ref(it);
}

// Stops at max entries or at the first element that isn't a (so) struct, so a malformed entry ends
// the list instead of being skipped.
std::vector<ObjectRef> Reply::objects(std::size_t max) const {
  std::vector<ObjectRef> out;
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_ARRAY)) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  while (out.size() < max) {
    auto ref = read_ref(a);
    if (!ref) break;
    out.push_back(std::move(*ref));
    dbus_message_iter_next(&a);
  }
  return out;
}

std::vector<std::string> Reply::texts(std::size_t max) const {
  std::vector<std::string> out;
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_ARRAY)) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  while (out.size() < max && is(a, DBUS_TYPE_STRING)) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&a, &s);
    out.emplace_back(s);
    dbus_message_iter_next(&a);
  }
  return out;
}

// The first array word gives bits 0 to 31, the second bits 32 to 63, and further words are
// ignored. Words 5 and 1 give 5 | (1 << 32), which sets bits 0, 2 and 32. An empty array gives 0,
// not nullopt.
std::optional<std::uint64_t> Reply::bits() const {
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_ARRAY)) return std::nullopt;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  std::uint64_t out = 0;
  for (int word = 0; word < 2 && is(a, DBUS_TYPE_UINT32); ++word) {
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&a, &v);
    out |= static_cast<std::uint64_t>(v) << (32 * word);
    dbus_message_iter_next(&a);
  }
  return out;
}

std::map<std::string, std::string> Reply::text_map(std::size_t max) const {
  std::map<std::string, std::string> out;
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_ARRAY)) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  // An entry whose key or value isn't a string is skipped but still counts against max, since n
  // grows on every pass. With duplicate keys the first one stays, because emplace doesn't replace.
  for (std::size_t n = 0; n < max && is(a, DBUS_TYPE_DICT_ENTRY); ++n, dbus_message_iter_next(&a)) {
    DBusMessageIter e;
    dbus_message_iter_recurse(&a, &e);
    const char* key = nullptr;
    const char* value = nullptr;
    if (!is(e, DBUS_TYPE_STRING)) continue;
    dbus_message_iter_get_basic(&e, &key);
    dbus_message_iter_next(&e);
    if (!is(e, DBUS_TYPE_STRING)) continue;
    dbus_message_iter_get_basic(&e, &value);
    out.emplace(key, value);
  }
  return out;
}

std::map<std::string, Variant> Reply::properties(std::size_t max_bytes) const {
  std::map<std::string, Variant> out;
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_ARRAY)) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  // At most 64 entries are read whatever max_bytes is; max_bytes only bounds each string value.
  for (std::size_t n = 0; n < 64 && is(a, DBUS_TYPE_DICT_ENTRY); ++n, dbus_message_iter_next(&a)) {
    DBusMessageIter e;
    dbus_message_iter_recurse(&a, &e);
    const char* key = nullptr;
    if (!is(e, DBUS_TYPE_STRING)) continue;
    dbus_message_iter_get_basic(&e, &key);
    dbus_message_iter_next(&e);
    out.emplace(key, read_variant(e, max_bytes));
  }
  return out;
}

// The body of a Properties.Get answer is a single variant.
Variant Reply::value(std::size_t max_bytes) const {
  DBusMessageIter it;
  if (!first_value(message_, it)) return {};
  return read_variant(it, max_bytes);
}

// The four numbers fill Rect in the order the struct gives them. A struct with fewer than four, or
// with any field read_number can't read, gives nullopt.
std::optional<Rect> Reply::rect() const {
  DBusMessageIter it;
  if (!first_value(message_, it) || !is(it, DBUS_TYPE_STRUCT)) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(&it, &s);
  std::int64_t v[4];
  for (auto& n : v) {
    auto number = read_number(s);
    if (!number) return std::nullopt;
    n = *number;
    dbus_message_iter_next(&s);
  }
  return Rect{v[0], v[1], v[2], v[3]};
}

// ---- Bus ------------------------------------------------------------------------------------

Failure unreachable_bus() {
  return Failure{
      std::string(code::kNoAccessibility),
      "The accessibility bus (AT-SPI) of this session couldn't be reached, so windows' controls can't be read.",
      "Use pictures and clicks at points instead, or restart the session's accessibility bus (at-spi-bus-launcher)."};
}

Result<std::unique_ptr<Bus>> Bus::open(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
  if (c != nullptr) {
    // Losing the bus must not end the process: disconnection is noticed in send and pump instead.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Registering sends the Hello call that gives the connection its unique name. On failure the
    // half-open connection is closed and released here.
    if (dbus_bus_register(c, &error) == FALSE) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
  }
  // Freed on every path because its details are never reported: each failure becomes the same
  // unreachable_bus.
  dbus_error_free(&error);
  if (c == nullptr) return std::unexpected(unreachable_bus());
  return std::unique_ptr<Bus>(new Bus(c));
}

Bus::Bus(DBusConnection* bus) : bus_(bus) {}

// A private connection must be closed before its last reference is dropped.
Bus::~Bus() {
  dbus_connection_close(bus_);
  dbus_connection_unref(bus_);
}

// Inserts a default state the first time a name is seen, so every name that is sent to has an
// entry.
Bus::AppState& Bus::app(const std::string& name) { return apps_[name]; }

// A name that was never sent to counts as answering.
bool Bus::no_reply(const std::string& app) const {
  auto it = apps_.find(app);
  return it != apps_.end() && it->second.gone;
}

// last_answer is set when the first call goes out to an idle application, so this counts from the
// later of that send and the latest answer.
Clock::duration Bus::silent_for(const std::string& app) const {
  auto it = apps_.find(app);
  if (it == apps_.end() || it->second.in_flight == 0) return Clock::duration::zero();
  return Clock::now() - it->second.last_answer;
}

std::string Bus::server_id() const {
  // The id comes back as an allocated copy, which is freed after it is copied.
  char* id = dbus_connection_get_server_id(bus_);
  std::string out = id != nullptr ? id : "";
  dbus_free(id);
  return out;
}

void Bus::call(const ObjectRef& target, const char* interface, const char* method, std::vector<Arg> args,
               Handler handler) {
  DBusMessage* m = nullptr;
  // An invalid path leaves m null. send then files the handler in failed_, so it still runs, with
  // a null Reply, at the next wait.
  if (dbus_validate_path(target.path.c_str(), nullptr) != FALSE)
    m = dbus_message_new_method_call(nullptr, target.path.c_str(), interface, method);
  if (m != nullptr) {
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    // Any type other than STRING and UINT32 is sent as INT32, and the casts narrow numbers to 32
    // bits.
    for (const Arg& arg : args) {
      if (arg.type == DBUS_TYPE_STRING) {
        const char* s = arg.text.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s);
      } else if (arg.type == DBUS_TYPE_UINT32) {
        auto v = static_cast<dbus_uint32_t>(arg.number);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
      } else {
        auto v = static_cast<dbus_int32_t>(arg.number);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
      }
    }
  }
  send(target.bus, m, std::move(handler), false);
}

void Bus::get_property(const ObjectRef& target, const char* interface, const char* name, Handler handler) {
  // The answer is one variant, read with Reply::value.
  call(target, kProperties, "Get", {text_arg(interface), text_arg(name)}, std::move(handler));
}

void Bus::send(const std::string& app_name, DBusMessage* message, Handler handler, bool probe) {
  // send owns message and unrefs it on every path. Each refusal (no message, application given up,
  // invalid name, lost connection, destination not set) queues the handler instead of calling it.
  AppState& a = app(app_name);
  if (message == nullptr || a.gone || !valid_name(app_name) || dbus_connection_get_is_connected(bus_) == FALSE ||
      dbus_message_set_destination(message, app_name.c_str()) == FALSE) {
    if (message != nullptr) dbus_message_unref(message);
    // Answered from the next wait, so that a handler never runs inside the call that sent it.
    failed_.push_back(Pending{app_name, Clock::now(), std::move(handler), probe});
    return;
  }
  dbus_uint32_t serial = 0;
  // The serial libdbus assigns is the key answer() uses to match the reply to its call.
  const bool sent = dbus_connection_send(bus_, message, &serial) != FALSE;
  dbus_message_unref(message);
  const auto now = Clock::now();
  if (!sent) {
    failed_.push_back(Pending{app_name, now, std::move(handler), probe});
    return;
  }
  // A quiet spell starts with the first call in flight.
  if (a.in_flight == 0) a.last_answer = now;
  ++a.in_flight;
  pending_.emplace(serial, Pending{app_name, now, std::move(handler), probe});
}

void Bus::answer(dbus_uint32_t serial, DBusMessage* reply) {
  auto it = pending_.find(serial);
  // An unknown serial is ignored: the call was already dropped, forgotten or answered.
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  const auto now = Clock::now();
  AppState& a = app(p.app);
  --a.in_flight;
  a.last_answer = now;
  // Calls sent at or after the probe are left pending.
  if (p.probe && a.probe_sent) {
    // It answers: the calls it skipped before the question won't be answered.
    auto asked = *a.probe_sent;
    a.probe_sent.reset();
    drop_app_calls(p.app, asked);
  }
  // The Reply borrows the message, and pump unrefs it after answer returns, so a handler must not
  // keep the Reply.
  if (p.handler) p.handler(Reply(reply));
}

void Bus::drop_app_calls(const std::string& app_name, std::optional<Clock::time_point> sent_before) {
  AppState& a = app(app_name);
  std::vector<dbus_uint32_t> serials;
  // Serials are collected first because extracting from pending_ inside the range-for would break
  // its iteration. A null sent_before drops every call to the application.
  for (const auto& [serial, p] : pending_)
    if (p.app == app_name && (!sent_before || p.sent < *sent_before)) serials.push_back(serial);
  for (auto serial : serials) {
    auto node = pending_.extract(serial);
    // In failed_, the handler runs with a null Reply at the next pump.
    --a.in_flight;
    // Its answer, should it still come, finds nothing waiting for it.
    failed_.push_back(std::move(node.mapped()));
  }
}

// Runs on each wait pass for every application with calls in flight. The first stage waits
// kCallLimit after the last answer and then sends the probe; the second decides at probe_deadline.
// For a probe sent at t, the first decision comes at t+2 s. While working() sees processor time
// grow, the deadline moves on by 2 s each time, and at t+16 s (16 s is not below 15 s) the
// application is given up.
void Bus::watch(Clock::time_point now) {
  for (auto& [name, a] : apps_) {
    if (a.in_flight == 0 || a.gone) continue;
    if (!a.probe_sent) {
      if (now - a.last_answer < kCallLimit) continue;
      a.probe_sent = now;
      a.probe_deadline = now + kCallLimit;
      // The probe has no handler: only its arrival matters, and answer() handles that.
      send(name, dbus_message_new_method_call(nullptr, kRootPath, kAccessible, "GetRole"), nullptr, true);
      // Which process it is, to see whether it is at work meanwhile.
      if (!a.pid && name.starts_with(':'))
        call(ObjectRef{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", {text_arg(name)}, [this, app_name = name](const Reply& r) {
               AppState& s = app(app_name);
               if (auto pid = r.uint32()) s.pid = static_cast<long>(*pid);
               // At this point working() only records the first processor-time reading, so the
               // next decision has something to compare with.
               working(s);
             });
    } else if (now >= a.probe_deadline) {
      // Answers came meanwhile (the question's own may come in any order): it answers.
      if (a.last_answer >= *a.probe_sent) {
        a.probe_sent.reset();
        continue;
      }
      if (working(a) && now - *a.probe_sent < kBusyLimit) {
        a.probe_deadline = now + kCallLimit;
        continue;
      }
      // From now on send fails every call to it at once, and no_reply() stays true for the rest of
      // this Bus's life.
      a.gone = true;
      no_reply_ = true;
      drop_app_calls(name, std::nullopt);
    }
  }
}

// Whether the program's processor time grew since it was last looked at.
bool Bus::working(AppState& a) {
  // Without a pid, or when the process's stat can't be read, the program counts as idle. The first
  // reading also returns false, since there is nothing yet to compare with.
  if (!a.pid) return false;
  auto stat = process_stat(*a.pid);
  if (!stat) return false;
  const bool grew = a.cpu && stat->cpu_ticks > *a.cpu;
  a.cpu = stat->cpu_ticks;
  return grew;
}

// The earliest moment watch() has a decision to make. It is time_point::max() when no application
// is waiting, so wait() sleeps until its own deadline.
Clock::time_point Bus::next_check() const {
  auto next = Clock::time_point::max();
  for (const auto& [name, a] : apps_) {
    if (a.in_flight == 0 || a.gone) continue;
    next = std::min(next, a.probe_sent ? a.probe_deadline : a.last_answer + kCallLimit);
  }
  return next;
}

bool Bus::pump() {
  bool handled = false;
  // Calls that failed without being sent (or were given up) are answered first.
  while (!failed_.empty()) {
    std::vector<Pending> failed;
    failed.swap(failed_);
    for (auto& p : failed)
      if (p.handler) p.handler(Reply(nullptr));
    handled = true;
  }
  // A zero timeout flushes queued output and reads what has already arrived, without blocking.
  dbus_connection_read_write(bus_, 0);
  while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
    const int type = dbus_message_get_type(m);
    // Signals and incoming method calls are popped and dropped without an answer.
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
      answer(dbus_message_get_reply_serial(m), m);
      handled = true;
    }
    dbus_message_unref(m);
  }
  if (dbus_connection_get_is_connected(bus_) == FALSE && !pending_.empty()) {
    // The bus went away: nothing in flight will be answered.
    std::vector<dbus_uint32_t> serials;
    // Serials are copied first because answer() erases from pending_.
    for (const auto& [serial, p] : pending_) serials.push_back(serial);
    for (auto serial : serials) answer(serial, nullptr);
    handled = true;
  }
  return handled;
}

Waited Bus::wait(Clock::time_point deadline) {
  while (true) {
    // Returns as soon as one pump handled anything, so callers get answers in small batches and
    // loop on their own.
    if (pump() || in_flight() == 0) return Waited::Answered;
    const auto now = Clock::now();
    watch(now);
    // watch may have given up an application and filled failed_; those calls are pumped on the
    // next pass instead of being waited for.
    if (!failed_.empty()) continue;
    if (now >= deadline) return Waited::Deadline;
    int fd = -1;
    if (dbus_connection_get_socket(bus_, &fd) == FALSE) return Waited::Deadline;
    short events = POLLIN;
    if (dbus_connection_has_messages_to_send(bus_) != FALSE) events |= POLLOUT;
    pollfd p{fd, events, 0};
    // The sleep ends at the deadline or at the next watch decision, whichever comes first, rounded
    // up to whole milliseconds so it never wakes just short of it: 1.2 ms left becomes 2. Each
    // poll is capped at 60 s.
    const auto until = std::min(deadline, next_check());
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60000)));
  }
}

// Handlers are dropped without running, and answers that come later find no serial in pending_ and
// are ignored. gone and pid survive, so an application that was given up stays given up.
void Bus::forget() {
  pending_.clear();
  failed_.clear();
  for (auto& [name, a] : apps_) {
    a.in_flight = 0;
    a.probe_sent.reset();
    a.cpu.reset();
  }
}

bool Bus::finish(Clock::time_point deadline) {
  // Each wait may return after a single batch, so the loop runs until nothing is in flight.
  while (in_flight() > 0)
    if (wait(deadline) == Waited::Deadline) return false;
  return true;
}

}  // namespace agent_desktop::atspi
