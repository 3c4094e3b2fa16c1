// The local pages in headless Chromium, served by the page server with its security policy.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import {
  globalApiStub,
  RECORD_CSP_VIOLATIONS,
  startBrowser,
  startRecordingServer,
  startServerProgram,
} from "./harness.mjs";

const SERVER = process.env.ORV_LOCAL_PAGES_SERVER;
const UNAVAILABLE = "Voice calls arrive with the next web update. Nothing is listening yet.";
const ONE_PIXEL_PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

let chromium;
let pages;
let other;

before(async () => {
  assert.ok(SERVER, "ORV_LOCAL_PAGES_SERVER names the local pages server");
  pages = await startServerProgram(SERVER);
  other = await startRecordingServer();
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
  await other?.close();
  await pages?.close();
});

// A fresh page with the CSP recorder (and, when given, more init scripts) in place.
async function openPage(path, initScripts = [], { clock = false } = {}) {
  const context = await chromium.browser.newContext();
  await context.addInitScript(RECORD_CSP_VIOLATIONS);
  for (const script of initScripts) await context.addInitScript(script);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  // A fake clock that stands still until the test moves it.
  if (clock) await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await page.goto(pages.url + path, { waitUntil: "load" });
  if (clock) await page.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
  return { page, errors, close: () => context.close() };
}

function requestsTo(path) {
  return other.requests.filter((request) => request.url.startsWith(path));
}

describe("offline page", () => {
  test("styles and scripts run under the completed policy", async () => {
    const { page, errors, close } = await openPage("/offline.html");
    try {
      assert.equal(await page.title(), "Orvanta");
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      const look = await page.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        button: getComputedStyle(document.getElementById("retry")).backgroundColor,
        heading: document.querySelector("h1").textContent,
        mark: document.querySelector("img").naturalWidth,
        drag: document.querySelector("[data-orv-drag-region]").getBoundingClientRect().height,
      }));
      assert.deepEqual(look, {
        body: "rgb(0, 0, 0)",
        button: "rgb(255, 255, 255)",
        heading: "Can't reach Orvanta",
        mark: 128,
        drag: 40,
      });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("Try again goes to an http or https retry link", async () => {
    for (const scheme of ["http", "https"]) {
      const target = `${scheme}://127.0.0.1:${other.port}/landing-${scheme}?from=offline`;
      const { page, close } = await openPage(
        "/offline.html?retry=" + encodeURIComponent(target).replaceAll("%20", "+"),
      );
      try {
        const request = page.waitForRequest(target, { timeout: 5000 });
        await page.click("#retry");
        assert.equal((await request).url(), target);
      } finally {
        await close();
      }
    }
    assert.equal(requestsTo("/landing-http").length, 1);
  });

  test("Try again does nothing without an http or https retry link", async () => {
    const retries = [
      null,
      "",
      `HTTPS://127.0.0.1:${other.port}/upper`,
      `Http://127.0.0.1:${other.port}/upper`,
      "javascript:document.title='taken'",
      "file:///etc/hostname",
      `ftp://127.0.0.1:${other.port}/ftp`,
      ` https://127.0.0.1:${other.port}/space`,
      `//127.0.0.1:${other.port}/relative`,
      "data:text/html,<title>taken</title>",
    ];
    const { page, close } = await openPage("/offline.html");
    const requested = [];
    page.on("request", (request) => requested.push(request.url()));
    const seenByOther = other.requests.length;
    try {
      for (const retry of retries) {
        const url = pages.url + "/offline.html" + (retry === null ? "" : "?retry=" + encodeURIComponent(retry));
        await page.goto(url, { waitUntil: "load" });
        const shown = page.url();
        requested.length = 0;
        await page.click("#retry");
        await sleep(300);
        assert.equal(page.url(), shown, `retry=${retry}`);
        assert.equal(await page.title(), "Orvanta", `retry=${retry}`);
        assert.deepEqual(requested, [], `retry=${retry}`);
      }
      assert.equal(other.requests.length, seenByOther);
    } finally {
      await close();
    }
  });

  test("the policy blocks other origins and lets a data: image load", async () => {
    const { page, close } = await openPage("/offline.html");
    try {
      const outcome = await page.evaluate(
        async ({ origin, image }) => {
          const fetched = await fetch(origin + "/probe-fetch").then(
            () => "loaded",
            () => "blocked",
          );
          const script = await new Promise((resolve) => {
            const element = document.createElement("script");
            element.src = origin + "/probe-script.js";
            element.onload = () => resolve("loaded");
            element.onerror = () => resolve("blocked");
            document.body.append(element);
          });
          const inline = document.createElement("script");
          inline.textContent = "window.__inlineRan = true;";
          document.body.append(inline);
          const dataImage = await new Promise((resolve) => {
            const element = new Image();
            element.onload = () => resolve(element.naturalWidth);
            element.onerror = () => resolve("blocked");
            element.src = image;
          });
          await new Promise((resolve) => setTimeout(resolve, 50));  // let the reports arrive
          return { fetched, script, inline: window.__inlineRan === true, dataImage };
        },
        { origin: other.url, image: ONE_PIXEL_PNG },
      );
      assert.deepEqual(outcome, { fetched: "blocked", script: "blocked", inline: false, dataImage: 1 });
      assert.deepEqual(requestsTo("/probe"), []);
      const directives = (await page.evaluate(() => window.__violations)).map((v) => v.directive);
      assert.deepEqual(directives.sort(), ["connect-src", "script-src-elem", "script-src-elem"]);
    } finally {
      await close();
    }
  });
});

describe("default page", () => {
  test("plain black under the completed policy", async () => {
    for (const path of ["/", "/index.html", "/nowhere"]) {
      const { page, errors, close } = await openPage(path);
      try {
        assert.equal(await page.title(), "Orvanta");
        assert.equal(
          await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
          "rgb(0, 0, 0)",
        );
        assert.deepEqual(await page.evaluate(() => window.__violations), []);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    }
  });
});

describe("voice placeholder", () => {
  const openVoice = (stub) => openPage("/voice.html", [globalApiStub(stub)], { clock: true });
  const calls = (page) => page.evaluate(() => window.__calls);
  const publishes = async (page) =>
    (await calls(page)).filter((c) => c.invoke === "voice_overlay_publish").map((c) => c.args);
  const emit = (page, payload) => page.evaluate((p) => window.__emit("voice-overlay://command", p), payload);
  const view = (page) =>
    page.evaluate(() => ({
      card: document.getElementById("card").hidden,
      bubble: document.getElementById("bubble").hidden,
      text: document.getElementById("bubble").textContent,
      muteDisabled: document.getElementById("mute").disabled,
    }));
  const snapshot = (phase, muted = false, error) => ({
    snapshot: error === undefined ? { phase, muted, agentSpeaking: false } : { phase, muted, agentSpeaking: false, error },
  });

  test("reports ready once, after its listener is in place", async () => {
    const { page, errors, close } = await openVoice();
    try {
      await page.clock.runFor(5000);
      assert.deepEqual(await calls(page), [
        { listen: "voice-overlay://command" },
        { invoke: "voice_overlay_ready", args: null },
      ]);
      assert.deepEqual(await view(page), { card: true, bubble: true, text: "", muteDisabled: true });
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.getElementById("card")).display),
        "none",
      );
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("start publishes connecting, and the error 700 ms later", async () => {
    const { page, close } = await openVoice();
    try {
      await emit(page, "start");
      assert.deepEqual(await publishes(page), [snapshot("connecting")]);
      assert.deepEqual(await view(page), { card: false, bubble: true, text: "", muteDisabled: true });
      assert.equal(
        await page.evaluate(() => document.getElementById("card").getBoundingClientRect().width),
        232,
      );
      await page.clock.runFor(699);
      assert.equal((await publishes(page)).length, 1);
      await page.clock.runFor(1);
      assert.deepEqual(await publishes(page), [snapshot("connecting"), snapshot("error", false, UNAVAILABLE)]);
      assert.deepEqual(await view(page), { card: false, bubble: false, text: UNAVAILABLE, muteDisabled: true });
    } finally {
      await close();
    }
  });

  test("end before the timer hides the card; the timer still fires", async () => {
    const { page, close } = await openVoice();
    try {
      await emit(page, "start");
      await page.clock.runFor(300);
      await emit(page, "end");
      assert.deepEqual(await publishes(page), [snapshot("connecting"), snapshot("idle")]);
      assert.deepEqual(await view(page), { card: true, bubble: true, text: "", muteDisabled: true });
      await page.clock.runFor(400);
      assert.deepEqual(await publishes(page), [
        snapshot("connecting"),
        snapshot("idle"),
        snapshot("error", false, UNAVAILABLE),
      ]);
      assert.deepEqual(await view(page), { card: false, bubble: false, text: UNAVAILABLE, muteDisabled: true });
    } finally {
      await close();
    }
  });

  test("toggle-mute flips the flag and publishes nothing; other payloads do nothing", async () => {
    const { page, close } = await openVoice();
    try {
      for (const payload of ["toggle-mute", "stop", "START", null, 42, { command: "start" }]) {
        await emit(page, payload);
      }
      await page.clock.runFor(1000);
      assert.deepEqual(await publishes(page), []);
      await emit(page, "start");
      await page.clock.runFor(700);
      await emit(page, "toggle-mute");
      await emit(page, "end");
      assert.deepEqual(await publishes(page), [
        snapshot("connecting", true),
        snapshot("error", true, UNAVAILABLE),
        snapshot("idle", false),
      ]);
    } finally {
      await close();
    }
  });

  test("the end button publishes idle", async () => {
    const { page, close } = await openVoice();
    try {
      await emit(page, "start");
      await page.click("#end");
      assert.deepEqual(await publishes(page), [snapshot("connecting"), snapshot("idle")]);
      assert.equal((await view(page)).card, true);
    } finally {
      await close();
    }
  });

  test("refused calls change nothing on the page", async () => {
    const refused = await openVoice({ invoke: "reject" });
    try {
      await emit(refused.page, "start");
      await refused.page.clock.runFor(700);
      assert.deepEqual(await view(refused.page), {
        card: false,
        bubble: false,
        text: UNAVAILABLE,
        muteDisabled: true,
      });
      assert.deepEqual(refused.errors, []);
    } finally {
      await refused.close();
    }
    const unheard = await openVoice({ listen: "reject" });
    try {
      await unheard.page.clock.runFor(1000);
      assert.deepEqual(await calls(unheard.page), []);
      assert.deepEqual(unheard.errors, []);
    } finally {
      await unheard.close();
    }
  });
});
