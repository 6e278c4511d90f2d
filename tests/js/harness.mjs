// Shared browser harness for the page tests: Debian's Chromium driven by
// playwright-core, pages served from a fake origin (or a loopback server),
// the framework's invoke bridge replaced by a per-test handler table.
import { mkdir, readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const TESTS_DIR = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.KT_SOURCE_DIR || path.resolve(TESTS_DIR, '..', '..');
export const DIST_DIR = path.join(SOURCE_DIR, 'dist');
export const OUTPUT_DIR = process.env.KT_TEST_OUTPUT || path.join(TESTS_DIR, 'test-output');

// Where the embedded pages appear in tests. Any origin the page code does not
// treat specially will do; this one never resolves on a real network.
export const PAGE_ORIGIN = 'http://keltrove.local';

// Values the page generator puts in place of the build-constant placeholders.
export const BUILD_CONSTANTS = Object.freeze({
  __KT_PUBLIC_ORIGIN__: 'https://app.keltrove.example',
  __KT_PUBLIC_HOST__: 'app.keltrove.example',
  __KT_CLIENT_SHELL__: 'webview',
});

export const CHROMIUM_PATH = process.env.KT_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

const TEXT_TYPES = new Set(['.html', '.js', '.mjs', '.css', '.json', '.svg', '.txt']);

export function contentType(filePath) {
  return CONTENT_TYPES[path.extname(filePath).toLowerCase()] || 'application/octet-stream';
}

// Replaces every placeholder literally, as the page generator does.
export function substitute(text, constants = BUILD_CONSTANTS) {
  let out = text;
  for (const [placeholder, value] of Object.entries(constants)) {
    out = out.split(placeholder).join(value);
  }
  return out;
}

export async function launchBrowser(options = {}) {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: CHROMIUM_ARGS,
    ...options,
  });
}

// ---------------------------------------------------------------------------
// Serving pages

// A file source maps a request path ("/splash.html") to bytes, or null.
function folderSource(root, constants) {
  return async (requestPath) => {
    const resolved = path.resolve(root, '.' + requestPath);
    if (resolved !== root && !resolved.startsWith(root + path.sep)) return null;
    try {
      if (!(await stat(resolved)).isFile()) return null;
    } catch {
      return null;
    }
    const bytes = await readFile(resolved);
    if (constants && TEXT_TYPES.has(path.extname(resolved).toLowerCase())) {
      return Buffer.from(substitute(bytes.toString('utf8'), constants));
    }
    return bytes;
  };
}

function memorySource(files, constants) {
  const table = new Map();
  for (const [key, value] of Object.entries(files)) {
    const name = key.startsWith('/') ? key : '/' + key;
    table.set(name, value);
  }
  return async (requestPath) => {
    if (!table.has(requestPath)) return null;
    const value = table.get(requestPath);
    if (typeof value === 'string') return Buffer.from(constants ? substitute(value, constants) : value);
    return Buffer.from(value);
  };
}

// The embedded origin's lookup: the path, the path with ".html", the path
// with "/index.html", then the settings page.
function embeddedCandidates(requestPath) {
  const trimmed = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath;
  return [requestPath, trimmed + '.html', trimmed + '/index.html', '/index.html'];
}

async function lookup(source, requestPath, fallback) {
  const candidates = fallback === 'embedded' ? embeddedCandidates(requestPath) : [requestPath];
  for (const candidate of candidates) {
    const body = await source(candidate);
    if (body) return { body, filePath: candidate };
  }
  return null;
}

function makeSource({ root, files, constants = BUILD_CONSTANTS }) {
  if (files) return memorySource(files, constants);
  return folderSource(path.resolve(root ?? DIST_DIR), constants);
}

// Serves a folder (default: dist/) or in-memory files on `origin` through
// Playwright routing, so nothing leaves the browser. `target` is a page or a
// browser context. Returns the log of served paths.
export async function servePages(target, options = {}) {
  const origin = (options.origin ?? PAGE_ORIGIN).replace(/\/+$/, '');
  const fallback = options.fallback ?? 'embedded';
  const source = makeSource(options);
  const served = [];
  await target.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const found = await lookup(source, decodeURIComponent(url.pathname), fallback);
    served.push({ path: url.pathname, file: found?.filePath ?? null });
    if (!found) {
      await route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
      return;
    }
    await route.fulfill({ status: 200, contentType: contentType(found.filePath), body: found.body });
  });
  return { origin, served };
}

// The same content over a real loopback HTTP server, for code that needs a
// genuine network origin.
export async function startHttpServer(options = {}) {
  const fallback = options.fallback ?? 'embedded';
  const source = makeSource(options);
  const requests = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, headers: req.headers });
    const found = await lookup(source, decodeURIComponent(url.pathname), fallback);
    if (!found) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': contentType(found.filePath), 'cache-control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : found.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    url: (p = '/') => origin + p,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Aborts every request no other route claims and records it, so a test can
// never reach a real network. Register it before the other routes: Playwright
// tries the newest route first.
export async function blockUnrouted(target) {
  const blocked = [];
  await target.route('**/*', async (route) => {
    blocked.push({ url: route.request().url(), method: route.request().method() });
    await route.abort('blockedbyclient');
  });
  return blocked;
}

// ---------------------------------------------------------------------------
// The invoke bridge

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Thrown (or rejected) by a handler to make the page see an exception object
// instead of the plain text the native side uses.
export class PageError extends Error {}

const INVOKE_BINDING = '__ktHarnessInvoke';

// Replaces window.__TRELLIS_INTERNALS__.invoke before any page script runs.
// `handlers` maps a command name to a value or to a function
// (args, call) => value | Promise; a thrown string rejects the page's call
// with that string, a thrown PageError with an Error of that message.
// Commands without a handler reject with a text naming the command.
export async function stubInvoke(target, handlers = {}) {
  const table = { ...handlers };
  const calls = [];
  await target.exposeBinding(INVOKE_BINDING, async (_source, request) => {
    const call = { ...request, seq: calls.length };
    calls.push(call);
    if (!Object.hasOwn(table, request.command)) {
      return { ok: false, error: `no test handler for command ${request.command}`, isError: false };
    }
    const handler = table[request.command];
    try {
      const value = typeof handler === 'function' ? await handler(request.args, call) : handler;
      call.result = value;
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      call.error = error;
      if (error instanceof PageError) return { ok: false, error: error.message, isError: true };
      return { ok: false, error: error instanceof Error ? error.message : error, isError: false };
    }
  });
  await target.addInitScript((binding) => {
    const log = [];
    Object.defineProperty(window, '__ktInvokeLog', { value: log });
    window.__TRELLIS_INTERNALS__ = {
      invoke(command, args, options) {
        log.push({ command, args, options, at: Date.now() });
        return window[binding]({ command, args, options: options ?? null }).then((reply) => {
          if (reply.ok) return reply.value;
          throw reply.isError ? new Error(reply.error) : reply.error;
        });
      },
    };
  }, INVOKE_BINDING);
  return {
    calls,
    handlers: table,
    set(command, handler) {
      table[command] = handler;
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
    commands() {
      return calls.map((c) => c.command);
    },
  };
}

// ---------------------------------------------------------------------------
// Time, network state and the fetch log

// Installs the fake clock and stops it, so no timer fires until the test
// moves time on with page.clock.runFor / fastForward.
export async function installPausedClock(page, time = Date.UTC(2030, 0, 1, 9, 0, 0)) {
  await page.clock.install({ time });
  await page.clock.pauseAt(time + 1000);
  return time + 1000;
}

// Replaces navigator.onLine with a switch the test flips; setOnline also
// fires the window event "online"/"offline" as the engine would.
export async function stubOnline(target, initial = true) {
  await target.addInitScript((start) => {
    let online = start;
    Object.defineProperty(Navigator.prototype, 'onLine', {
      configurable: true,
      get: () => online,
    });
    Object.defineProperty(window, '__ktSetOnline', {
      value(next, fire = true) {
        online = next;
        if (fire) window.dispatchEvent(new Event(next ? 'online' : 'offline'));
      },
    });
  }, initial);
  return {
    set: (page, next, fire = true) => page.evaluate(([n, f]) => window.__ktSetOnline(n, f), [next, fire]),
  };
}

// Records each fetch() call as the page made it (method, mode, cache,
// redirect, whether a signal was given) with the page clock's time, then
// lets it proceed.
export async function recordFetches(target) {
  await target.addInitScript(() => {
    const log = [];
    Object.defineProperty(window, '__ktFetchLog', { value: log });
    const original = window.fetch;
    window.fetch = function recordedFetch(input, init) {
      let entry;
      try {
        const request = new Request(input, init);
        entry = {
          url: request.url,
          method: request.method,
          mode: request.mode,
          cache: request.cache,
          redirect: request.redirect,
          hasSignal: Boolean(init && init.signal),
        };
      } catch (error) {
        entry = { url: String(input), invalid: String(error) };
      }
      entry.at = Date.now();
      log.push(entry);
      return original.call(this, input, init);
    };
  });
  return {
    entries: (page) => page.evaluate(() => window.__ktFetchLog.slice()),
  };
}

// ---------------------------------------------------------------------------
// Waiting and pictures

// Polls a page function with real (not page) timers, so it works under the
// fake clock. Returns the first truthy value.
export async function waitFor(page, fn, arg, { timeout = 5000, interval = 10, message } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error(`${message ?? 'condition'} not met within ${timeout} ms (last: ${JSON.stringify(last)})`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Lets the page's pending promise chains and routed requests settle without
// moving the page clock.
export function settle(ms = 50) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function screenshot(page, name, options = {}) {
  await mkdir(OUTPUT_DIR, { recursive: true });
  const file = path.join(OUTPUT_DIR, name.endsWith('.png') ? name : `${name}.png`);
  await page.screenshot({ path: file, ...options });
  return file;
}

// ---------------------------------------------------------------------------
// One call for the usual set-up

// A fresh context and page with: unrouted requests blocked, the pages served
// on PAGE_ORIGIN, the invoke stub, and optionally the online switch, the
// fetch log and a paused clock. Call `goto(path)` once the test has added
// its own routes.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1200, height: 800 },
    locale: options.locale ?? 'de-DE',
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const blocked = await blockUnrouted(context);
  const pages = await servePages(context, options.serve ?? {});
  const invoke = await stubInvoke(page, options.handlers ?? {});
  const online = options.online === undefined ? null : await stubOnline(page, options.online);
  const fetches = options.recordFetches ? await recordFetches(page) : null;
  const clockStart = options.clock ? await installPausedClock(page, options.clockTime) : null;
  return {
    context,
    page,
    errors,
    blocked,
    served: pages.served,
    invoke,
    online,
    fetches,
    clockStart,
    goto: (p = '/', gotoOptions) => page.goto(pages.origin + p, gotoOptions),
    close: () => context.close(),
  };
}
