/*
 * Decides whether a window may call a command from a given page. Manifests map permission
 * identifiers to the commands they allow or deny. add_capability resolves a capability's
 * permissions through them and files one Entry per command and page context under a command key.
 * check later weighs the entries under that key by window glob, page context and deny flag.
 * Entries only grow, and a shared mutex lets checks run while additions are made.
 */
#include "orv/app/authority.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "orv/app/context.h"
#include "local_origin.h"
#include "orv/url.h"

namespace orv::app {
namespace {

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Backtracks only to the latest "*", which then swallows one more character. Example: "a*c"
  // against "abxc" matches "a" and records the star at text index 1. It fails on "b" and on "x"
  // while retrying from indexes 2 and 3, then matches "c" with the whole pattern used.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so "child-*" accepts "child-" but not "child", whose text
  // runs out before the "-".
  return p == pattern.size();
}

// A remote page pattern: one http(s) origin and a path glob; any query and fragment.
struct RemotePattern {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  // Scheme, host and port must be equal, and an absent port equals only an absent port. Only the
  // path is a glob; the caller's query and fragment never count.
  bool matches(const Url& url) const {
    return url.scheme() == scheme && url.host() == host && url.port() == port &&
           glob_match(path, url.path());
  }
};

// Rejects non-http(s) schemes, a "*" in the host, user info, a query and a fragment, so each
// pattern names exactly one origin and "*" survives only in the path.
std::expected<RemotePattern, std::string> parse_remote_pattern(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") ||
      url->host().find('*') != std::string::npos || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment()) {
    return std::unexpected(fmt::format(
        "the URL pattern {} is not an http(s) origin followed by a path", text));
  }
  return RemotePattern{url->scheme(), url->host(), url->port(), url->path()};
}

// One grant or refusal of a single command, holding the window label globs it applies to. Its page
// context is either one remote pattern or, when empty, the local pages.
struct Entry {
  std::vector<std::string> windows;
  std::optional<RemotePattern> remote;  // none: the local pages
  bool deny = false;
};

// Where a permission's commands are keyed in the authority.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  // App commands are keyed by bare name. Other commands lose a leading "core:", so "core:window"
  // with "start_dragging" gives "plugin:window|start_dragging".
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view group = manifest_key;
  if (group.starts_with("core:")) group.remove_prefix(5);
  return fmt::format("plugin:{}|{}", group, command);
}

// The allow- and deny- permission of each command.
Manifest allow_and_deny(std::span<const std::string_view> commands) {
  // Each command yields an allow and a deny permission for just that command. emplace keeps the
  // first permission when two commands give the same identifier.
  Manifest manifest;
  for (const std::string_view command : commands) {
    for (const bool allow : {true, false}) {
      Permission permission;
      permission.identifier = command_permission(command, allow);
      (allow ? permission.commands_allowed : permission.commands_denied).emplace_back(command);
      manifest.permissions.emplace(permission.identifier, std::move(permission));
    }
  }
  return manifest;
}

Capability make_capability(std::string identifier, std::vector<std::string> windows,
                           std::vector<std::string> permissions) {
  Capability capability;
  capability.identifier = std::move(identifier);
  capability.windows = std::move(windows);
  capability.permissions = std::move(permissions);
  return capability;
}

}  // namespace

std::string command_permission(std::string_view command, bool allow) {
  // "start_dragging" gives "allow-start-dragging", the identifier that capabilities write after
  // the manifest prefix.
  std::string name = fmt::format("{}-{}", allow ? "allow" : "deny", command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Held through a pointer so Authority can move although std::shared_mutex cannot. The manifests
// are set once in the constructor and afterwards only read, so they are read without the mutex.
// std::less<> lets check look up a string_view key.
struct Authority::State {
  Manifests manifests;
  mutable std::shared_mutex mutex;
  std::map<std::string, std::vector<Entry>, std::less<>> entries;  // guarded by mutex
};

Authority::Authority(Manifests manifests) : state_(std::make_unique<State>()) {
  state_->manifests = std::move(manifests);
}
Authority::~Authority() = default;
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;

const Manifests& Authority::manifests() const { return state_->manifests; }

std::expected<void, std::string> Authority::add_capability(const Capability& capability) {
  // One context per remote pattern, and the local pages when the capability covers them.
  std::vector<std::optional<RemotePattern>> contexts;
  // An empty optional stands for the local pages. A capability with neither local pages nor remote
  // URLs succeeds but adds no entry.
  if (capability.local) contexts.emplace_back(std::nullopt);
  for (const std::string& text : capability.remote_urls) {
    auto pattern = parse_remote_pattern(text);
    if (!pattern) {
      return std::unexpected(
          fmt::format("capability {}: {}", capability.identifier, pattern.error()));
    }
    contexts.emplace_back(std::move(*pattern));
  }

  std::vector<std::pair<std::string, Entry>> additions;
  for (const std::string& name : capability.permissions) {
    // The last ":" splits manifest from identifier: "core:event:allow-listen" gives "core:event"
    // and "allow-listen". A name without a colon belongs to the app manifest.
    const auto colon = name.rfind(':');
    const std::string manifest_key =
        colon == std::string::npos ? std::string(kAppManifestKey) : name.substr(0, colon);
    const std::string identifier = colon == std::string::npos ? name : name.substr(colon + 1);
    const auto manifest = state_->manifests.find(manifest_key);
    const Permission* permission = nullptr;
    if (manifest != state_->manifests.end()) {
      const auto found = manifest->second.permissions.find(identifier);
      if (found != manifest->second.permissions.end()) permission = &found->second;
    }
    if (permission == nullptr) {
      return std::unexpected(fmt::format("capability {}: permission {} not found",
                                         capability.identifier, name));
    }
    // Every allowed and denied command gets an entry per context. For example, a two-command
    // permission in a capability with local pages and one remote pattern adds four entries.
    for (const bool deny : {false, true}) {
      for (const std::string& command :
           deny ? permission->commands_denied : permission->commands_allowed) {
        for (const auto& context : contexts) {
          additions.emplace_back(command_key(manifest_key, command),
                                 Entry{capability.windows, context, deny});
        }
      }
    }
  }

  // Nothing is stored until everything has resolved, so a failing capability leaves the authority
  // unchanged. The exclusive lock covers only the insertion.
  const std::unique_lock lock(state_->mutex);
  for (auto& [key, entry] : additions) state_->entries[key].push_back(std::move(entry));
  return {};
}

std::expected<void, std::string> Authority::check(std::string_view command_key,
                                                  std::string_view window_label,
                                                  std::string_view caller_url) const {
  const auto refused = [&] {
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command_key));
  };
  const auto url = Url::parse(caller_url);
  if (!url) return refused();
  // Entries without a remote pattern apply only when this is true.
  const bool local = is_local_page(*url);

  const std::shared_lock lock(state_->mutex);
  const auto found = state_->entries.find(command_key);
  if (found == state_->entries.end()) return refused();
  bool allowed = false;
  // An entry counts only when its context and one of its window globs both match. A matching deny
  // refuses regardless of the order in which entries were added. Otherwise one matching allow
  // admits, and no match refuses.
  for (const Entry& entry : found->second) {
    const bool context = entry.remote ? entry.remote->matches(*url) : local;
    const bool window = std::any_of(entry.windows.begin(), entry.windows.end(),
                                    [&](const std::string& p) { return glob_match(p, window_label); });
    if (!context || !window) continue;
    if (entry.deny) return refused();
    allowed = true;
  }
  if (!allowed) return refused();
  return {};
}

Manifests compiled_manifests() {
  // Only these framework commands exist, so any other "core:" permission, such as
  // "core:event:allow-emit", fails add_capability.
  static constexpr std::string_view kEventCommands[] = {"listen", "unlisten"};
  static constexpr std::string_view kWindowCommands[] = {"start_dragging"};
  Manifests manifests;
  manifests.emplace(kAppManifestKey, allow_and_deny(kAppCommands));
  manifests.emplace("core:event", allow_and_deny(kEventCommands));
  manifests.emplace("core:window", allow_and_deny(kWindowCommands));
  return manifests;
}

std::vector<Capability> compiled_capabilities() {
  // Both built-in capabilities cover only the local pages. generate_context adds them, so local
  // pages are granted before any remote origin is known.
  Capability pages = make_capability("local-pages", {"main", "quick-ask"},
                                     {"core:window:allow-start-dragging"});
  pages.description = "The offline and default pages in the main and quick ask windows";
  pages.local = true;
  Capability voice = make_capability(
      "local-pages-voice", {"voice"},
      {"core:event:allow-listen", "core:event:allow-unlisten", "core:window:allow-start-dragging",
       "allow-voice-overlay-layout", "allow-voice-overlay-navigate", "allow-voice-overlay-publish",
       "allow-voice-overlay-ready"});
  voice.description = "The voice placeholder page in the voice window";
  voice.local = true;
  return {std::move(pages), std::move(voice)};
}

std::expected<std::string, std::string> app_origin_pattern(std::string_view app_url) {
  const auto url = Url::parse(app_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    return std::unexpected(std::string("the app URL is not an http or https URL"));
  }
  // Covers every path, query and fragment on exactly this scheme, host and port.
  return url->origin() + "/*";
}

std::vector<Capability> runtime_capabilities(std::string_view origin_pattern) {
  std::vector<Capability> capabilities{
      make_capability("app-origin", {"main", "quick-ask", "child-*", "popup-*"},
                      {"core:event:allow-listen", "core:event:allow-unlisten",
                       "allow-computer-status", "allow-computer-set-enabled",
                       "allow-computer-set-allow-phone-calls", "allow-computer-request-permission",
                       "allow-computer-relaunch", "allow-computer-session", "allow-voice-request",
                       "allow-voice-state", "allow-wake-word-status", "allow-wake-word-set-enabled"}),
      make_capability("app-origin-quick-ask", {"quick-ask"}, {"allow-quick-ask-hide"}),
      make_capability("app-origin-voice", {"voice"},
                      {"allow-voice-overlay-ready", "allow-voice-overlay-publish",
                       "allow-voice-overlay-navigate", "allow-voice-overlay-attest",
                       "allow-voice-overlay-layout", "core:event:allow-listen",
                       "core:event:allow-unlisten", "core:window:allow-start-dragging"})};
  // All three capabilities share one origin pattern and no local context.
  for (Capability& capability : capabilities) capability.remote_urls = {std::string(origin_pattern)};
  return capabilities;
}

}  // namespace orv::app
