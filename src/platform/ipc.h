// Commands that pages invoke, the gate in front of them, and events sent to pages.
//
// A page's call passes, in this order:
// 1. the authority (IpcAuthority): a command the calling window and page may not use is
//    refused with its text, "Command {} not allowed by ACL";
// 2. the framework's own commands ("plugin:event|listen", "plugin:event|unlisten",
//    "plugin:window|start_dragging"), answered by the platform itself;
// 3. the application's invoke handler; a call it does not take gets kUnknownCommandFormat.
// A frame inside the page (not its top frame) is refused with kChildFrameText, and never gets
// past this gate to anything but the application's handler: a framework command or a command
// the handler does not take is refused here, after the authority. The handler reads a known
// command's arguments first and then refuses the child frame as its first caller check, so a
// wrong argument is named before the refusal and nothing of the command runs.
// The caller's identity (window, web view, URL, frame, document) comes from the backend, never
// from the page.
//
// Threading: calls are dispatched on the main thread; a responder may be answered from any
// thread, once (later answers are ignored).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orv/json.h"
#include "platform/types.h"

namespace orv::platform {

// The framework's own answers. Their wording is this program's; each names the command (and the
// argument) so that a web developer can tell which call went wrong.
inline constexpr std::string_view kAclRefusalFormat = "Command {} not allowed by ACL";
// The application's own refusal of a caller, also the gate's answer to a child frame.
inline constexpr std::string_view kChildFrameText = "Not allowed.";
inline constexpr std::string_view kUnknownCommandFormat = "Command {} is not known";
inline constexpr std::string_view kMissingArgumentFormat = "Command {} needs the argument {}";
inline constexpr std::string_view kInvalidArgumentFormat = "Command {}: the argument {} must be {}";
inline constexpr std::string_view kMissingStateFormat = "Command {}: the application state {} is not ready";

// What a page may subscribe to: each event name at most kMaxEventNameBytes long, and at most
// kMaxPageSubscriptions different events per page (its document), so that a page can't make the
// application keep an unbounded list for it.
inline constexpr std::size_t kMaxEventNameBytes = 1024;
inline constexpr std::size_t kMaxPageSubscriptions = 256;

inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kStartDraggingCommand = "plugin:window|start_dragging";

// Who is calling, as the backend knows it.
struct IpcCaller {
  std::string window_label;
  std::string webview_label;
  std::optional<std::string> url;  // the calling frame's URL; absent when it can't be read
  bool top_frame = true;           // false: a frame inside the page, which no command may serve
  std::uint64_t document_id = 0;   // changes with every document the web view loads
};

struct IpcRequest {
  std::string command;
  Json args = Json::object();
  IpcCaller caller;
};

// One answer: on success compact JSON text ("null" for nothing); on failure a JSON string
// holding the error text.
struct IpcAnswer {
  bool ok = false;
  std::string body;
  // The error text of a failure (the JSON string decoded); empty for a success.
  [[nodiscard]] std::string error_text() const;
  bool operator==(const IpcAnswer&) const = default;
};

class IpcResponder {
 public:
  explicit IpcResponder(std::function<void(IpcAnswer)> deliver) : deliver_(std::move(deliver)) {}
  IpcResponder(const IpcResponder&) = delete;
  IpcResponder& operator=(const IpcResponder&) = delete;

  void resolve_json(std::string json_text) { answer({true, std::move(json_text)}); }
  void resolve(const Json& value) { resolve_json(to_compact(value)); }
  void reject(std::string_view error_text) { answer({false, to_compact(Json(std::string(error_text)))}); }
  [[nodiscard]] bool answered() const { return answered_.load(); }

 private:
  void answer(IpcAnswer a);
  std::mutex mu_;
  std::atomic<bool> answered_{false};
  std::function<void(IpcAnswer)> deliver_;
};

using ResponderPtr = std::shared_ptr<IpcResponder>;

// The application's command handler: true when it took the call (and answers it, now or later
// from a task carrying the responder). It sees calls of child frames too and must refuse them
// (kChildFrameText) before anything of the command runs.
using InvokeHandler = std::function<bool(IpcRequest& request, const ResponderPtr& responder)>;

// What the authority judges: the command key, the calling window and web view, and whether the
// page is one of the application's local pages or else its URL.
struct IpcAdmission {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;
  const std::optional<std::string>* url = nullptr;
};
// Nothing to admit the call, or the refusal text.
using IpcAuthority = std::function<std::optional<std::string>(const IpcAdmission&)>;

// Reads a call's arguments by key, failing with the framework's invalid-argument texts.
class IpcArgs {
 public:
  IpcArgs(const IpcRequest& request) : command_(request.command), args_(request.args) {}
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<std::string> string(std::string_view key) const;
  // A whole JSON number from 0 to 2^64 - 1 (1.5, -1 and "1" fail).
  [[nodiscard]] Result<std::uint64_t> whole_number(std::string_view key) const;
  // Any JSON number, as a 64-bit float.
  [[nodiscard]] Result<double> number(std::string_view key) const;
  [[nodiscard]] Result<Json> object(std::string_view key) const;
  // Any JSON value; only a missing key fails.
  [[nodiscard]] Result<Json> value(std::string_view key) const;
  // The framework's answer for an argument that is there but not what the command takes
  // ("Command {}: the argument {} must be {}").
  [[nodiscard]] std::unexpected<std::string> invalid(std::string_view key, std::string_view what) const;

 private:
  Result<const Json*> member(std::string_view key) const;
  std::string command_;
  const Json& args_;
};

[[nodiscard]] std::string missing_state_error(std::string_view command, std::string_view state_name);

// The application's side of IPC.
class Ipc {
 public:
  virtual ~Ipc() = default;
  virtual void set_authority(IpcAuthority authority) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Sends an event to the pages of the window with that label that listen to it (payload as
  // JSON text). Fails when no such window exists.
  virtual Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
};

// The event name of a listen call, checked against the bounds above with `listening` the events
// the page listens to already (a name already among them is always taken); the framework's
// invalid-argument answer otherwise.
[[nodiscard]] Result<std::string> listen_event_name(const IpcRequest& request, const std::set<std::string>& listening);

// A page call's JSON text as the page bridge reads it: like parse_json, except that a lone UTF-16
// surrogate escape (\uD800 to \uDFFF without its other half, as JSON.stringify writes a string
// cut inside a character) reads as U+FFFD instead of failing the whole call.
[[nodiscard]] Result<Json> parse_page_call(std::string_view text);

// The framework's listen and unlisten commands as every backend answers them, on the events the
// calling page listens to: `listening` is its window's set, null when no window has the caller's
// label. listen takes the event (listen_event_name) and answers new_id(), called only then;
// unlisten answers null, also for an event not listened to or a window that is gone.
[[nodiscard]] Result<Json> listen_to_event(const IpcRequest& request, std::set<std::string>* listening,
                                           const std::function<ListenerId()>& new_id);
[[nodiscard]] Result<Json> unlisten_event(const IpcRequest& request, std::set<std::string>* listening);

// The gate and dispatch every backend runs for a page's call (steps 1 to 3 above). The backend
// answers the framework commands through the three callbacks.
struct FrameworkCommands {
  std::function<Result<Json>(const IpcRequest&)> listen;
  std::function<Result<Json>(const IpcRequest&)> unlisten;
  std::function<Result<Json>(const IpcRequest&)> start_dragging;
};

class IpcRouter {
 public:
  void set_authority(IpcAuthority authority);
  void set_invoke_handler(InvokeHandler handler);
  // Main thread. local_page: the caller's URL is one of the application's local pages.
  void dispatch(IpcRequest request, const ResponderPtr& responder, bool local_page, const FrameworkCommands& framework);

 private:
  IpcAuthority authority_;
  InvokeHandler handler_;
};

}  // namespace orv::platform
