/*
 * Tests the authority against the compiled tables and the app-origin runtime capabilities. The
 * main tests run every command in kGrants from every label in kWindows at every URL in kCallers.
 * They compare each verdict, "admitted" or the exact refusal text, with what the grants allow.
 * Smaller tests cover origin patterns, port matching, the permission manifest, all-or-nothing
 * adding and deny beating allow. Each test builds its own context through generate_context, so no
 * authority state is shared.
 */
#include "orv/app/authority.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "orv/app/context.h"

namespace orv::app {
namespace {

constexpr std::string_view kAppUrl = "https://app.orvanta.com/dashboard";

// Adds the runtime capabilities the way the setup hook does, stopping at the first failure.
void add_runtime_capabilities(Authority& authority, std::string_view app_url) {
  const auto pattern = app_origin_pattern(app_url);
  ASSERT_TRUE(pattern) << pattern.error();
  for (const Capability& capability : runtime_capabilities(*pattern)) {
    const auto added = authority.add_capability(capability);
    ASSERT_TRUE(added) << added.error();
  }
}

// Turns the result into one string, so a failed expectation shows admission or the refusal text.
std::string verdict(const Authority& authority, std::string_view command, std::string_view window,
                    std::string_view url) {
  const auto checked = authority.check(command, window, url);
  return checked ? "admitted" : checked.error();
}

// The windows that may call each command, from local pages and from app-origin pages, once
// setup has added the runtime capabilities. Window labels stand for their patterns.
struct Grant {
  std::set<std::string> local;
  std::set<std::string> app_origin;
};
// Concrete labels that the "child-*" and "popup-*" globs should match.
const std::set<std::string> kServiceWindows = {"main", "quick-ask", "child-7", "popup-2"};
// Local grants come from the two built-in local-page capabilities and app-origin grants from the
// three runtime ones. For example, start_dragging is granted locally to main and quick-ask by one
// capability and to voice by the other, but from the app origin only to voice.
const std::map<std::string, Grant> kGrants = {
    {"computer_relaunch", {{}, kServiceWindows}},
    {"computer_request_permission", {{}, kServiceWindows}},
    {"computer_session", {{}, kServiceWindows}},
    {"computer_set_allow_phone_calls", {{}, kServiceWindows}},
    {"computer_set_enabled", {{}, kServiceWindows}},
    {"computer_status", {{}, kServiceWindows}},
    {"quick_ask_hide", {{}, {"quick-ask"}}},
    {"voice_overlay_attest", {{}, {"voice"}}},
    {"voice_overlay_layout", {{"voice"}, {"voice"}}},
    {"voice_overlay_navigate", {{"voice"}, {"voice"}}},
    {"voice_overlay_publish", {{"voice"}, {"voice"}}},
    {"voice_overlay_ready", {{"voice"}, {"voice"}}},
    {"voice_request", {{}, kServiceWindows}},
    {"voice_state", {{}, kServiceWindows}},
    {"wake_word_set_enabled", {{}, kServiceWindows}},
    {"wake_word_status", {{}, kServiceWindows}},
    {"plugin:event|listen", {{"voice"}, {"main", "quick-ask", "child-7", "popup-2", "voice"}}},
    {"plugin:event|unlisten", {{"voice"}, {"main", "quick-ask", "child-7", "popup-2", "voice"}}},
    {"plugin:window|start_dragging", {{"main", "quick-ask", "voice"}, {"voice"}}},
    // Granted to nobody: the framework's other commands, facilities, unknown names.
    {"plugin:event|emit", {}},
    {"plugin:window|close", {}},
    {"plugin:dialog|message", {}},
    {"plugin:notification|notify", {}},
    {"plugin:opener|open_url", {}},
    {"computer_format_disk", {}},
    {"", {}},
};
// "child" and "mainx" probe glob edges. "child-*" needs the hyphen and "main" has no star, so
// neither label matches any grant.
const std::vector<std::string> kWindows = {"main",    "quick-ask", "child-7", "popup-2",
                                           "voice",   "child",     "mainx",   "settings"};

enum class Caller { Local, AppOrigin, Other };
struct CallerUrl {
  std::string url;
  Caller kind;
};
// Local callers use the local scheme and host with no port. App-origin callers include a query, a
// fragment, an upper-case host and an explicit default port, all expected to match the origin
// pattern.
const std::vector<CallerUrl> kCallers = {
    {"orv-app://local/offline.html?retry=https%3A%2F%2Fapp.orvanta.com%2F", Caller::Local},
    {"orv-app://local/voice.html", Caller::Local},
    {"orv-app://local/", Caller::Local},
    {"https://app.orvanta.com/dashboard", Caller::AppOrigin},
    {"https://app.orvanta.com/overlay/voice?x=1#top", Caller::AppOrigin},
    {"https://APP.orvanta.com:443/", Caller::AppOrigin},
    {"https://accounts.example.com/signin", Caller::Other},
    {"https://app.orvanta.com:8443/dashboard", Caller::Other},  // the app host, another port
    {"http://app.orvanta.com/dashboard", Caller::Other},
    {"https://evil.app.orvanta.com/", Caller::Other},
    {"orv-app://local:8080/offline.html", Caller::Other},
    {"orv-app://other/offline.html", Caller::Other},
    {"data:text/html,<p>hi</p>", Caller::Other},
    {"about:blank", Caller::Other},
    {"not a url", Caller::Other},
    {"", Caller::Other},
};

// Checks every command from every window at every caller URL; `admitted` says which calls the
// authority must let through, every other call must get the refusal naming the command.
template <class Admitted>
void expect_authority(const Authority& authority, Admitted admitted) {
  for (const auto& [command, grant] : kGrants) {
    for (const std::string& window : kWindows) {
      for (const CallerUrl& caller : kCallers) {
        // Every combination not admitted must fail with the exact message, so a wrong error text
        // also fails.
        const std::string expected = admitted(grant, window, caller.kind)
                                         ? "admitted"
                                         : "Command " + command + " not allowed by ACL";
        EXPECT_EQ(verdict(authority, command, window, caller.url), expected)
            << command << " from window " << window << " at " << caller.url;
      }
    }
  }
}

TEST(Authority, EveryCommandWindowAndCallerAfterSetup) {
  AppContext context = generate_context(embedded_assets());
  add_runtime_capabilities(context.authority, kAppUrl);
  // Other callers never pass. Local and app-origin callers pass only for the windows their own
  // kind is granted.
  expect_authority(context.authority, [](const Grant& grant, const std::string& window, Caller kind) {
    return (kind == Caller::Local && grant.local.contains(window)) ||
           (kind == Caller::AppOrigin && grant.app_origin.contains(window));
  });
}

TEST(Authority, BeforeSetupOnlyLocalPagesAreCovered) {
  const AppContext context = generate_context(embedded_assets());
  // Before setup, app-origin pages get nothing, even commands they are granted after setup.
  expect_authority(context.authority, [](const Grant& grant, const std::string& window, Caller kind) {
    return kind == Caller::Local && grant.local.contains(window);
  });
}

TEST(Authority, OriginPatternFollowsTheAppUrl) {
  struct Row {
    std::string app_url;
    std::string pattern;  // or the error
  };
  // The expected patterns show the host lowercased and a default port dropped. A non-default port
  // and an IPv6 literal host are kept.
  const std::vector<Row> rows = {
      {"https://app.orvanta.com/dashboard", "https://app.orvanta.com/*"},
      {"https://APP.Orvanta.com:443/dashboard?tab=1#x", "https://app.orvanta.com/*"},
      {"http://127.0.0.1:8080/dashboard", "http://127.0.0.1:8080/*"},
      {"http://[::1]:3000/", "http://[::1]:3000/*"},
      {"ftp://files.example.com/", "the app URL is not an http or https URL"},
      {"orv-app://local/index.html", "the app URL is not an http or https URL"},
      {"dashboard", "the app URL is not an http or https URL"},
  };
  for (const Row& row : rows) {
    const auto pattern = app_origin_pattern(row.app_url);
    EXPECT_EQ(pattern ? *pattern : pattern.error(), row.pattern) << row.app_url;
  }
}

TEST(Authority, AppUrlWithPortCoversOnlyThatPort) {
  AppContext context = generate_context(embedded_assets());
  add_runtime_capabilities(context.authority, "http://127.0.0.1:8080/dashboard");
  const auto admitted = [&](std::string_view url) {
    return context.authority.check("computer_status", "main", url).has_value();
  };
  // Any path, query and fragment on the exact origin passes, even a URL with no path.
  EXPECT_TRUE(admitted("http://127.0.0.1:8080/settings?x=1#y"));
  EXPECT_TRUE(admitted("http://127.0.0.1:8080"));
  // A different port, host name or scheme each fails, since all three are compared exactly.
  EXPECT_FALSE(admitted("http://127.0.0.1/dashboard"));
  EXPECT_FALSE(admitted("http://127.0.0.1:8081/dashboard"));
  EXPECT_FALSE(admitted("http://localhost:8080/dashboard"));
  EXPECT_FALSE(admitted("https://127.0.0.1:8080/dashboard"));
}

TEST(Authority, RuntimeCapabilitiesAsSetupAddsThem) {
  const auto capabilities = runtime_capabilities("https://app.orvanta.com/*");
  ASSERT_EQ(capabilities.size(), 3u);
  EXPECT_EQ(capabilities[0].identifier, "app-origin");
  EXPECT_EQ(capabilities[1].identifier, "app-origin-quick-ask");
  EXPECT_EQ(capabilities[2].identifier, "app-origin-voice");
  for (const Capability& capability : capabilities) {
    // Only identifier, windows, permissions and remote URLs are set; the remaining fields keep
    // their defaults.
    EXPECT_TRUE(capability.description.empty());
    EXPECT_FALSE(capability.local);
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_FALSE(capability.platforms);
    EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"https://app.orvanta.com/*"});
  }
  EXPECT_EQ(capabilities[0].windows,
            (std::vector<std::string>{"main", "quick-ask", "child-*", "popup-*"}));
  EXPECT_EQ(capabilities[2].permissions.front(), "allow-voice-overlay-ready");
  EXPECT_EQ(capabilities[2].permissions.back(), "core:window:allow-start-dragging");
}

TEST(Authority, ManifestHoldsAnAllowAndADenyPermissionPerCommand) {
  const Manifests manifests = compiled_manifests();
  const Manifest& own = manifests.at(std::string(kAppManifestKey));
  // Checks the total, then that each command in kAppCommands has one allow and one deny permission
  // naming only that command.
  EXPECT_EQ(own.permissions.size(), 32u);
  EXPECT_EQ(command_permission("computer_set_allow_phone_calls"),
            "allow-computer-set-allow-phone-calls");
  EXPECT_EQ(command_permission("quick_ask_hide", false), "deny-quick-ask-hide");
  for (const std::string_view command : kAppCommands) {
    const Permission& allow = own.permissions.at(command_permission(command));
    const Permission& deny = own.permissions.at(command_permission(command, false));
    EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow.commands_denied.empty());
    EXPECT_EQ(deny.commands_denied, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(deny.commands_allowed.empty());
  }
}

TEST(Authority, CapabilityThatCannotBeResolvedAddsNothing) {
  struct Row {
    std::vector<std::string> permissions;
    std::vector<std::string> remote_urls;
    std::string error;
  };
  // The first three rows fail at a permission listed after a valid one. The last two fail at the
  // URL pattern, which is resolved before any permission.
  const std::vector<Row> rows = {
      {{"allow-computer-status", "allow-computer-statuz"},
       {"https://app.orvanta.com/*"},
       "capability broken: permission allow-computer-statuz not found"},
      {{"allow-computer-status", "core:dialog:allow-message"},
       {"https://app.orvanta.com/*"},
       "capability broken: permission core:dialog:allow-message not found"},
      {{"allow-computer-status", "core:event:allow-emit"},
       {"https://app.orvanta.com/*"},
       "capability broken: permission core:event:allow-emit not found"},
      {{"allow-computer-status"},
       {"https://*.orvanta.com/*"},
       "capability broken: the URL pattern https://*.orvanta.com/* is not an http(s) origin "
       "followed by a path"},
      {{"allow-computer-status"},
       {"orv-app://local/*"},
       "capability broken: the URL pattern orv-app://local/* is not an http(s) origin followed "
       "by a path"},
  };
  for (const Row& row : rows) {
    AppContext context = generate_context(embedded_assets());
    Capability capability;
    capability.identifier = "broken";
    capability.windows = {"main"};
    capability.permissions = row.permissions;
    capability.remote_urls = row.remote_urls;
    const auto added = context.authority.add_capability(capability);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), row.error);
    // Each row uses a fresh context without runtime capabilities, so computer_status stays refused
    // only if nothing of the failed capability was stored.
    EXPECT_FALSE(context.authority.check("computer_status", "main", "https://app.orvanta.com/"));
  }
}

TEST(Authority, DenyPermissionOverridesAnAllow) {
  AppContext context = generate_context(embedded_assets());
  add_runtime_capabilities(context.authority, kAppUrl);
  ASSERT_TRUE(context.authority.check("computer_status", "main", "https://app.orvanta.com/"));
  Capability no_status;
  no_status.identifier = "no-status";
  no_status.windows = {"main"};
  // The deny applies only to the main window on the app origin. check refuses there despite the
  // earlier allow, while quick-ask matches only the allow and is still admitted.
  no_status.permissions = {"deny-computer-status"};
  no_status.remote_urls = {"https://app.orvanta.com/*"};
  const auto added = context.authority.add_capability(no_status);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(verdict(context.authority, "computer_status", "main", "https://app.orvanta.com/"),
            "Command computer_status not allowed by ACL");
  EXPECT_EQ(verdict(context.authority, "computer_status", "quick-ask", "https://app.orvanta.com/"),
            "admitted");
}

}  // namespace
}  // namespace orv::app
