// The command authority: which page may call which IPC command.
//
// Every IPC call a page makes passes `Authority::check` before the command handler sees it:
// the call is admitted only when a capability granted to the calling window, for the calling
// page's context (one of the application's local pages, or a remote page whose URL matches one
// of the capability's URL patterns), includes the command's allow- permission. Otherwise the
// answer is "Command {} not allowed by ACL" with the command key, and the handler never runs.
//
// Command keys: the application's own commands by their bare name ("computer_status"); the
// platform's own commands as "plugin:", the group and "|" and the command
// ("plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging").
//
// Permissions are resolved against the manifests: a bare identifier ("allow-computer-status")
// names one of the application's own permissions (manifest "__app-acl__"); a framework
// permission is named by its manifest key, ":" and the identifier ("core:event:allow-listen").
//
// The authority holds the compiled capabilities (local pages) from the moment the context is
// built; the setup hook adds the three runtime capabilities for the app origin once, before
// the main window exists (`runtime_capabilities`). Nothing is ever removed.
//
// Nothing here knows the platform: a caller is described by plain values (command key, window
// label, the calling page's URL).
//
// Thread-safety: `check` and `add_capability` may be called from any thread; the entries are
// guarded by a reader/writer lock. An Authority is movable, not copyable.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::app {

// One entry of a manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct Manifest {
  std::map<std::string, Permission> permissions;  // by identifier
};

// Manifests by key: "__app-acl__" for the application's own commands, "core:event" and
// "core:window" for the platform's page-facing commands.
using Manifests = std::map<std::string, Manifest>;

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The application's 16 IPC commands, in manifest order. Each has the permissions
// "allow-<name>" and "deny-<name>", "_" written as "-".
inline constexpr std::array<std::string_view, 16> kAppCommands = {
    "computer_relaunch",     "computer_request_permission", "computer_session",
    "computer_set_allow_phone_calls", "computer_set_enabled", "computer_status",
    "quick_ask_hide",        "voice_overlay_attest",        "voice_overlay_layout",
    "voice_overlay_navigate", "voice_overlay_publish",      "voice_overlay_ready",
    "voice_request",         "voice_state",                 "wake_word_set_enabled",
    "wake_word_status"};

// The platform's command keys that pages may be granted.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kStartDraggingCommand = "plugin:window|start_dragging";

// "allow-computer-status" for "computer_status"; "deny-" with `allow` false.
[[nodiscard]] std::string command_permission(std::string_view command, bool allow = true);

struct Capability {
  std::string identifier;
  std::string description;
  // Window-label patterns: "*" stands for any run of characters ("child-*").
  std::vector<std::string> windows;
  // Webview-label patterns; unused by this application (matching is by window label).
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  // Remote page patterns: an http(s) origin followed by a path in which "*" stands for any
  // run of characters ("https://app.orvanta.com/*"). A matching page may have any query and
  // fragment. Other pattern forms are refused by add_capability.
  std::vector<std::string> remote_urls;
  bool local = false;  // covers the application's local pages
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

class Authority {
 public:
  explicit Authority(Manifests manifests);
  ~Authority();
  Authority(Authority&&) noexcept;
  Authority& operator=(Authority&&) noexcept;
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // Resolves each permission against the manifests and appends the resulting entries (one per
  // context: local, and each remote URL pattern) to those held for each command. On an error
  // (an unknown manifest or permission, an unusable URL pattern) nothing of the capability is
  // added and the error names what was wrong.
  [[nodiscard]] std::expected<void, std::string> add_capability(const Capability& capability);

  // Admits the call, or answers "Command <key> not allowed by ACL". `caller_url` is the calling
  // page's current URL; one that doesn't parse matches no context.
  [[nodiscard]] std::expected<void, std::string> check(std::string_view command_key,
                                                       std::string_view window_label,
                                                       std::string_view caller_url) const;

  [[nodiscard]] const Manifests& manifests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The manifests compiled into the application: its own 32 permissions and the platform's.
[[nodiscard]] Manifests compiled_manifests();

// The two capabilities for the local pages, compiled into the context.
[[nodiscard]] std::vector<Capability> compiled_capabilities();

// The app-origin pattern: the origin of the app URL as the URL Standard serialises it
// ("https://host", ":port" only when not the scheme's default) followed by "/*". The app URL
// must be an absolute http or https URL; anything else is an error.
[[nodiscard]] std::expected<std::string, std::string> app_origin_pattern(std::string_view app_url);

// The three runtime capabilities "app-origin", "app-origin-quick-ask" and "app-origin-voice",
// in the order the setup hook adds them, each with `origin_pattern` as its one remote URL.
// The setup hook adds them in order and stops at the first failure, which fails setup.
[[nodiscard]] std::vector<Capability> runtime_capabilities(std::string_view origin_pattern);

}  // namespace orv::app
