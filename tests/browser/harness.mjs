// Shared pieces for tests that run the application's pages and scripts in headless Chromium:
// the browser itself (Debian's chromium, driven by playwright-core), a server program started
// as a child process, a recording HTTP server on 127.0.0.1 that stands for "another origin" or
// a landing page, and a stub of the platform's global page API.
//
// Everything started here is stopped by its close(), which also checks that nothing is left
// running: a browser process left behind fails the test.
import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

export const CHROMIUM_PATH = process.env.ORV_CHROMIUM ?? "/usr/bin/chromium";
// Headless, unsandboxed (tests run as root) and quiet: no background connections, which this
// machine's closed network would refuse. Playwright adds --headless and a fresh, empty
// --user-data-dir of its own, which it removes when the browser closes.
export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function processGroupAlive(pid) {
  try {
    process.kill(-pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Waits up to `ms` for every process of the group to end; kills what is left and fails then.
async function reapGroup(pid, what, ms = 5000) {
  const deadline = Date.now() + ms;
  while (processGroupAlive(pid)) {
    if (Date.now() > deadline) {
      try {
        process.kill(-pid, "SIGKILL");
      } catch {
        // already gone
      }
      throw new Error(`${what} (process group ${pid}) was still running after close`);
    }
    await sleep(25);
  }
}

// Starts headless Chromium. Returns { browser, close }.
export async function startBrowser() {
  const server = await chromium.launchServer({
    executablePath: CHROMIUM_PATH,
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_FLAGS,
    timeout: 30000,
  });
  const pid = server.process().pid;
  let browser;
  try {
    browser = await chromium.connect(server.wsEndpoint(), { timeout: 30000 });
  } catch (error) {
    await server.close();
    throw error;
  }
  return {
    browser,
    async close() {
      await browser.close().catch(() => {});
      await server.close();
      await reapGroup(pid, "Chromium");
    },
  };
}

// Starts a program that prints "listening <port>" when it is ready and ends when its standard
// input closes. Returns { url, port, close }.
export async function startServerProgram(path, args = []) {
  const child = spawn(path, args, { stdio: ["pipe", "pipe", "inherit"], detached: true });
  const exited = once(child, "exit");
  const lines = createInterface({ input: child.stdout });
  const close = async () => {
    child.stdin.end();
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }, 5000);
    await exited;
    clearTimeout(timer);
    lines.close();
    await reapGroup(child.pid, path, 1000);
  };
  try {
    const port = await Promise.race([
      (async () => {
        for await (const line of lines) {
          const match = /^listening (\d+)$/.exec(line);
          if (match) return Number(match[1]);
        }
        throw new Error(`${path} ended before it was listening`);
      })(),
      exited.then(([code]) => {
        throw new Error(`${path} exited with ${code} before it was listening`);
      }),
      sleep(10000).then(() => {
        throw new Error(`${path} was not listening after 10 s`);
      }),
    ]);
    return { url: `http://127.0.0.1:${port}`, port, close };
  } catch (error) {
    await close();
    throw error;
  }
}

// An HTTP server on 127.0.0.1 that records every request and answers with a small page.
// Returns { url, port, requests, close }.
export async function startRecordingServer() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, origin: request.headers.origin });
    response.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      "Access-Control-Allow-Origin": "*",
    });
    response.end("<!doctype html><title>landing</title><p>landing</p>");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    requests,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The name of the global object the platform gives every web view (orv/app/context.h).
export const GLOBAL_API_NAME = "__ORVANTA__";

// An init script (run before any page script) that stands in for the platform's global API:
// invoke, listen and the unlisten functions that listen resolves with are recorded in
// window.__calls in the order they happen; window.__emit delivers an event to the page's
// listeners. `invoke`: "resolve" (null) or "reject"; `listen`: "resolve" (registers) or "reject"
// (refused, nothing registered).
export function globalApiStub({ invoke = "resolve", listen = "resolve" } = {}) {
  return `(() => {
    const calls = [];
    const listeners = {};
    window.__calls = calls;
    window.__emit = (event, payload) => {
      for (const handler of listeners[event] || []) handler({ event, payload });
    };
    window[${JSON.stringify(GLOBAL_API_NAME)}] = {
      core: {
        invoke(command, args) {
          calls.push({ invoke: command, args: args === undefined ? null : structuredClone(args) });
          return ${invoke === "reject" ? `Promise.reject("Not allowed.")` : "Promise.resolve(null)"};
        },
      },
      event: {
        listen(event, handler) {
          ${listen === "reject"
            ? `return Promise.reject("Command plugin:event|listen not allowed by ACL");`
            : `return Promise.resolve().then(() => {
                (listeners[event] = listeners[event] || []).push(handler);
                calls.push({ listen: event });
                return () => {
                  listeners[event] = listeners[event].filter((h) => h !== handler);
                  calls.push({ unlisten: event });
                };
              });`}
        },
      },
    };
  })();`;
}

// An init script that records Content Security Policy violations in window.__violations.
export const RECORD_CSP_VIOLATIONS = `(() => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
  });
})();`;
