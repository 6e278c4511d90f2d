// Helpers for the page-script tests on top of the shared harness: the
// scripts with the test build's constants filled in, injected the way the
// main window's web view runs them, and the service's origin faked.
import { readFileSync } from "node:fs";
import path from "node:path";

import {
  BUILD_CONSTANTS,
  SOURCE_DIR,
  blockUnrouted,
  installPausedClock,
  servePages,
  stubInvoke,
  substitute,
} from "../harness.mjs";

export const SCRIPTS_DIR = path.join(SOURCE_DIR, "src", "shell", "scripts");

export const ORIGIN = BUILD_CONSTANTS.__KT_PUBLIC_ORIGIN__;
export const HOST = BUILD_CONSTANTS.__KT_PUBLIC_HOST__;
export const CLIENT_SHELL = BUILD_CONSTANTS.__KT_CLIENT_SHELL__;
export const PLATFORM = "windows";
export const DESKTOP_QUERY = `desktop_client=1&client_shell=${CLIENT_SHELL}`;

// Registration order of the main window.
export const SCRIPT_NAMES = ["platform", "bridge", "offline_overlay"];

export function scriptSource(name) {
  const raw = readFileSync(path.join(SCRIPTS_DIR, `${name}.js`), "utf8");
  const text = substitute(raw, { ...BUILD_CONSTANTS, __KT_PLATFORM__: PLATFORM });
  if (text.includes("__KT_")) {
    throw new Error(`${name}.js has a placeholder the tests do not know`);
  }
  return text;
}

// WebKit runs document-start user scripts once the root element exists;
// Chromium runs init scripts before it does. Hold the script until then,
// which is still ahead of the page's first script.
export function atDocumentElement(source) {
  return `(() => {
  const run = () => { ${source}
  };
  if (document.documentElement) { run(); return; }
  const watch = new MutationObserver(() => {
    if (document.documentElement) { watch.disconnect(); run(); }
  });
  watch.observe(document, { childList: true });
})();`;
}

// Adds the page scripts (all three unless `only` says otherwise, always in
// registration order) to a page or context; `before` runs ahead of them.
export async function injectPageScripts(target, { only = SCRIPT_NAMES, before } = {}) {
  if (before) {
    await target.addInitScript({ content: atDocumentElement(before) });
  }
  for (const name of SCRIPT_NAMES) {
    if (only.includes(name)) {
      await target.addInitScript({ content: atDocumentElement(scriptSource(name)) });
    }
  }
}

export function html({ lang = "en", head = "", body = "<main><p>Keltrove</p></main>" } = {}) {
  return `<!doctype html><html lang="${lang}"><head><meta charset="utf-8">${head}</head><body>${body}</body></html>`;
}

export function desktopUrl(pathname, query = "") {
  return `${ORIGIN}${pathname}?${query ? `${query}&` : ""}${DESKTOP_QUERY}`;
}

// A fresh context and page on the fake service origin with the page scripts
// in place. `pages` maps exact paths to html; every other path gets a plain
// page. `intercept(route, url)` may answer a request itself (return true).
// `requests` logs "METHOD /path?query" of everything the page asked the
// origin for; `documents()` only the page loads.
export async function openScriptPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1200, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  const blocked = await blockUnrouted(context);
  // Unknown paths fall back to the served index page.
  await servePages(context, { origin: ORIGIN, files: { "/index.html": html() }, constants: null });
  const pages = options.pages ?? {};
  const requests = [];
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    requests.push(`${route.request().method()} ${url.pathname}${url.search}`);
    if (options.intercept && (await options.intercept(route, url))) {
      return;
    }
    if (Object.hasOwn(pages, url.pathname)) {
      await route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: pages[url.pathname] });
      return;
    }
    await route.fallback();
  });
  const invoke = options.handlers ? await stubInvoke(page, options.handlers) : null;
  const clockStart = options.clock ? await installPausedClock(page) : null;
  await injectPageScripts(page, { only: options.only, before: options.before });
  return {
    context,
    page,
    errors,
    blocked,
    requests,
    invoke,
    clockStart,
    documents: () => requests.filter((r) => r.startsWith("GET ")),
    close: () => context.close(),
  };
}

// A `before` script that logs every fetch of the page with its start, its
// end and how it ended ("response 503", "AbortError", "TypeError"), in page
// clock time, as window.__ktProbeLog.
export const FETCH_OUTCOMES = `
  const log = [];
  Object.defineProperty(window, "__ktProbeLog", { value: log });
  const original = window.fetch;
  window.fetch = function (input, init) {
    const entry = { url: String(input), method: init && init.method, cache: init && init.cache,
      credentials: init && init.credentials, start: Date.now() };
    log.push(entry);
    return original.call(this, input, init).then(
      (response) => { entry.end = Date.now(); entry.outcome = "response " + response.status; return response; },
      (error) => { entry.end = Date.now(); entry.outcome = error.name; throw error; });
  };`;
