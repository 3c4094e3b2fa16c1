// The navigation policy: where each page the service's web app reaches is shown. The service's own
// pages stay in the app (quick ask keeps only its chat page and sends the rest to the main
// window); sign-in and payment pages open in place, or in a sign-in popup when a page asks for a
// new window; other web pages go to the person's default browser, contact links (tel, sms,
// mailto) to the system; data, blob and about pages and the application's local pages load; every
// other scheme (file in any spelling, javascript, custom schemes) is blocked.
//
// Only the window's own page (its top frame) moves the window: records the page it is meant to
// show, starts the offline watch, goes to the browser or the main window. The web engine doesn't
// say which frame a navigation is for, so on_navigation decides only what holds for any frame;
// the top frame's own moves wait for its load to start (on_page_load) and its answer
// (on_response), where the engine tells the top frame from the others. A frame's own navigation
// stays in the frame: web, about, data and blob pages load there; the schemes the window blocks
// are refused there too; a contact link is handed to the system only when a person's click or
// key press started it, from whichever frame.
//
// Threads: the handlers and the tasks they queue run on the main thread; open_external hands the
// link to the system from a background task, so the main thread never waits for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/app_windows.h"
#include "shell/offline_watch.h"
#include "orv/url.h"

namespace orv::app {

enum class UrlClass : std::uint8_t {
  AppOrigin = 0,  // same origin as the app URL
  InApp = 1,      // another site shown inside the app: payment and sign-in pages
  External = 2,   // any other http or https page
  Contact = 3,    // tel, sms, mailto
  Other = 4,      // any other scheme, or none
};

// The hosts the policy knows. Each domain matches itself only where said; a suffix match is "."
// followed by the domain, compared byte for byte.
inline constexpr std::string_view kPaymentDomain = "stripe.com";         // itself and its subdomains
inline constexpr std::string_view kSignInDevelopmentDomain = "accounts.dev";  // subdomains
inline constexpr std::string_view kSignInMainDomain = "clerk.com";             // subdomains
inline constexpr std::array<std::string_view, 4> kIdentityProviderHosts = {
    "github.com", "appleid.apple.com", "accounts.google.com", "login.microsoftonline.com"};
// Pages of these hosts (or opened by them) that ask for a new window get a sign-in popup.
inline constexpr std::array<std::string_view, 2> kPopupSignInHosts = {"accounts.google.com", "login.live.com"};

// The app origin as the policy compares it, computed once per window.
struct AppOrigin {
  std::string serialized;  // scheme://host[:port], or "null" for an opaque origin
  std::string host;        // empty when the app URL has none
  [[nodiscard]] static AppOrigin of(const Url& app_url);
};

// The verdict for a URL, given the page that opened it when there is one; first match wins.
[[nodiscard]] UrlClass classify_url(const Url& url, const AppOrigin& app, const Url* opener = nullptr);
// A text that isn't a URL is Other.
[[nodiscard]] UrlClass classify_url(std::string_view url, const AppOrigin& app);
// Whether the host may sign the person in inside the application: a host with the same last two
// labels as the app host, a subdomain of either sign-in domain, or an identity provider's host.
[[nodiscard]] bool is_auth_host(std::string_view host, std::optional<std::string_view> app_host);

// What the navigation and new-window handlers of one window are bound to.
struct HandlerContext {
  platform::App* app = nullptr;
  std::string label;
  AppOrigin origin;
  WindowKind kind = WindowKind::Main;
};

// Before any frame of the window loads the URL: true lets it load.
[[nodiscard]] bool on_navigation(const HandlerContext& context, const platform::NavigationRequest& request);
// A frame's document answered: true lets the frame show it. The top frame never shows a page of
// another site (it went to the browser) nor, in quick ask, an app page other than the chat (it
// went to the main window).
[[nodiscard]] bool on_response(const HandlerContext& context, const std::string& url, bool top_frame);
// The window's top frame started, was redirected, committed or finished a load.
void on_page_load(platform::App& app, const std::string& label, const AppOrigin& origin, const WatchPtr& watch,
                  platform::PageLoad event, const std::string& url);
// A page asks for a new window: the label of the sign-in popup built for it, or nothing (refused;
// the page then goes where run_deferred_open sends it).
[[nodiscard]] std::optional<std::string> on_new_window(const HandlerContext& context, const std::string& url,
                                                       const platform::NewWindowFeatures& features);
void run_deferred_open(platform::App& app, const std::string& url, WindowKind kind, UrlClass verdict);
void run_main_navigation(platform::App& app, const std::string& url, const std::string& label);
// Hands an http, https or contact link to the system's default handler; anything else, or a
// failure, is logged as "open external: {}".
void open_external(platform::App& app, const std::string& url);

}  // namespace orv::app
