// The desktop bridge script in headless Chromium, exactly as the application fills it in for a
// window, with a stub of the platform's page API in front of it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import { globalApiStub, startBrowser } from "./harness.mjs";

const TOOL = process.env.ORV_DESKTOP_BRIDGE_SCRIPT;

// Pages of the service (and of another origin): a plain page, a page with two frames, a page with
// an element of the role given in the query, and a page that consumes Escape itself.
async function startPages(otherOrigin = () => "") {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://x");
    let body = "<!doctype html><title>page</title><p>page</p>";
    if (url.pathname === "/frames") {
      body = `<!doctype html><title>frames</title>
        <iframe id="same" src="/page"></iframe>
        <iframe id="other" src="${otherOrigin()}/page"></iframe>`;
    } else if (url.pathname === "/role") {
      body = `<!doctype html><title>role</title><div role="${url.searchParams.get("role")}">open</div>`;
    } else if (url.pathname === "/consume") {
      body = `<!doctype html><title>consume</title>
        <script>document.addEventListener("keydown", (e) => { if (e.key === "Escape") e.preventDefault(); });</script>`;
    }
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function bridgeScript(appUrl, label) {
  return execFileSync(TOOL, [appUrl, label], { encoding: "utf8" });
}

let chromium;
let app;
let other;

before(async () => {
  assert.ok(TOOL, "ORV_DESKTOP_BRIDGE_SCRIPT names the script tool");
  other = await startPages();
  app = await startPages(() => other.url);
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
  await app?.close();
  await other?.close();
});

// A page of a window whose bridge script was filled for `label`, with the stub in front of it.
async function openWindow(label, { appUrl = `${app.url}/dashboard`, stub = {} } = {}) {
  const context = await chromium.browser.newContext();
  await context.addInitScript(globalApiStub(stub));
  await context.addInitScript(bridgeScript(appUrl, label));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  return { page, errors, close: () => context.close() };
}

const calls = (page) => page.evaluate(() => window.__calls);

describe("window.orvantaDesktop", () => {
  test("the service's pages get the frozen API and are marked", async () => {
    const { page, errors, close } = await openWindow("main");
    try {
      await page.goto(`${app.url}/page`);
      const shape = await page.evaluate(() => {
        const api = window.orvantaDesktop;
        const descriptor = Object.getOwnPropertyDescriptor(window, "orvantaDesktop");
        window.orvantaDesktop = "replaced";
        let redefined = true;
        try {
          Object.defineProperty(window, "orvantaDesktop", { value: 1 });
        } catch {
          redefined = false;
        }
        return {
          platform: api.platform,
          groups: Object.fromEntries(
            ["computer", "voice", "wakeWord"].map((g) => [g, Object.keys(api[g])]),
          ),
          keys: Object.keys(api),
          frozen: [api, api.computer, api.voice, api.wakeWord].every(Object.isFrozen),
          enumerable: descriptor.enumerable,
          writable: descriptor.writable,
          configurable: descriptor.configurable,
          listed: Object.keys(window).includes("orvantaDesktop"),
          kept: window.orvantaDesktop === api,
          redefined,
          mark: document.documentElement.dataset.desktop,
        };
      });
      assert.deepEqual(shape, {
        platform: "macos",
        groups: {
          computer: [
            "status",
            "setEnabled",
            "setAllowPhoneCalls",
            "requestPermission",
            "relaunch",
            "onStatus",
            "onSessionRequest",
            "provideSession",
          ],
          voice: ["request", "state", "onState", "onNavigate", "attest"],
          wakeWord: ["status", "setEnabled", "onStatus"],
        },
        keys: ["platform", "computer", "voice", "wakeWord"],
        frozen: true,
        enumerable: false,
        writable: false,
        configurable: false,
        listed: false,
        kept: true,
        redefined: false,
        mark: "macos",
      });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("every member invokes its command with its arguments", async () => {
    const { page, errors, close } = await openWindow("main");
    try {
      await page.goto(`${app.url}/page`);
      const answers = await page.evaluate(async () => {
        const d = window.orvantaDesktop;
        return Promise.all([
          d.computer.status(),
          d.computer.setEnabled(true),
          d.computer.setEnabled("yes"),
          d.computer.setEnabled(1),
          d.computer.setAllowPhoneCalls(true),
          d.computer.setAllowPhoneCalls("true"),
          d.computer.requestPermission("accessibility"),
          d.computer.relaunch(),
          d.computer.provideSession("42", 1234),
          d.voice.request({ action: "start" }),
          d.voice.state(),
          d.voice.attest(),
          d.wakeWord.status(),
          d.wakeWord.setEnabled(true),
          d.wakeWord.setEnabled({}),
        ]);
      });
      assert.equal(answers.length, 15);
      assert.ok(answers.every((a) => a === null));
      assert.deepEqual(await calls(page), [
        { invoke: "computer_status", args: {} },
        { invoke: "computer_set_enabled", args: { enabled: true } },
        { invoke: "computer_set_enabled", args: { enabled: false } },
        { invoke: "computer_set_enabled", args: { enabled: false } },
        { invoke: "computer_set_allow_phone_calls", args: { allow: true } },
        { invoke: "computer_set_allow_phone_calls", args: { allow: false } },
        { invoke: "computer_request_permission", args: { kind: "accessibility" } },
        { invoke: "computer_relaunch", args: {} },
        { invoke: "computer_session", args: { requestId: 42, token: "1234" } },
        { invoke: "voice_request", args: { request: { action: "start" } } },
        { invoke: "voice_state", args: {} },
        { invoke: "voice_overlay_attest", args: {} },
        { invoke: "wake_word_status", args: {} },
        { invoke: "wake_word_set_enabled", args: { enabled: true } },
        { invoke: "wake_word_set_enabled", args: { enabled: false } },
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a refused command rejects its promise; nothing is thrown at the page", async () => {
    const { page, errors, close } = await openWindow("main", { stub: { invoke: "reject", listen: "reject" } });
    try {
      await page.goto(`${app.url}/page`);
      const outcome = await page.evaluate(async () => {
        const status = await window.orvantaDesktop.computer.status().then(
          () => "resolved",
          (error) => `rejected: ${error}`,
        );
        const unsubscribe = window.orvantaDesktop.computer.onStatus(() => {});
        await unsubscribe();
        return { status, unsubscribe: typeof unsubscribe };
      });
      assert.deepEqual(outcome, { status: "rejected: Not allowed.", unsubscribe: "function" });
      await page.waitForTimeout(100);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("subscriptions pass each payload and unsubscribe once registered", async () => {
    const { page, errors, close } = await openWindow("main");
    try {
      await page.goto(`${app.url}/page`);
      const received = await page.evaluate(async () => {
        const d = window.orvantaDesktop;
        const got = [];
        const subscriptions = [
          ["computer://status", d.computer.onStatus],
          ["computer://session-request", d.computer.onSessionRequest],
          ["voice://state", d.voice.onState],
          ["voice://navigate", d.voice.onNavigate],
          ["wakeword://status", d.wakeWord.onStatus],
        ].map(([event, subscribe]) => [event, subscribe((payload) => got.push([event, payload]))]);
        // Unsubscribing right away waits for the registration first.
        const [, firstUnsubscribe] = subscriptions[0];
        await firstUnsubscribe();
        await new Promise((resolve) => setTimeout(resolve, 0));
        for (const [event] of subscriptions) window.__emit(event, { from: event });
        return got;
      });
      assert.deepEqual(received, [
        ["computer://session-request", { from: "computer://session-request" }],
        ["voice://state", { from: "voice://state" }],
        ["voice://navigate", { from: "voice://navigate" }],
        ["wakeword://status", { from: "wakeword://status" }],
      ]);
      const log = await calls(page);
      assert.deepEqual(
        log.filter((c) => c.unlisten),
        [{ unlisten: "computer://status" }],
      );
      assert.equal(log.filter((c) => c.listen).length, 5);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("other origins and frames never get it; back on the app origin it is there again", async () => {
    const { page, close } = await openWindow("main");
    try {
      await page.goto(`${other.url}/page`);
      assert.deepEqual(
        await page.evaluate(() => [typeof window.orvantaDesktop, document.documentElement.dataset.desktop]),
        ["undefined", undefined],
      );
      await page.goto(`${app.url}/frames`);
      await page.waitForLoadState("load");
      assert.equal(await page.evaluate(() => typeof window.orvantaDesktop), "object");
      const frames = page.frames().filter((f) => f !== page.mainFrame());
      assert.equal(frames.length, 2);
      for (const frame of frames) {
        assert.deepEqual(
          await frame.evaluate(() => [typeof window.orvantaDesktop, document.documentElement.dataset.desktop]),
          ["undefined", undefined],
          frame.url(),
        );
      }
      // A second run of the script in a document changes nothing.
      const script = bridgeScript(`${app.url}/dashboard`, "main");
      assert.equal(
        await page.evaluate((text) => {
          const before = window.orvantaDesktop;
          (0, eval)(text);
          return window.orvantaDesktop === before;
        }, script),
        true,
      );
      // An opaque page (data:) reports the origin "null"; an opaque app origin matches nothing.
      const opaque = await openWindow("main", { appUrl: "data:text/html,app" });
      try {
        await opaque.page.goto("data:text/html,<p>opaque</p>");
        assert.equal(await opaque.page.evaluate(() => typeof window.orvantaDesktop), "undefined");
      } finally {
        await opaque.close();
      }
    } finally {
      await close();
    }
  });
});

describe("Escape in quick ask", () => {
  const hides = async (page) => (await calls(page)).filter((c) => c.invoke === "quick_ask_hide").length;

  test("hides the window unless the page or an open dialog, menu or list box has it", async () => {
    const { page, errors, close } = await openWindow("quick-ask");
    try {
      await page.goto(`${app.url}/page`);
      await page.keyboard.press("Escape");
      assert.equal(await hides(page), 1);
      await page.keyboard.press("Enter");
      // A composition under way keeps it.
      await page.evaluate(() =>
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", isComposing: true })),
      );
      assert.equal(await hides(page), 1);

      for (const role of ["dialog", "alertdialog", "menu", "listbox"]) {
        await page.goto(`${app.url}/role?role=${role}`);
        await page.keyboard.press("Escape");
        assert.equal(await hides(page), 0, role);
      }
      await page.goto(`${app.url}/role?role=button`);
      await page.keyboard.press("Escape");
      assert.equal(await hides(page), 1);

      await page.goto(`${app.url}/consume`);
      await page.keyboard.press("Escape");
      assert.equal(await hides(page), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("does nothing in the main window", async () => {
    const { page, close } = await openWindow("main");
    try {
      await page.goto(`${app.url}/page`);
      await page.keyboard.press("Escape");
      assert.equal(await hides(page), 0);
    } finally {
      await close();
    }
  });
});
