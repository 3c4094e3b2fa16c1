#include "shell/navigation.h"

#include <fmt/format.h>

#include "orv/app/context.h"
#include "orv/log.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"
#include "shell/windows_book.h"

namespace orv::app {

namespace {

constexpr std::string_view kApiPath = "/api/";
constexpr std::string_view kBlank = "about:blank";
constexpr platform::Rgba kPopupGrey{17, 17, 17, 255};

// "." followed by the domain ends the host.
bool is_subdomain_of(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_payment_host(std::string_view host) { return host == kPaymentDomain || is_subdomain_of(host, kPaymentDomain); }

bool is_popup_host(std::string_view host) {
  for (auto popup : kPopupSignInHosts)
    if (host == popup) return true;
  return false;
}

// The last two dot-separated labels; none for a host without a dot.
std::optional<std::string_view> host_base(std::string_view host) {
  auto last = host.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  if (last == 0) return host;
  auto second = host.rfind('.', last - 1);
  if (second == std::string_view::npos) return host;
  return host.substr(second + 1);
}

// "/sign-in" and "/sign-up", exactly or followed by "/".
bool is_sign_in_path(std::string_view path) {
  for (std::string_view page : {"/sign-in", "/sign-up"})
    if (path.starts_with(page) && (path.size() == page.size() || path[page.size()] == '/')) return true;
  return false;
}

bool same_app_origin(const Url& url, const AppOrigin& app) {
  return app.serialized != "null" && url.origin() == app.serialized;
}

// Schemes that load in place although they are neither the service's nor the web's.
bool loads_in_place(const Url& url, std::string_view text) {
  const std::string& scheme = url.scheme();
  if (scheme == "data" || scheme == "blob" || scheme == "about") return true;
  // The local pages: their scheme and host together, never the host alone (file://local/... is a
  // file, and no file loads).
  return scheme == kLocalPageScheme && is_local_page_url(text);
}

bool is_web_or_contact(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "tel" || scheme == "sms" || scheme == "mailto";
}

}  // namespace

AppOrigin AppOrigin::of(const Url& app_url) {
  AppOrigin origin{app_url.origin(), {}};
  if (origin.serialized != "null") origin.host = app_url.host();
  return origin;
}

bool is_auth_host(std::string_view host, std::optional<std::string_view> app_host) {
  if (app_host && !app_host->empty()) {
    auto base = host_base(host);
    auto app_base = host_base(*app_host);
    if (base && app_base && *base == *app_base) return true;
  }
  if (is_subdomain_of(host, kSignInDevelopmentDomain) || is_subdomain_of(host, kSignInMainDomain)) return true;
  for (auto identity : kIdentityProviderHosts)
    if (host == identity) return true;
  return false;
}

UrlClass classify_url(const Url& url, const AppOrigin& app, const Url* opener) {
  if (same_app_origin(url, app)) return UrlClass::AppOrigin;
  const std::string& scheme = url.scheme();
  if (scheme == "tel" || scheme == "sms") return UrlClass::Contact;
  if (scheme == "http") return UrlClass::External;
  if (scheme == "https") {
    if (is_payment_host(url.host())) return UrlClass::InApp;
    if (opener != nullptr && opener->scheme() == "https" && !opener->host().empty() && is_payment_host(opener->host()))
      return UrlClass::InApp;
    std::optional<std::string_view> app_host;
    if (!app.host.empty()) app_host = app.host;
    if (is_auth_host(url.host(), app_host)) return UrlClass::InApp;
    return UrlClass::External;
  }
  if (scheme == "mailto") return UrlClass::Contact;
  return UrlClass::Other;
}

UrlClass classify_url(std::string_view url, const AppOrigin& app) {
  auto parsed = Url::parse(url);
  return parsed ? classify_url(*parsed, app) : UrlClass::Other;
}

bool on_navigation(const HandlerContext& context, const platform::NavigationRequest& request) {
  platform::App& app = *context.app;
  auto parsed = Url::parse(request.url);
  // Not a URL: no scheme at all, which nothing lets through.
  if (!parsed) return false;
  switch (classify_url(*parsed, context.origin)) {
    case UrlClass::AppOrigin:
      // It loads in a frame; whether the window itself goes there is decided once its top frame
      // is known to load it (on_page_load, on_response).
      return true;
    case UrlClass::Contact:
      // From the top frame or a frame inside the page: only a person's own click or key press
      // reaches the system, so no page can open the mail or phone application by itself.
      if (request.user_gesture) open_external(app, request.url);
      return false;
    case UrlClass::Other:
      return loads_in_place(*parsed, request.url);
    case UrlClass::InApp:
    case UrlClass::External:
      // A frame shows it in place; the top frame's load of an external page goes to the browser
      // (on_page_load) and is never shown (on_response).
      return true;
  }
  return false;
}

namespace {

// An app page other than the chat, which quick ask hands to the main window.
bool leaves_quick_ask(const std::string& label, const Url& url) {
  return label == kQuickAskWindow && !url.path().starts_with(kChatPath);
}

}  // namespace

bool on_response(const HandlerContext& context, const std::string& url, bool top_frame) {
  if (!top_frame) return true;
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  switch (classify_url(*parsed, context.origin)) {
    case UrlClass::External:
      return false;
    case UrlClass::AppOrigin:
      return !leaves_quick_ask(context.label, *parsed);
    default:
      return true;
  }
}

void on_page_load(platform::App& app, const std::string& label, const AppOrigin& origin, const WatchPtr& watch,
                  platform::PageLoad event, const std::string& url) {
  auto& windows = app.windows();
  auto parsed = Url::parse(url);
  switch (event) {
    case platform::PageLoad::Finished: {
      // Signing in from another window ends quick ask's session page: hidden and blanked.
      if (label == kQuickAskWindow) return;
      if (!parsed || !same_app_origin(*parsed, origin) || !is_sign_in_path(parsed->path())) return;
      const std::string quick_ask(kQuickAskWindow);
      if (!windows.exists(quick_ask)) return;
      if (auto visible = window_is_visible(app, quick_ask); visible && *visible) (void)windows.hide(quick_ask);
      (void)windows.navigate(quick_ask, std::string(kBlank));
      return;
    }
    case platform::PageLoad::Committed:
      if (watch) watch->committed(url, parsed && same_app_origin(*parsed, origin));
      return;
    case platform::PageLoad::Started:
      if (watch) watch->load_started(url);
      break;
    case platform::PageLoad::Redirected:
      break;
  }
  if (!parsed) return;
  switch (classify_url(*parsed, origin)) {
    case UrlClass::AppOrigin: {
      std::string href = parsed->href();
      if (watch) {
        watch->set_wanted(href);
        std::uint64_t generation = watch->generation.fetch_add(1) + 1;
        spawn_offline_watch(app, label, href, watch, generation);
      }
      if (!leaves_quick_ask(label, *parsed)) return;
      // Quick ask keeps its page (the load is refused when it answers) and the main window shows
      // this one, once per load.
      if (watch && !watch->leads_away(false).open) return;
      (void)app.main_thread().post([&app, href = std::move(href), label] { run_main_navigation(app, href, label); });
      return;
    }
    case UrlClass::External: {
      // The browser shows it, once per load; the window goes back to the last app page it showed
      // (the load itself is refused when it answers), or stays where it is before it showed one.
      Watch::HandOff hand_off = watch ? watch->leads_away(true) : Watch::HandOff{true, {}};
      if (!hand_off.open) return;
      open_external(app, url);
      if (!hand_off.return_to.empty())
        (void)app.main_thread().post(
            [&app, label, page = std::move(hand_off.return_to)] { (void)app.windows().navigate(label, page); });
      return;
    }
    default:
      return;
  }
}

std::optional<std::string> on_new_window(const HandlerContext& context, const std::string& url,
                                         const platform::NewWindowFeatures& features) {
  platform::App& app = *context.app;
  auto& windows = app.windows();
  bool opener_exists = windows.exists(context.label);
  std::optional<Url> opener;
  if (opener_exists)
    if (auto current = windows.url(context.label)) opener = Url::parse(*current);
  auto requested = Url::parse(url);

  bool popup = requested && requested->scheme() == "https" &&
               (is_popup_host(requested->host()) || (opener && !opener->host().empty() && is_popup_host(opener->host())));
  if (popup) {
    platform::WindowSpec plan;
    plan.label = fmt::format("{}{}", kPopupPrefix, take_child_id(app));
    plan.url = std::string(kBlank);
    plan.position = features.position;
    plan.inner_size = features.size;
    // It shares the opener's session and knows its opener; it carries no bridge and no handlers.
    plan.webview.shared_with = context.label;
    plan.title = std::string(kWindowTitle);
    plan.inner_size = platform::LogicalSize{520, 720};
    plan.background = kPopupGrey;
    plan.webview.background = kPopupGrey;
    if (opener_exists) plan.parent = context.label;
    std::string label = plan.label;
    if (auto created = windows.create(std::move(plan)); !created) {
      log_warn(kLogWindows, "oauth popup: {}", created.error());
      return std::nullopt;
    }
    return label;
  }

  UrlClass verdict = requested ? classify_url(*requested, context.origin, opener ? &*opener : nullptr) : UrlClass::Other;
  (void)app.main_thread().post(
      [&app, url, kind = context.kind, verdict] { run_deferred_open(app, url, kind, verdict); });
  return std::nullopt;
}

void run_deferred_open(platform::App& app, const std::string& url, WindowKind kind, UrlClass verdict) {
  switch (verdict) {
    case UrlClass::AppOrigin: {
      auto parsed = Url::parse(url);
      if (parsed && parsed->path().starts_with(kApiPath)) create_child_window(app, url, true);
      else if (kind == WindowKind::Main) create_child_window(app, url, false);
      else load_main_window(app, url);
      break;
    }
    case UrlClass::InApp:
      load_main_window(app, url);
      break;
    case UrlClass::External:
    case UrlClass::Contact:
      open_external(app, url);
      break;
    case UrlClass::Other:
      break;
  }
}

void run_main_navigation(platform::App& app, const std::string& url, const std::string& label) {
  load_main_window(app, url);
  (void)app.windows().hide(label);
}

void open_external(platform::App& app, const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || !is_web_or_contact(parsed->scheme())) {
    log_warn(kLogWindows, "open external: {}", "only web and contact links are handed to the system");
    return;
  }
  // The system's opener may take a moment; the main thread doesn't wait for it.
  (void)background_tasks(app)->spawn([&app, link = parsed->href()](std::stop_token) {
    if (auto opened = app.opener().open_url(link); !opened) log_warn(kLogWindows, "open external: {}", opened.error());
  });
}

}  // namespace orv::app
