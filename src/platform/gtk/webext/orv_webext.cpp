// The web-process half of the desktop backend's page bridge, loaded by WebKit into each web
// process of the application's web context.
//
// Why it exists: a script-message handler in the UI process is told neither the web view nor the
// frame that posted (a popup's messages reach its opener's handler, a cross-origin iframe can
// post to it). Here, in the web process, every frame gets its own native `post` function, bound
// to that frame when its window object is made. A call is sent to the frame's own web view with
// facts the page cannot forge: the frame's current URL and whether it is the page's main frame.
// The UI process decides from those facts alone; the page's own claims play no part.
//
// Into every frame's main world it puts the platform's page API (the global named by the UI
// process, see kGlobalApiName): core.invoke(command, args), event.listen(event, handler) and page
// (the id of the web view's page, which the UI process's window scripts check so that they run in
// their own web view only), and the drag-region handler. Events from the UI process arrive as
// user messages and are handed to the page's main frame only. The page's address goes to the UI
// process as it changes.
//
// Threads: the web process's main thread only (WebKit calls everything here there).
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

// Message names shared with the UI process (src/platform/gtk/gtk_windows.cpp).
constexpr const char* kCallMessage = "orv-ipc";
constexpr const char* kEventMessage = "orv-event";
constexpr const char* kAddressMessage = "orv-address";

// The page API. `post(text, done)` is the frame's native function; the bootstrap returns the
// function that delivers events to this document's listeners. Built-ins are captured first, so
// a page that replaces JSON or Map later changes nothing here.
constexpr const char* kBootstrap = R"JS((function (post, globalName, dragAttribute, pageId) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, globalName)) return null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextHandler = 1;
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      let text;
      try {
        text = stringify({ cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      post(text, (ok, body) => {
        let value = body;
        try {
          value = parse(body);
        } catch (error) {}
        if (ok) resolve(value);
        else reject(value);
      });
    });
  const listen = (event, handler) => {
    const name = String(event);
    const id = nextHandler++;
    return invoke("plugin:event|listen", { event: name, handler: id }).then(() => {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return () => {
        const forEvent = listeners.get(name);
        if (forEvent === undefined || !forEvent.delete(id)) return Promise.resolve();
        if (forEvent.size > 0) return Promise.resolve();
        listeners.delete(name);
        return invoke("plugin:event|unlisten", { event: name, eventId: id }).then(() => undefined);
      };
    });
  };
  Object.defineProperty(window, globalName, {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      page: pageId,
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      if (event.target.closest("[" + dragAttribute + "]") === null) return;
      invoke("plugin:window|start_dragging").catch(() => {});
    },
    true,
  );
  return (event, payloadText) => {
    const forEvent = listeners.get(event);
    if (forEvent === undefined) return;
    let payload = payloadText;
    try {
      payload = parse(payloadText);
    } catch (error) {}
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler({ event, payload });
      } catch (error) {}
    }
  };
}))JS";

struct Extension {
  WebKitWebExtension* extension = nullptr;
  std::string global_name;
  std::string drag_attribute;
  // Each page's event delivery function of its main frame's current document.
  std::map<std::uint64_t, JSCValue*> deliver;
};
Extension* g_ext = nullptr;

// What a frame's `post` is bound to.
struct FrameBinding {
  std::uint64_t page_id = 0;
  WebKitFrame* frame = nullptr;  // a reference of its own
};

void free_binding(gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  g_object_unref(binding->frame);
  delete binding;
}

void answer_call(JSCValue* done, bool ok, const char* body) {
  JSCValue* result = jsc_value_function_call(done, G_TYPE_BOOLEAN, ok ? TRUE : FALSE, G_TYPE_STRING, body, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<JSCValue*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply != nullptr) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    gboolean ok = FALSE;
    const char* body = "null";
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) g_variant_get(params, "(b&s)", &ok, &body);
    answer_call(done, ok, body);
    g_object_unref(reply);
  } else {
    // No reply: the application took the call and chose to give no answer (a command that
    // restarts it), or it is gone. Either way the page gets none: its call stays pending.
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(done);
}

// The frame's `post(text, done)`.
void post(const char* text, JSCValue* done, gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  if (text == nullptr || done == nullptr || !jsc_value_is_function(done)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_ext->extension, binding->page_id);
  if (page == nullptr) return;
  const char* uri = webkit_frame_get_uri(binding->frame);
  gboolean main_frame = webkit_frame_is_main_frame(binding->frame);
  GVariant* params = g_variant_new("(sbs)", uri != nullptr ? uri : "", main_frame, text);
  WebKitUserMessage* message = webkit_user_message_new(kCallMessage, params);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (context == nullptr) return;
  auto* binding = new FrameBinding{webkit_web_page_get_id(page), WEBKIT_FRAME(g_object_ref(frame))};
  JSCValue* native = jsc_value_new_function(context, nullptr, G_CALLBACK(post), binding, free_binding, G_TYPE_NONE, 2,
                                            G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* bootstrap = jsc_context_evaluate(context, kBootstrap, -1);
  JSCValue* deliver = nullptr;
  if (bootstrap != nullptr && jsc_value_is_function(bootstrap))
    deliver = jsc_value_function_call(bootstrap, JSC_TYPE_VALUE, native, G_TYPE_STRING, g_ext->global_name.c_str(),
                                      G_TYPE_STRING, g_ext->drag_attribute.c_str(), G_TYPE_DOUBLE,
                                      static_cast<double>(webkit_web_page_get_id(page)), G_TYPE_NONE);
  if (webkit_frame_is_main_frame(frame)) {
    auto& slot = g_ext->deliver[webkit_web_page_get_id(page)];
    if (slot != nullptr) g_object_unref(slot);
    slot = nullptr;
    if (deliver != nullptr && jsc_value_is_function(deliver)) slot = JSC_VALUE(g_object_ref(deliver));
  }
  if (deliver != nullptr) g_object_unref(deliver);
  if (bootstrap != nullptr) g_object_unref(bootstrap);
  g_object_unref(native);
  g_object_unref(context);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  auto it = g_ext->deliver.find(webkit_web_page_get_id(page));
  if (it == g_ext->deliver.end() || it->second == nullptr) return TRUE;
  JSCValue* result = jsc_value_function_call(it->second, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  return TRUE;
}

void on_page_gone(gpointer data, GObject*) {
  auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  auto it = g_ext->deliver.find(id);
  if (it == g_ext->deliver.end()) return;
  if (it->second != nullptr) g_object_unref(it->second);
  g_ext->deliver.erase(it);
}

// The page's address changes as its main frame sets out for another document (before WebKit
// tells the UI process the load started, which gives the address the page leaves) or moves within
// its document: the UI process is told, so that it judges a load by where it goes.
void on_page_address(WebKitWebPage* page, GParamSpec*, gpointer) {
  const char* uri = webkit_web_page_get_uri(page);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kAddressMessage, g_variant_new("(s)", uri != nullptr ? uri : "")), nullptr, nullptr,
      nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_page_address), nullptr);
  g_object_weak_ref(G_OBJECT(page), on_page_gone,
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(webkit_web_page_get_id(page))));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  const char* global_name = nullptr;
  const char* drag_attribute = nullptr;
  auto* data = const_cast<GVariant*>(user_data);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
  g_variant_get(data, "(&s&s)", &global_name, &drag_attribute);
  g_ext = new Extension{extension, global_name, drag_attribute, {}};
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
