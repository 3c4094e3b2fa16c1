/*
 * Implements the page-call side of IPC: the one-shot responder, typed argument readers that fail
 * with the framework's texts, the listen and unlisten bookkeeping, a JSON reader that tolerates
 * lone surrogate escapes, and the router's gate. dispatch takes each call through the authority,
 * then the framework's three commands, then the application's handler, and answers through the
 * shared responder. The listen helpers check an event name against the page's current set before
 * adding it, so the set stays bounded.
 */
#include "platform/ipc.h"

#include <cmath>
#include <limits>

#include "platform/window.h"

namespace orv::platform {

std::string IpcAnswer::error_text() const {
  // A success has no error text. A failure body is normally a JSON string, as reject writes it,
  // and is decoded here; any other body is returned as it stands.
  if (ok) return {};
  auto parsed = parse_json(body);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return body;
}

void IpcResponder::answer(IpcAnswer a) {
  std::function<void(IpcAnswer)> deliver;
  {
    std::lock_guard lock(mu_);
    // The exchange under the lock lets only the first answer take deliver_. Swapping deliver_ out
    // leaves the member empty, and calling it after the lock is released keeps mu_ free while it
    // runs.
    if (answered_.exchange(true)) return;
    deliver.swap(deliver_);
  }
  if (deliver) deliver(std::move(a));
}

std::unexpected<std::string> IpcArgs::invalid(std::string_view key, std::string_view what) const {
  return std::unexpected(fmt::format(fmt::runtime(kInvalidArgumentFormat), command_, key, what));
}

Result<const Json*> IpcArgs::member(std::string_view key) const {
  // The shared first step of every typed reader: a missing key fails with the missing-argument
  // text before any type check.
  const Json* v = json_object_get(args_, key);
  if (v == nullptr) return std::unexpected(fmt::format(fmt::runtime(kMissingArgumentFormat), command_, key));
  return v;
}

Result<bool> IpcArgs::boolean(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return invalid(key, "true or false");
  return (*v)->get<bool>();
}

Result<std::string> IpcArgs::string(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return invalid(key, "a string");
  return (*v)->get<std::string>();
}

Result<std::uint64_t> IpcArgs::whole_number(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  // A non-negative value held as a signed integer is accepted too. -1 fails the >= 0 check and 1.5
  // is neither kind, so both fall through to the invalid text.
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return invalid(key, "a whole number from 0 to 18446744073709551615");
}

Result<double> IpcArgs::number(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return invalid(key, "a number");
  return (*v)->get<double>();
}

Result<Json> IpcArgs::object(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object()) return invalid(key, "an object");
  return **v;
}

Result<Json> IpcArgs::value(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

std::string missing_state_error(std::string_view command, std::string_view state_name) {
  return fmt::format(fmt::runtime(kMissingStateFormat), command, state_name);
}

Result<std::string> listen_event_name(const IpcRequest& request, const std::set<std::string>& listening) {
  IpcArgs args(request);
  auto event = args.string("event");
  if (!event) return event;
  if (event->size() > kMaxEventNameBytes)
    return args.invalid("event", fmt::format("at most {} bytes long", kMaxEventNameBytes));
  // The bound counts distinct events. With 256 already in the set, a new name is refused, but a
  // name already there passes because inserting it adds nothing.
  if (listening.size() >= kMaxPageSubscriptions && !listening.contains(*event))
    return args.invalid("event", fmt::format("one of the {} events the page listens to already", listening.size()));
  return event;
}

Result<Json> listen_to_event(const IpcRequest& request, std::set<std::string>* listening,
                             const std::function<ListenerId()>& new_id) {
  // The name is checked first, against an empty set when no window matches, so a bad argument is
  // reported before the missing window. new_id runs only after both checks pass.
  auto event = listen_event_name(request, listening != nullptr ? *listening : std::set<std::string>{});
  if (!event) return fail(event.error());
  if (listening == nullptr) return fail(no_window(request.caller.window_label));
  listening->insert(std::move(*event));
  return Json(new_id());
}

Result<Json> unlisten_event(const IpcRequest& request, std::set<std::string>* listening) {
  auto event = IpcArgs(request).string("event");
  if (!event) return fail(event.error());
  // Answers null even when the window is gone or the event was never listened to.
  if (listening != nullptr) listening->erase(*event);
  return Json(nullptr);
}

namespace {

// The value of four hex digits at text[at], or none.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  // Fails when fewer than four characters remain, for example when at is text.size() - 3.
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Accumulates the digits most significant first: "00e9" gives ((0*16+0)*16+14)*16+9 = 233.
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The text with every lone surrogate escape written as \uFFFD; a pair is kept as it is. Escapes
// are read from left to right, so "\\uD800" (an escaped backslash, then "uD800") is no escape.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // copied marks how much of text is already in out. Text between replacements is appended in
    // whole slices rather than one character at a time.
    if (text[i] != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      // Skipping the escaped character keeps the second backslash of "\\\\" from being read as the
      // start of an escape.
      ++i;  // a two-character escape
      continue;
    }
    auto unit = hex4(text, i + 2);
    if (!unit) {
      ++i;
      continue;
    }
    bool paired = false;
    if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      auto next = hex4(text, i + 8);
      paired = next && is_low_surrogate(*next);
    }
    if (paired) {
      // Together with the loop's ++i, this skips all twelve characters of the two escapes.
      i += 11;  // both halves, kept
      continue;
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      out.append(text.substr(copied, i - copied));
      out += "\\uFFFD";
      // The six characters of the lone escape are replaced, and copied moves past them.
      copied = i + 6;
    }
    // Together with the loop's ++i, this skips the six-character escape.
    i += 5;
  }
  // copied is at least 6 after any replacement, so 0 means nothing was replaced and the text is
  // returned as it is.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<Json> parse_page_call(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed || text.find("\\u") == std::string_view::npos) return parsed;
  return parse_json(replace_lone_surrogates(text));
}

void IpcRouter::set_authority(IpcAuthority authority) { authority_ = std::move(authority); }
void IpcRouter::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

void IpcRouter::dispatch(IpcRequest request, const ResponderPtr& responder, bool local_page,
                         const FrameworkCommands& framework) {
  // Without an authority nothing is admitted: the gate fails closed.
  IpcAdmission admission{request.command, request.caller.window_label, request.caller.webview_label, local_page,
                         &request.caller.url};
  // refusal starts as the ACL text, so with no authority set every call is refused. An authority
  // that returns nullopt admits the call.
  std::optional<std::string> refusal = fmt::format(fmt::runtime(kAclRefusalFormat), request.command);
  if (authority_) refusal = authority_(admission);
  if (refusal) return responder->reject(*refusal);

  const std::function<Result<Json>(const IpcRequest&)>* own = nullptr;
  bool framework_command = true;
  if (request.command == kListenCommand) own = &framework.listen;
  else if (request.command == kUnlistenCommand) own = &framework.unlisten;
  else if (request.command == kStartDraggingCommand) own = &framework.start_dragging;
  else framework_command = false;
  // A child frame may reach only the application's handler, which refuses it itself once the
  // arguments are read; anything else it asks for is refused here.
  if (!request.caller.top_frame) {
    // For a child frame, a framework command is refused without reaching the handler. Any other
    // command goes to the handler and is refused here when there is no handler or it declines. The
    // framework callbacks never run for a child frame.
    if (framework_command || !handler_ || !handler_(request, responder)) responder->reject(kChildFrameText);
    return;
  }
  // A framework command whose callback is empty falls through to the handler, and then to the
  // unknown-command answer.
  if (own != nullptr && *own) {
    auto result = (*own)(request);
    if (result) responder->resolve(*result);
    else responder->reject(result.error());
    return;
  }
  if (handler_ && handler_(request, responder)) return;
  responder->reject(fmt::format(fmt::runtime(kUnknownCommandFormat), request.command));
}

}  // namespace orv::platform
