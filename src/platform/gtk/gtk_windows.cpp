// Windows with WebKitGTK web views: building them, their hooks (navigation, new windows,
// downloads, page loads, capture devices), the page bridge's calls and events, the local pages'
// scheme, cookies, floating panels and window-state persistence.
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <utility>

#include "orv/app/context.h"
#include "orv/json.h"
#include "orv/log.h"
#include "orv/url.h"
#include "platform/download_name.h"
#include "platform/gtk/gtk_core.h"
#include "platform/gtk/x11_focus.h"

namespace orv::platform::gtk {

namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop_lib::gtk";
// Message names shared with the web-process extension (webext/orv_webext.cpp).
constexpr const char* kCallMessage = "orv-ipc";
constexpr const char* kEventMessage = "orv-event";
constexpr const char* kAddressMessage = "orv-address";
// A page's call is at most this long (the bridge's own calls are a few hundred bytes).
constexpr std::size_t kCallLimit = 4 * 1024 * 1024;
constexpr std::chrono::seconds kCookieWait{10};
constexpr guint kStateSaveDelayMs = 500;

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Releases a GObject on the main thread (WebKit's objects are not to be finished elsewhere);
// when the loop has ended it is left to the process's end.
template <class T>
std::shared_ptr<T> main_thread_ref(Core& core, T* object) {
  g_object_ref(object);
  return std::shared_ptr<T>(object, [&core](T* o) {
    if (core.is_main_thread()) g_object_unref(o);
    else (void)core.post([o] { g_object_unref(o); });
  });
}

void reply(WebKitUserMessage* message, const IpcAnswer& answer) {
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(kCallMessage, g_variant_new("(bs)", answer.ok, answer.body.c_str())));
}

}  // namespace

Win* Core::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Win* Core::find_view(WebKitWebView* view) {
  for (auto& [label, w] : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

void Core::window_event(const std::string& label, WindowEventKind kind) {
  std::vector<std::function<void(const WindowEvent&)>> handlers;
  {
    std::lock_guard lock(listeners_mu);
    for (const auto& [id, entry] : window_listeners)
      if (entry.first.empty() || entry.first == label) handlers.push_back(entry.second);
  }
  WindowEvent event{kind, label};
  for (auto& h : handlers) h(event);
}

// ---------------------------------------------------------------------------------------------
// The web context: one per process, with the data folder below the application's XDG data
// folder (persistent cookies), the page bridge's web-process extension and the local scheme.

namespace {

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto parsed = Url::parse(uri != nullptr ? uri : "");
  if (uri == nullptr || !parsed || !app::is_local_page_url(uri) || !core->local_server) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such local page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  LocalRequest local;
  local.path = parsed->path().empty() ? "/" : parsed->path();
  local.query = parsed->query().value_or("");
  LocalResponse page = core->local_server(local);
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  if (!page.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct DownloadState {
  Core* core;
  std::string label;
  std::string url;
  std::optional<std::string> path;
  bool failed = false;
};

DownloadHook download_hook(Core& core, const std::string& label) {
  Win* w = core.find(label);
  return w == nullptr ? DownloadHook() : w->plan.webview.on_download;
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path dir = folder != nullptr ? std::filesystem::path(folder)
                                                : std::filesystem::path(g_get_home_dir()) / "Downloads";
  // The folder's own limit on a name's length (it may not exist yet: the usual one then).
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  std::string name = download_file_name(suggested != nullptr ? suggested : "",
                                        name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX);
  std::filesystem::path destination = dir / name;
  std::error_code taken;
  for (int n = 1; std::filesystem::exists(destination, taken) && n <= kMaxNumberedName; ++n)
    destination = dir / numbered_file_name(name, n);
  DownloadHook hook = download_hook(*state->core, state->label);
  DownloadEvent event{DownloadEvent::Kind::Requested, state->url, destination.string(), false};
  if (!hook || !hook(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  state->path = destination.string();
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  // A download the hook refused is cancelled and reports nothing more.
  if (!state->path) return;
  DownloadHook hook = download_hook(*state->core, state->label);
  if (hook) (void)hook(DownloadEvent{DownloadEvent::Kind::Finished, state->url, state->path, !state->failed});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Win* w = view == nullptr ? nullptr : core->find_view(view);
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (w == nullptr || request == nullptr || !w->plan.webview.on_download) {
    webkit_download_cancel(download);
    return;
  }
  auto* state = new DownloadState{core, w->label, webkit_uri_request_get_uri(request), std::nullopt, false};
  g_object_set_data_full(G_OBJECT(download), "orv-download", state, [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace

WebKitWebContext* Core::context() {
  if (web_context != nullptr) return web_context;
  auto data = data_dir();
  if (data) {
    std::string base = (*data / "webkit").string();
    std::string cache = (*data / "webkit-cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    std::string cookies = (*data / "webkit" / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
  } else {
    log_warn(kLogTarget, "web data: {}; cookies are kept for this run only", data.error());
    web_context = webkit_web_context_new_ephemeral();
  }
  std::filesystem::path extensions =
      options.web_extension_dir.empty() ? default_web_extension_dir() : options.web_extension_dir;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(extensions / "liborv-webext.so", ec))
    log_error(kLogTarget, "page bridge: {} is missing; pages can't call the application",
              (extensions / "liborv-webext.so").string());
  webkit_web_context_set_web_extensions_directory(web_context, extensions.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context, g_variant_new("(ss)", std::string(app::kGlobalApiName).c_str(),
                                 std::string(app::kDragRegionAttribute).c_str()));
  std::string scheme(app::kLocalPageScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_local_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Web pages can't load the local pages (as they can't load file: URLs); local pages are a
  // secure context.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), this);
  return web_context;
}

// ---------------------------------------------------------------------------------------------
// Building a window

namespace {

// A load is reported as started with the address it loads. WebKit says a load the page started
// (a link, a script setting location) has started while the view still gives the shown page's
// address; the load's own address follows as a change of the view's "uri" (at the latest when it
// commits, or ends when it fails), and the start is reported then: a page-load hook that judges
// where a window goes must never see the page it leaves.
// The application's own load of an address: WebKit gives the view that address at once.
void load_address(Win& w, const std::string& url) {
  w.requested_url = url;
  webkit_web_view_load_uri(w.view, url.c_str());
}

// Each address of a load (its start, then its redirects) is reported once. A hook may close the
// window: the caller finds it again before using it.
void report_start(Win& w, const std::string& url) {
  w.start_unreported = false;
  w.reported_url = url;
  if (PageLoadHook hook = w.plan.webview.on_page_load) hook(PageLoad::Started, url);
}

// The window's scripts run in its own web view's pages only. WebKit hands a web view built for a
// page's new-window request its opener's content, scripts included, whatever content it is
// given: each script therefore first checks the page's own id, which the web-process extension
// puts in the platform's page API of each page before anything of the page runs (the page can't
// change it), and which stays the web view's across every document it loads.
void add_init_scripts(Win& w, const std::vector<std::string>& scripts) {
  std::string api(app::kGlobalApiName);
  std::string guard = fmt::format("if (window.{0} !== undefined && window.{0}.page === {1}) {{\n", api,
                                  webkit_web_view_get_page_id(w.view));
  for (const auto& script : scripts) {
    std::string text = guard + script + "\n}\n";
    WebKitUserScript* user_script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, user_script);
    webkit_user_script_unref(user_script);
  }
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* core = static_cast<Core*>(data);
  Win* w = core->find_view(view);
  if (w == nullptr) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKit names no frame here (its frame name is that of a new window's target only): the
    // hook decides for whichever frame it is.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request;
    request.url = uri != nullptr ? uri : "";
    request.user_gesture = webkit_navigation_action_is_user_gesture(action) == TRUE;
    request.redirect = webkit_navigation_action_is_redirect(action) == TRUE;
    NavigationHook hook = w->plan.webview.on_navigation;
    if (hook && !hook(request)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Here WebKit does say whether the document is the top frame's.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string url = uri != nullptr ? uri : "";
    bool top_frame = webkit_response_policy_decision_is_main_frame_main_resource(response) == TRUE;
    // A load the page started is reported with its own address at the latest now, before its
    // answer is judged: what the window does about it must not wait for the document to show.
    if (top_frame && w->start_unreported && !url.empty()) {
      report_start(*w, url);
      if ((w = core->find_view(view)) == nullptr) return FALSE;
    }
    if (ResponseHook hook = w->plan.webview.on_response; hook && !hook(url, top_frame)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (top_frame && !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* core = static_cast<Core*>(data);
  Win* w = core->find_view(view);
  if (w == nullptr || !w->plan.webview.on_new_window) return nullptr;
  NewWindowHook hook = w->plan.webview.on_new_window;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowFeatures features;
  features.opener_label = w->label;
  core->opening_for = view;
  core->opened_view = nullptr;
  auto label = hook(uri != nullptr ? uri : "", features);
  WebKitWebView* opened = core->opened_view;
  core->opening_for = nullptr;
  core->opened_view = nullptr;
  if (!label) return nullptr;
  Win* created = core->find(*label);
  if (created == nullptr) return nullptr;
  // A window built for this request loads it itself (and knows its opener); any other window
  // the hook answered with is sent there.
  if (opened != nullptr && created->view == opened) return GTK_WIDGET(opened);
  if (uri != nullptr) load_address(*created, uri);
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  Win* w = core->find_view(view);
  if (w == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri != nullptr ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      w->reported_url.clear();
      w->provisional = true;
      std::string requested = std::exchange(w->requested_url, {});
      std::string going_to = std::exchange(w->provisional_url, {});
      // The application's loads: the view gives their address. The page's own: WebKit still gives
      // the shown page's; the web-process extension told where the top frame sets out for (just
      // before this, as WebKit sends them); failing that, the start is reported once it is known.
      if (w->shown_url.empty() || url != w->shown_url || url == requested) report_start(*w, url);
      else if (!going_to.empty() && going_to != w->shown_url) report_start(*w, going_to);
      else w->start_unreported = true;
      return;
    }
    case WEBKIT_LOAD_REDIRECTED: {
      // The load heads for another address (the view gives it by now).
      if (w->start_unreported) {
        if (url != w->shown_url) report_start(*w, url);
        return;
      }
      if (url.empty() || url == w->reported_url) return;
      w->reported_url = url;
      if (PageLoadHook hook = w->plan.webview.on_page_load) hook(PageLoad::Redirected, url);
      return;
    }
    case WEBKIT_LOAD_COMMITTED: {
      bool unreported = w->start_unreported;
      w->provisional = false;
      w->shown_url = url;
      w->document_id = core->next_id++;
      w->listening.clear();
      // A reload of the same address: its start is reported now.
      if (unreported) {
        report_start(*w, url);
        if ((w = core->find_view(view)) == nullptr) return;
      }
      if (PageLoadHook hook = w->plan.webview.on_page_load) hook(PageLoad::Committed, url);
      return;
    }
    case WEBKIT_LOAD_FINISHED:
      // A load that failed before its address was given: its start, then its end.
      if (w->start_unreported && url != w->shown_url) {
        report_start(*w, url);
        if ((w = core->find_view(view)) == nullptr) return;
      }
      w->start_unreported = false;
      w->provisional = false;
      if (PageLoadHook hook = w->plan.webview.on_page_load) hook(PageLoad::Finished, url);
      return;
    default:
      return;
  }
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  Win* w = core->find_view(view);
  if (w == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri != nullptr ? uri : "";
  // No load setting out: the page changed its own address (history, fragment) and shows that
  // one, unless it is the address of a load the application just asked for.
  if (!w->provisional) {
    if (!w->requested_url.empty() && url == w->requested_url) return;
    w->requested_url.clear();
    w->shown_url = url;
    w->provisional_url.clear();
    return;
  }
  if (w->start_unreported && !url.empty() && url != w->shown_url) report_start(*w, url);
}

// The web-process extension's word of the address the top frame sets out for (or moved to in
// the same document): kept for the start of the load it comes just before.
void on_top_frame_address(Win& w, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
  const char* uri = nullptr;
  g_variant_get(params, "(&s)", &uri);
  w.provisional_url = uri;
}

// What a failed load shows is the application's to decide (for its own pages, the offline page
// that its watch loads in the failed page's place). WebKit's built-in error page is left out: it
// is loaded when the failure's report arrives, which can come after the application has already
// started loading its own page instead, and would then replace it.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failing_uri, GError* error, gpointer data) {
  auto* core = static_cast<Core*>(data);
  Win* w = core->find_view(view);
  if (w == nullptr) return FALSE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  std::string url = failing_uri != nullptr ? failing_uri : "";
  // The origin only: a page's address can carry what its query holds.
  auto parsed = Url::parse(url);
  log_info(kLogTarget, "{}: a load from {} failed: {}", w->label, parsed ? parsed->origin() : std::string("null"),
           error != nullptr ? error->message : "no reason given");
  // A load that failed before its address was given: its start is reported with that address,
  // so that where it was going is still judged (a page of another site goes to the browser).
  if (w->start_unreported && !url.empty() && url != w->shown_url) report_start(*w, url);
  return TRUE;
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), kAddressMessage) == 0) {
    if (Win* w = core->find_view(view)) on_top_frame_address(*w, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0) return FALSE;
  Win* w = core->find_view(view);
  if (w == nullptr) {
    reply(message, IpcAnswer{false, "\"the window is gone\""});
    return TRUE;
  }
  core->dispatch_call(*w, message);
  return TRUE;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  Win* w = core->find_view(view);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    // Nothing else (location, notifications from pages, ...) is granted to pages.
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool microphone = webkit_user_media_permission_is_for_audio_device(media);
  bool camera = webkit_user_media_permission_is_for_video_device(media) || webkit_user_media_permission_is_for_display_device(media);
  MediaPermissionHook hook = w == nullptr ? MediaPermissionHook() : w->plan.webview.on_media_permission;
  // The hook answers true to deny; the microphone is asked first; either refusal refuses.
  bool denied = !hook || (!microphone && !camera);
  if (!denied && microphone && hook(false)) denied = true;
  if (!denied && camera && hook(true)) denied = true;
  if (denied) webkit_permission_request_deny(request);
  else webkit_permission_request_allow(request);
  return TRUE;
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (Win* w = core->find_view(WEBKIT_WEB_VIEW(widget)))
    w->last_press = Win::Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  return FALSE;
}

void on_web_close(WebKitWebView* view, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (Win* w = core->find_view(view)) (void)core->close(w->label);
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  for (auto& [label, w] : core->windows)
    if (w->window == window) {
      (void)core->close(label);
      break;
    }
  return TRUE;  // close() destroys the window itself
}

gboolean on_focus(GtkWidget* window, GdkEventFocus* event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (!event->in && !focus_really_lost(gtk_widget_get_window(window))) return FALSE;
  for (auto& [label, w] : core->windows)
    if (w->window == window) {
      std::string l = label;
      core->window_event(l, event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
      break;
    }
  return FALSE;
}

gboolean on_configure(GtkWidget* window, GdkEventConfigure* event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  for (auto& [label, w] : core->windows) {
    if (w->window != window) continue;
    bool moved = event->x != w->geometry.x || event->y != w->geometry.y;
    bool resized = event->width != w->geometry.width || event->height != w->geometry.height;
    w->geometry = {event->x, event->y, event->width, event->height};
    if (w->plan.persist_state && (moved || resized)) {
      if (w->save_timer != 0) g_source_remove(w->save_timer);
      struct Pending {
        Core* core;
        std::string label;
      };
      w->save_timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, kStateSaveDelayMs,
          [](gpointer p) -> gboolean {
            auto* pending = static_cast<Pending*>(p);
            if (Win* win = pending->core->find(pending->label)) {
              win->save_timer = 0;
              save_from(*pending->core->window_state, *win);
            }
            return G_SOURCE_REMOVE;
          },
          new Pending{core, label}, [](gpointer p) { delete static_cast<Pending*>(p); });
    }
    std::string l = label;
    if (moved) core->window_event(l, WindowEventKind::Moved);
    if (resized) core->window_event(l, WindowEventKind::Resized);
    break;
  }
  return FALSE;
}

void on_scale(GObject* window, GParamSpec*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  for (auto& [label, w] : core->windows)
    if (G_OBJECT(w->window) == window) {
      std::string l = label;
      core->window_event(l, WindowEventKind::ScaleFactorChanged);
      break;
    }
}

}  // namespace

Result<void> Core::build_window(WindowSpec plan) {
  if (plan.label.empty()) return fail("a window needs a label");
  if (find(plan.label) != nullptr) return fail(fmt::format("a window labelled {} already exists", plan.label));
  if (plan.parent && find(*plan.parent) == nullptr) return fail(no_window(*plan.parent));
  Win* sharing = nullptr;
  if (plan.webview.shared_with) {
    sharing = find(*plan.webview.shared_with);
    if (sharing == nullptr) return fail(no_window(*plan.webview.shared_with));
  }

  // A page asked for this window (and it shares that page's session): WebKit loads the request
  // here and gives the page its opener.
  bool for_request = sharing != nullptr && opening_for != nullptr && sharing->view == opening_for;
  // Such a web view takes its opener's content whatever it is given (the opener's scripts are
  // kept to the opener's own pages below): scripts of its own would never run.
  if (for_request && !plan.webview.init_scripts.empty())
    return fail("a window built for a page's new-window request can't have scripts of its own");

  auto w = std::make_unique<Win>();
  w->label = plan.label;
  w->content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  // Software rendering: on machines without a GPU it saves memory and start-up time, and the
  // pages here need no 3D.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  GObject* view = nullptr;
  if (for_request)
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opening_for, "user-content-manager", w->content,
                                 "settings", settings, nullptr));
  else
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager", w->content,
                                 "settings", settings, nullptr));
  g_object_unref(settings);
  w->view = WEBKIT_WEB_VIEW(view);
  if (for_request) opened_view = w->view;
  g_object_ref_sink(w->view);
  add_init_scripts(*w, plan.webview.init_scripts);
  std::optional<Rgba> background = plan.webview.background ? plan.webview.background : plan.background;
  if (plan.transparent || plan.webview.transparent) background = Rgba{0, 0, 0, 0};
  if (background) {
    GdkRGBA color = to_gdk(*background);
    webkit_web_view_set_background_color(w->view, &color);
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  g_object_ref_sink(window);
  gtk_window_set_title(window, plan.title.c_str());
  // GTK has one theme per process: a window that asks for the dark look gives it to the
  // application's own dialogs too.
  if (plan.theme == Theme::Dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (plan.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  LogicalSize size = plan.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(window, static_cast<int>(size.width), static_cast<int>(size.height));
  if (plan.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(plan.min_inner_size->width);
    hints.min_height = static_cast<int>(plan.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (plan.position) gtk_window_move(window, static_cast<int>(plan.position->x), static_cast<int>(plan.position->y));
  gtk_window_set_resizable(window, plan.resizable);
  gtk_window_set_decorated(window, plan.decorations);
  gtk_window_set_deletable(window, plan.closable);
  gtk_window_set_keep_above(window, plan.always_on_top);
  if (plan.visible_on_all_workspaces) gtk_window_stick(window);
  gtk_window_set_focus_on_map(window, plan.focused);
  if (plan.parent) gtk_window_set_transient_for(window, GTK_WINDOW(find(*plan.parent)->window));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(w->view, "close", G_CALLBACK(on_web_close), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), this);

  w->plan = std::move(plan);
  Win& win = *w;
  add_window_content(*this, win);
  windows.emplace(win.label, std::move(w));
  if (win.plan.persist_state) restore_into(*window_state, win);
  if (win.plan.visible) gtk_widget_show_all(win.window);
  else gtk_widget_show(GTK_WIDGET(win.view));
  if (!for_request) load_address(win, win.plan.url);
  return {};
}

void Core::destroy_window(Win& w) {
  if (w.destroying) return;
  w.destroying = true;
  std::string label = w.label;
  if (w.save_timer != 0) {
    g_source_remove(w.save_timer);
    w.save_timer = 0;
  }
  if (w.plan.persist_state) save_from(*window_state, w);
  g_signal_handlers_disconnect_by_data(w.view, this);
  g_signal_handlers_disconnect_by_data(w.window, this);
  gtk_widget_destroy(w.window);
  g_object_unref(w.view);
  g_object_unref(w.window);
  g_object_unref(w.content);
  bool last = false;
  windows.erase(label);
  last = windows.empty();
  window_event(label, WindowEventKind::Destroyed);
  {
    std::lock_guard lock(listeners_mu);
    std::erase_if(window_listeners, [&](const auto& e) { return e.second.first == label; });
  }
  // Closing the last window asks the application to exit, without a code.
  if (last) {
    bool loop_running = false;
    {
      std::lock_guard lock(mu);
      loop_running = accepting && !ended;
    }
    if (loop_running) exit_requested(std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<void> Core::create(WindowSpec plan) {
  return run_query(*this, [this, plan = std::move(plan)]() mutable { return build_window(std::move(plan)); });
}

bool Core::exists(const std::string& label) {
  return run_query(*this, [this, label]() -> Result<bool> { return find(label) != nullptr; }).value_or(false);
}

std::vector<std::string> Core::labels() {
  return run_query(*this, [this]() -> Result<std::vector<std::string>> {
           std::vector<std::string> out;
           for (const auto& [label, w] : windows) out.push_back(label);
           return out;
         })
      .value_or(std::vector<std::string>{});
}

namespace {
template <class F>
Result<void> on_window(Core& core, const std::string& label, F change) {
  return run_request(core, [&core, label, change]() mutable -> Result<void> {
    Win* w = core.find(label);
    if (w == nullptr) return fail(no_window(label));
    return change(*w);
  });
}
template <class T, class F>
Result<T> read_window(Core& core, const std::string& label, F read) {
  return run_query(core, [&core, label, read]() -> Result<T> {
    Win* w = core.find(label);
    if (w == nullptr) return fail(no_window(label));
    return read(*w);
  });
}
}  // namespace

Result<void> Core::show(const std::string& label) {
  return on_window(*this, label, [](Win& w) -> Result<void> {
    gtk_widget_show_all(w.window);
    return {};
  });
}

Result<void> Core::hide(const std::string& label) {
  return on_window(*this, label, [](Win& w) -> Result<void> {
    gtk_widget_hide(w.window);
    return {};
  });
}

Result<void> Core::set_focus(const std::string& label) {
  return on_window(*this, label, [](Win& w) -> Result<void> {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

Result<void> Core::unminimize(const std::string& label) {
  return on_window(*this, label, [](Win& w) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Result<void> Core::close(const std::string& label) {
  return run_request(*this, [this, label]() -> Result<void> {
    if (find(label) == nullptr) return fail(no_window(label));
    window_event(label, WindowEventKind::CloseRequested);
    if (Win* w = find(label)) destroy_window(*w);
    return {};
  });
}

Result<void> Core::destroy(const std::string& label) {
  return on_window(*this, label, [this](Win& w) -> Result<void> {
    destroy_window(w);
    return {};
  });
}

Result<void> Core::set_outer_position(const std::string& label, LogicalPosition position) {
  return on_window(*this, label, [position](Win& w) -> Result<void> {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(position.x), static_cast<int>(position.y));
    return {};
  });
}

Result<void> Core::set_inner_size(const std::string& label, LogicalSize size) {
  return on_window(*this, label, [size](Win& w) -> Result<void> {
    gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
    return {};
  });
}

Result<void> Core::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return on_window(*this, label, [this, ignore](Win& w) -> Result<void> {
    w.ignore_cursor = ignore;
    apply_input_shape(w);
    return {};
  });
}

Result<void> Core::start_dragging(const std::string& label) {
  return on_window(*this, label, [](Win& w) -> Result<void> {
    if (!w.last_press) return fail("no pointer press to drag with");
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.last_press->button), w.last_press->x_root,
                               w.last_press->y_root, w.last_press->time);
    return {};
  });
}

Result<void> Core::navigate(const std::string& label, const std::string& url) {
  return on_window(*this, label, [url](Win& w) -> Result<void> {
    load_address(w, url);
    return {};
  });
}

Result<void> Core::reload(const std::string& label) {
  return on_window(*this, label, [](Win& w) -> Result<void> {
    webkit_web_view_reload(w.view);
    return {};
  });
}

Result<void> Core::eval_script(const std::string& label, const std::string& script) {
  return on_window(*this, label, [script](Win& w) -> Result<void> {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Result<std::string> Core::url(const std::string& label) {
  return read_window<std::string>(*this, label, [](Win& w) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri != nullptr ? uri : "about:blank");
  });
}

Result<bool> Core::is_visible(const std::string& label) {
  return read_window<bool>(*this, label, [](Win& w) -> Result<bool> { return gtk_widget_get_visible(w.window) == TRUE; });
}

Result<PhysicalPosition> Core::outer_position(const std::string& label) {
  return read_window<PhysicalPosition>(*this, label, [](Win& w) -> Result<PhysicalPosition> {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    int scale = gtk_widget_get_scale_factor(w.window);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> Core::outer_size(const std::string& label) {
  return read_window<PhysicalSize>(*this, label, [](Win& w) -> Result<PhysicalSize> {
    int scale = gtk_widget_get_scale_factor(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gdk != nullptr) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<PhysicalSize> Core::inner_size(const std::string& label) {
  return read_window<PhysicalSize>(*this, label, [](Win& w) -> Result<PhysicalSize> {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    int scale = gtk_widget_get_scale_factor(w.window);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<double> Core::scale_factor(const std::string& label) {
  return read_window<double>(*this, label,
                             [](Win& w) -> Result<double> { return static_cast<double>(gtk_widget_get_scale_factor(w.window)); });
}

Result<std::vector<Cookie>> Core::cookies_for_url(const std::string& label, const std::string& url) {
  // WebKit answers cookies asynchronously: the caller waits for the answer (on the main thread
  // by running the loop meanwhile).
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<Cookie>>> result;
    void set(Result<std::vector<Cookie>> r) {
      std::lock_guard lock(mu);
      if (!result) result = std::move(r);
      cv.notify_all();
    }
  };
  auto wait = std::make_shared<Wait>();
  auto start = [this, label, url, wait] {
    Win* w = find(label);
    if (w == nullptr) return wait->set(fail(no_window(label)));
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context()));
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* waiting = static_cast<std::shared_ptr<Wait>*>(data);
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error != nullptr) {
            (*waiting)->set(fail(fmt::format("cookies: {}", error->message)));
            g_error_free(error);
          } else {
            std::vector<Cookie> out;
            for (GList* l = list; l != nullptr; l = l->next) {
              auto* cookie = static_cast<SoupCookie*>(l->data);
              out.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie)});
            }
            (*waiting)->set(std::move(out));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          delete waiting;
        },
        new std::shared_ptr<Wait>(wait));
  };
  auto deadline = std::chrono::steady_clock::now() + kCookieWait;
  if (is_main_thread()) {
    start();
    while (true) {
      {
        std::lock_guard lock(wait->mu);
        if (wait->result) return *wait->result;
      }
      if (std::chrono::steady_clock::now() > deadline) return fail("the cookies did not come in time");
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  if (!post(start)) return fail(std::string(kLoopEnded));
  // Once the loop has ended, neither the posted start nor WebKit's answer will run: the caller
  // (the relay, which the application's end waits for) must not sit out the whole wait then.
  for (;;) {
    {
      std::unique_lock lock(wait->mu);
      auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      if (wait->cv.wait_until(lock, slice, [&] { return wait->result.has_value(); })) return *wait->result;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("the cookies did not come in time");
    if (loop_ended()) return fail(std::string(kLoopEnded));
  }
}

ListenerId Core::on_window_event(const std::string& label, std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(listeners_mu);
  ListenerId id = next_id++;
  window_listeners.emplace(id, std::make_pair(label, std::move(handler)));
  return id;
}

void Core::remove_window_listener(ListenerId id) {
  std::lock_guard lock(listeners_mu);
  window_listeners.erase(id);
}

// ---------------------------------------------------------------------------------------------
// The page bridge

void Core::set_authority(IpcAuthority authority) {
  (void)run_request(*this, [this, authority = std::move(authority)]() mutable -> Result<void> {
    router.set_authority(std::move(authority));
    return {};
  });
}

void Core::set_invoke_handler(InvokeHandler handler) {
  (void)run_request(*this, [this, handler = std::move(handler)]() mutable -> Result<void> {
    router.set_invoke_handler(std::move(handler));
    return {};
  });
}

void Core::dispatch_call(Win& w, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sbs)")))
    return reply(message, IpcAnswer{false, "\"the call is not understood\""});
  const char* frame_url = nullptr;
  gboolean main_frame = FALSE;
  const char* text = nullptr;
  g_variant_get(params, "(&sb&s)", &frame_url, &main_frame, &text);
  std::string_view body(text);
  if (body.size() > kCallLimit) return reply(message, IpcAnswer{false, "\"the call is too long\""});
  auto parsed = parse_page_call(body);
  const Json* command = parsed && parsed->is_object() ? json_object_get(*parsed, "cmd") : nullptr;
  if (command == nullptr || !command->is_string()) return reply(message, IpcAnswer{false, "\"the call is not understood\""});

  IpcRequest request;
  request.command = command->get<std::string>();
  if (const Json* args = json_object_get(*parsed, "args")) request.args = *args;
  request.caller.window_label = w.label;
  request.caller.webview_label = w.label;
  if (*frame_url != '\0') request.caller.url = std::string(frame_url);
  request.caller.top_frame = main_frame == TRUE;
  request.caller.document_id = w.document_id;
  bool local = request.caller.url && app::is_local_page_url(*request.caller.url);

  auto held = main_thread_ref(*this, message);
  auto responder = std::make_shared<IpcResponder>([this, held](IpcAnswer answer) {
    if (is_main_thread()) return reply(held.get(), answer);
    (void)post([held, answer = std::move(answer)] { reply(held.get(), answer); });
  });
  IpcRouter route = router;
  route.dispatch(std::move(request), responder, local, framework_commands());
}

FrameworkCommands Core::framework_commands() {
  FrameworkCommands f;
  f.listen = [this](const IpcRequest& r) -> Result<Json> {
    Win* w = find(r.caller.window_label);
    return listen_to_event(r, w != nullptr ? &w->listening : nullptr, [this] { return next_id++; });
  };
  f.unlisten = [this](const IpcRequest& r) -> Result<Json> {
    Win* w = find(r.caller.window_label);
    return unlisten_event(r, w != nullptr ? &w->listening : nullptr);
  };
  f.start_dragging = [this](const IpcRequest& r) -> Result<Json> {
    if (auto dragged = start_dragging(r.caller.window_label); !dragged) return fail(dragged.error());
    return Json(nullptr);
  };
  return f;
}

Result<void> Core::emit_to(const std::string& label, const std::string& event, const std::string& payload) {
  return on_window(*this, label, [event, payload](Win& w) -> Result<void> {
    if (!w.listening.contains(event)) return {};
    WebKitUserMessage* message = webkit_user_message_new(kEventMessage, g_variant_new("(ss)", event.c_str(), payload.c_str()));
    webkit_web_view_send_message_to_page(w.view, message, nullptr, nullptr, nullptr);
    return {};
  });
}

void Core::set_server(LocalPageServer server) {
  (void)run_request(*this, [this, server = std::move(server)]() mutable -> Result<void> {
    local_server = std::move(server);
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// Floating panels: undecorated, above other windows, never focused, off the task bar; the input
// shape lets clicks outside the input region through to what lies below. Window levels, style
// masks and collection behaviours have no X11 counterpart beyond "above" and "on every
// workspace"; blurred backdrops need a compositor's blur, which X11 has no standard for: they
// are kept (and the page draws its own background), and without a compositor the panel is cut to
// its backdrop (gtk_shape.cpp).

void Core::apply_input_shape(Win& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk == nullptr) gtk_widget_realize(w.window);
  apply_window_shape(*this, w);
  if (w.ignore_cursor) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, none);
    cairo_region_destroy(none);
    return;
  }
  if (w.panel && w.input_region) {
    cairo_rectangle_int_t rect{static_cast<int>(w.input_region->x), static_cast<int>(w.input_region->y),
                               static_cast<int>(w.input_region->width), static_cast<int>(w.input_region->height)};
    cairo_region_t* region = cairo_region_create_rectangle(&rect);
    gtk_widget_input_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
    return;
  }
  gtk_widget_input_shape_combine_region(w.window, nullptr);
}

namespace {
template <class F>
Result<void> on_panel(Core& core, const std::string& label, F change) {
  Win* w = core.find(label);
  if (w == nullptr || !w->panel) return fail(fmt::format("no panel labelled {}", label));
  change(*w);
  return {};
}
}  // namespace

Result<void> Core::convert(const std::string& label, const PanelClass& panel_class) {
  Win* w = find(label);
  if (w == nullptr) return fail(no_window(label));
  w->panel = panel_class;
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, panel_class.floating);
  gtk_window_set_accept_focus(window, panel_class.can_become_key);
  gtk_window_set_focus_on_map(window, panel_class.can_become_key);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  apply_input_shape(*w);
  return {};
}

bool Core::is_panel(const std::string& label) {
  Win* w = find(label);
  return w != nullptr && w->panel.has_value();
}

Result<void> Core::order_front(const std::string& label) {
  return on_panel(*this, label, [](Win& w) {
    gtk_widget_show_all(w.window);
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_raise(gdk);
  });
}

Result<void> Core::set_level(const std::string& label, std::int64_t level) {
  return on_panel(*this, label, [level](Win& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), level > 0); });
}

Result<void> Core::set_style_mask(const std::string& label, std::uint64_t) {
  return on_panel(*this, label, [](Win&) {});
}

Result<void> Core::set_collection_behavior(const std::string& label, std::uint64_t behavior) {
  // Bit 0 joins every workspace.
  return on_panel(*this, label, [behavior](Win& w) {
    if (behavior & 1u) gtk_window_stick(GTK_WINDOW(w.window));
    else gtk_window_unstick(GTK_WINDOW(w.window));
  });
}

Result<void> Core::set_hides_on_deactivate(const std::string& label, bool) {
  return on_panel(*this, label, [](Win&) {});
}

Result<void> Core::set_has_shadow(const std::string& label, bool) {
  return on_panel(*this, label, [](Win&) {});
}

Result<void> Core::set_input_region(const std::string& label, const std::optional<LogicalRect>& region) {
  return on_panel(*this, label, [this, region](Win& w) {
    w.input_region = region;
    apply_input_shape(w);
  });
}

Result<void> Core::set_backdrop(const std::string& label, const Backdrop& backdrop) {
  return on_panel(*this, label, [this, backdrop](Win& w) {
    w.backdrop = backdrop;
    apply_input_shape(w);
  });
}

Result<void> Core::to_window(const std::string& label) {
  return on_panel(*this, label, [this](Win& w) {
    w.panel.reset();
    w.input_region.reset();
    w.backdrop.reset();
    GtkWindow* window = GTK_WINDOW(w.window);
    gtk_window_set_decorated(window, w.plan.decorations);
    gtk_window_set_keep_above(window, w.plan.always_on_top);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    gtk_window_set_skip_pager_hint(window, FALSE);
    apply_input_shape(w);
  });
}

// ---------------------------------------------------------------------------------------------
// Window-state persistence: {"<label>": {"x", "y", "width", "height", "maximized", "visible",
// "decorations", "fullscreen"}} in one file, written whole each time (through a temporary file).

struct WindowStateFacility final : WindowState {
  explicit WindowStateFacility(Core& c) : core(c) {}
  Core& core;
  std::mutex mu;
  std::uint8_t flags = 0;
  std::filesystem::path file;
  Json saved = Json::object();
  static constexpr std::size_t kFileLimit = 1024 * 1024;

  void enable(std::uint8_t f, std::filesystem::path path) override {
    std::lock_guard lock(mu);
    flags = f;
    file = std::move(path);
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text;
    text.resize(kFileLimit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto parsed = parse_json(text);
    if (text.size() <= kFileLimit && parsed && parsed->is_object()) saved = std::move(*parsed);
    else log_warn(kLogTarget, "window state: {} is not readable; windows start at their own places", file.string());
  }
  void write_locked() {
    if (file.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::path temp = file;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << saved.dump(2);
      if (!out.flush()) {
        log_warn(kLogTarget, "window state: cannot write {}", temp.string());
        return;
      }
    }
    std::filesystem::rename(temp, file, ec);
    if (ec) log_warn(kLogTarget, "window state: cannot write {}: {}", file.string(), ec.message());
  }
  // Main thread.
  void save_window(Win& w) {
    GtkWindow* window = GTK_WINDOW(w.window);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    std::lock_guard lock(mu);
    if (file.empty()) return;
    Json entry = saved.contains(w.label) && saved[w.label].is_object() ? saved[w.label] : Json::object();
    if (flags & kStatePosition) {
      entry["x"] = x;
      entry["y"] = y;
    }
    if (flags & kStateSize) {
      entry["width"] = width;
      entry["height"] = height;
    }
    if (flags & kStateMaximized) entry["maximized"] = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (flags & kStateFullscreen) entry["fullscreen"] = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (flags & kStateVisible) entry["visible"] = gtk_widget_get_visible(w.window) == TRUE;
    if (flags & kStateDecorations) entry["decorations"] = gtk_window_get_decorated(window) == TRUE;
    saved[w.label] = std::move(entry);
    write_locked();
  }
  // Main thread.
  void restore_window(Win& w) {
    Json entry;
    std::uint8_t f = 0;
    {
      std::lock_guard lock(mu);
      if (file.empty() || !saved.contains(w.label) || !saved[w.label].is_object()) return;
      entry = saved[w.label];
      f = flags;
    }
    auto number = [&](const char* key) -> std::optional<int> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
      auto v = it->get<std::int64_t>();
      if (v < -100000 || v > 100000) return std::nullopt;
      return static_cast<int>(v);
    };
    auto flag = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_boolean() && it->get<bool>();
    };
    GtkWindow* window = GTK_WINDOW(w.window);
    if (f & kStateSize)
      if (auto width = number("width"), height = number("height"); width && height && *width > 0 && *height > 0)
        gtk_window_resize(window, *width, *height);
    if (f & kStatePosition)
      if (auto x = number("x"), y = number("y"); x && y) gtk_window_move(window, *x, *y);
    if ((f & kStateMaximized) && flag("maximized")) gtk_window_maximize(window);
    if ((f & kStateFullscreen) && flag("fullscreen")) gtk_window_fullscreen(window);
  }
  Result<void> save(const std::string& label) override {
    return on_window(core, label, [this](Win& w) -> Result<void> {
      save_window(w);
      return {};
    });
  }
  Result<void> restore(const std::string& label) override {
    return on_window(core, label, [this](Win& w) -> Result<void> {
      restore_window(w);
      return {};
    });
  }
};

Owned<WindowStateFacility> make_window_state(Core& core) { return Owned<WindowStateFacility>(new WindowStateFacility(core)); }
template <>
void Dropper<WindowStateFacility>::operator()(WindowStateFacility* p) const {
  delete p;
}
WindowState& as_window_state(WindowStateFacility& f) { return f; }
void restore_into(WindowStateFacility& f, Win& w) { f.restore_window(w); }
void save_from(WindowStateFacility& f, Win& w) { f.save_window(w); }

}  // namespace orv::platform::gtk
