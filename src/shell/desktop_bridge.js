// The desktop bridge: `window.orvantaDesktop` for the service's own pages in the app windows.
// Filled in per window (the app origin, the platform, the window) and run as each document of the
// window's top frame starts, possibly before its root element exists.
(() => {
  "use strict";
  const APP_ORIGIN = "__APP_ORIGIN__";
  const PLATFORM = "__PLATFORM__";
  const WINDOW = "__WINDOW__";
  const GLOBAL_API = "__GLOBAL_API__";

  // Only the service's pages get the API, only in the top frame, and only once per document. An
  // opaque app origin ("null") matches no page, although opaque pages (data:) report "null" too.
  if (window.top !== window || APP_ORIGIN === "null") return;
  if (window.location.origin !== APP_ORIGIN || window.orvantaDesktop !== undefined) return;

  // The platform's page API, looked up at each call. A failure to reach it rejects the call's
  // promise rather than throwing at the page.
  const invoke = (command, args) =>
    new Promise((resolve) => resolve(window[GLOBAL_API].core.invoke(command, args === undefined ? {} : args)));

  // Resolves with the platform's unlisten function once the listener is registered. Unsubscribing
  // waits for that, then drops the listener; a refused registration has nothing to drop.
  const subscribe = (event, listener) => {
    const registration = new Promise((resolve) =>
      resolve(window[GLOBAL_API].event.listen(event, (message) => listener(message.payload))),
    );
    registration.catch(() => {});
    return () => registration.then((unlisten) => unlisten(), () => {});
  };

  const api = Object.freeze({
    platform: PLATFORM,
    computer: Object.freeze({
      status: () => invoke("computer_status"),
      setEnabled: (enabled) => invoke("computer_set_enabled", { enabled: enabled === true }),
      setAllowPhoneCalls: (allow) => invoke("computer_set_allow_phone_calls", { allow: allow === true }),
      requestPermission: (kind) => invoke("computer_request_permission", { kind }),
      relaunch: () => invoke("computer_relaunch"),
      onStatus: (listener) => subscribe("computer://status", listener),
      onSessionRequest: (listener) => subscribe("computer://session-request", listener),
      provideSession: (requestId, token) =>
        invoke("computer_session", { requestId: Number(requestId), token: String(token) }),
    }),
    voice: Object.freeze({
      request: (request) => invoke("voice_request", { request }),
      state: () => invoke("voice_state"),
      onState: (listener) => subscribe("voice://state", listener),
      onNavigate: (listener) => subscribe("voice://navigate", listener),
      attest: () => invoke("voice_overlay_attest"),
    }),
    wakeWord: Object.freeze({
      status: () => invoke("wake_word_status"),
      setEnabled: (enabled) => invoke("wake_word_set_enabled", { enabled: enabled === true }),
      onStatus: (listener) => subscribe("wakeword://status", listener),
    }),
  });
  Object.defineProperty(window, "orvantaDesktop", {
    value: api,
    enumerable: false,
    writable: false,
    configurable: false,
  });

  // Quick ask hides on Escape, unless the page took the key, a composition is under way, or a
  // dialog, menu or list box of the page is open (Escape is theirs then).
  if (WINDOW === "quick-ask") {
    window.addEventListener("keydown", (event) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      const open = document.querySelector(
        '[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]',
      );
      if (open !== null) return;
      invoke("quick_ask_hide").catch(() => {});
    });
  }

  const mark = () => document.documentElement.setAttribute("data-desktop", PLATFORM);
  if (document.documentElement !== null) {
    mark();
  } else {
    document.addEventListener("DOMContentLoaded", mark, { once: true });
  }
})();
