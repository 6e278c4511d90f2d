// The loopback "service" the end-to-end client is built against. It serves
// the origin probe, a dashboard page that calls the client's commands through
// the bridge and reports what it got, a frame page, a page for a second
// (ungranted) origin and the benchmark page. Node built-ins only.
//
// Used as a module by the tests, or on its own:
//   node server.mjs --port PORT [--foreign-port PORT]
// (a build tree's client is built against the port `cmake -DKELTROVE_TREE=TREE
// -P cmake/loopback_port.cmake` prints).
// which serves until killed and prints every report as one JSON line.
import http from 'node:http';

const PAGE_HEAD = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Keltrove test service</title>
<style>
  html, body { margin: 0; height: 100%; background: #f4f1ea; color: #1d1a16; font: 16px sans-serif; }
  main { padding: 48px; }
  h1 { font-size: 28px; margin: 0 0 12px; }
  pre { background: #fff; border: 1px solid #d8d2c4; padding: 12px; white-space: pre-wrap; }
</style></head>`;

// Shared by every page: report to the origin that served the page; control
// actions come from the same origin.
const PAGE_LIB = `
function report(kind, data) {
  var body = JSON.stringify(Object.assign({ kind: kind, href: location.href }, data));
  return fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' }, body: body })
    .catch(function () {});
}
// Runs a call and captures its settlement as {ok, value} with the value as
// JSON text, so the test sees exactly what the page saw.
function settle(promiseFactory) {
  var p;
  try { p = Promise.resolve(promiseFactory()); } catch (e) { p = Promise.reject(e); }
  return p.then(
    function (v) { return { ok: true, value: JSON.stringify(v === undefined ? null : v) }; },
    function (e) {
      var text = e instanceof Error ? 'Error: ' + e.message : JSON.stringify(e);
      return { ok: false, value: text };
    });
}
function invokeRaw(cmd, args) {
  return window.__TRELLIS_INTERNALS__.invoke(cmd, args);
}
`;

const DASHBOARD = `${PAGE_HEAD}
<body><main><h1>Test service dashboard</h1><pre id="out">running…</pre>
<iframe id="frame" src="/frame.html" width="400" height="60"></iframe></main>
<script>
${PAGE_LIB}
document.addEventListener('visibilitychange', function () {
  report('visibility', { state: document.visibilityState });
});
// The web application's receiver of sync progress and runtime-log records.
window.__ktDesktopShellReceiveSyncProgress = function (record) {
  report('sync-progress', { record: record });
};

var frameReport = new Promise(function (resolve) {
  window.addEventListener('message', function (event) {
    if (event.data && event.data.kind === 'frame') resolve(event.data);
  });
});

async function runAction(action) {
  if (action.type === 'invoke') return settle(function () { return invokeRaw(action.cmd, action.args || {}); });
  if (action.type === 'bridge') {
    return settle(function () {
      var bridge = window[action.bridge];
      return bridge[action.method].apply(bridge, action.args || []);
    });
  }
  // Answered before it is carried out: see controlLoop.
  if (action.type === 'navigate') return { ok: true, value: 'null' };
  if (action.type === 'visibility') return { ok: true, value: JSON.stringify(document.visibilityState) };
  if (action.type === 'reloadWhenDown') return { ok: true, value: 'null' };
  return { ok: false, value: 'unknown action' };
}

async function controlLoop() {
  for (;;) {
    var action;
    try {
      var response = await fetch('/control', { cache: 'no-store' });
      action = await response.json();
    } catch (_) {
      await new Promise(function (r) { setTimeout(r, 500); });
      continue;
    }
    if (!action || action.type === 'none') continue;
    var result = await runAction(action);
    await report('action', { id: action.id, result: result });
    // Starting a navigation cancels this document's loads that are still in
    // flight, a report just sent among them; so the navigation waits until
    // the service has the report.
    if (action.type === 'navigate') {
      location.href = action.url;
      return;
    }
    // Reloads once the service stops answering, as a user would.
    if (action.type === 'reloadWhenDown') {
      for (;;) {
        try {
          await fetch('/', { method: 'HEAD', cache: 'no-store' });
        } catch (_) {
          location.reload();
          return;
        }
        await new Promise(function (r) { setTimeout(r, 200); });
      }
    }
  }
}

async function main() {
  var native = window.__ktDesktopNativeBridge;
  var result = {
    hasWindowBridge: typeof window.keltroveDesktopBridge === 'object' && window.keltroveDesktopBridge !== null,
    hasNativeBridge: typeof native === 'object' && native !== null,
    platformAttribute: document.documentElement.getAttribute('data-kt-desktop-platform'),
    platformGlobal: window.__ktDesktopPlatform === undefined ? null : window.__ktDesktopPlatform,
    userAgent: navigator.userAgent,
    visibility: document.visibilityState,
  };
  result.runtimeInfo = await settle(function () { return native.getRuntimeInfo(); });
  result.argumentError = await settle(function () { return invokeRaw('get_sync_secret', {}); });
  result.ungrantedCommand = await settle(function () { return invokeRaw('plugin:dialog|open', {}); });
  result.frame = await Promise.race([
    frameReport,
    new Promise(function (r) { setTimeout(function () { r(null); }, 10000); }),
  ]);
  document.getElementById('out').textContent = JSON.stringify(result, null, 2);
  await report('dashboard', result);
  controlLoop();
}
main();
</script></body></html>`;

// A same-origin subframe: none of the client's scripts may run here.
const FRAME = `<!doctype html><html><head><meta charset="utf-8"></head><body>frame<script>
parent.postMessage({
  kind: 'frame',
  hasInternals: typeof window.__TRELLIS_INTERNALS__ !== 'undefined',
  hasWindowBridge: typeof window.keltroveDesktopBridge !== 'undefined',
  hasNativeBridge: typeof window.__ktDesktopNativeBridge !== 'undefined',
  platformAttribute: document.documentElement.getAttribute('data-kt-desktop-platform'),
}, '*');
</script></body></html>`;

// Served by the second, ungranted origin. The top frame still gets the
// framework's invoke function; the access check must refuse every call, and
// a receiver defined here must never be called.
const FOREIGN = `${PAGE_HEAD}
<body><main><h1>Another origin</h1><pre id="out">running…</pre></main>
<script>
${PAGE_LIB}
window.__ktDesktopShellReceiveSyncProgress = function (record) {
  report('sync-progress', { record: record });
};
window.addEventListener('load', async function () {
  var result = {
    hasInternals: typeof window.__TRELLIS_INTERNALS__ === 'object',
    hasNativeBridge: typeof window.__ktDesktopNativeBridge !== 'undefined',
  };
  result.runtimeInfo = await settle(function () { return invokeRaw('get_runtime_info', {}); });
  result.windowState = await settle(function () { return window.keltroveDesktopBridge.getWindowState(); });
  document.getElementById('out').textContent = JSON.stringify(result, null, 2);
  report('foreign', result);
});
</script></body></html>`;

// The command round trip, measured in the page: `count` sequential calls
// of get_runtime_info after a warm-up; figures in microseconds.
// Relay benchmark: starts the sync runtime (a flooding stand-in) and counts
// the progress records its receiver gets, reporting once the flood is done.
const RELAY_BENCH = `${PAGE_HEAD}
<body><main><h1>Relay benchmark</h1><pre id="out">running…</pre></main>
<script>
${PAGE_LIB}
var count = 0;
var first = 0;
window.__ktDesktopShellReceiveSyncProgress = function (record) {
  if (!record || (record.type !== 'flood' && record.type !== 'flood-done')) return;
  if (count === 0) first = performance.now();
  count += 1;
  if (record.type === 'flood-done') {
    var ms = performance.now() - first;
    document.getElementById('out').textContent = count + ' records in ' + ms.toFixed(0) + ' ms';
    report('relay-bench', { count: count, ms: ms, expected: record.count + 1 });
  }
};
var folder = new URLSearchParams(location.search).get('folder');
window.__TRELLIS_INTERNALS__.invoke('start_sync_runtime',
  { payload: { accountKey: 'bench', apiToken: 'bench-token', localFolder: folder, direction: 'upload' } })
  .then(function () { report('relay-started', {}); },
        function (e) { report('relay-started', { error: String(e) }); });
</script></body></html>`;

const BENCH = `${PAGE_HEAD}
<body><main><h1>Round trip</h1><pre id="out">running…</pre></main>
<script>
${PAGE_LIB}
async function run() {
  var params = new URLSearchParams(location.search);
  var count = Number(params.get('count') || 10000);
  var native = window.__ktDesktopNativeBridge;
  for (var w = 0; w < 200; w += 1) await native.getRuntimeInfo();
  var samples = new Float64Array(count);
  // The marks let the benchmark read the processes' CPU time around the loop.
  report('bench-mark', { at: 'start' });
  var started = performance.now();
  for (var i = 0; i < count; i += 1) {
    var t0 = performance.now();
    await native.getRuntimeInfo();
    samples[i] = performance.now() - t0;
  }
  var total = performance.now() - started;
  report('bench-mark', { at: 'end' });
  samples.sort();
  function at(q) { return samples[Math.min(count - 1, Math.floor(q * count))] * 1000; }
  var tick = Infinity;
  for (var k = 0, last = performance.now(); k < 100000; k += 1) {
    var t = performance.now();
    if (t > last) { tick = Math.min(tick, t - last); last = t; }
  }
  var figures = { isolated: self.crossOriginIsolated === true, tick_us: tick * 1000, count: count, median_us: at(0.5), p99_us: at(0.99), max_us: samples[count - 1] * 1000,
                  total_ms: total, calls_per_s: count / (total / 1000) };
  document.getElementById('out').textContent = JSON.stringify(figures, null, 2);
  report('bench', figures);
}
if (location.pathname.indexOf('/dashboard/') === 0) run();
</script></body></html>`;

// The request's body, or null when the client went away before sending it
// whole (a client that quits while its page posts a report).
function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(null));
  });
}

function send(res, status, type, body) {
  res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
  res.end(body);
}

// One origin. `requests` and `reports` are kept in arrival order; `waitFor`
// resolves with the first item a predicate accepts, now or later.
class Service {
  constructor(name, port) {
    this.name = name;
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    this.requests = [];
    this.reports = [];
    this.waiters = [];
    this.controlQueue = [];
    this.controlPolls = [];
    this.nextActionId = 1;
    this.probeGate = null;
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  async listen() {
    await new Promise((resolve, reject) => {
      const fail = (error) => {
        reject(new Error(`${this.name}: cannot serve ${this.origin} (${error.code}); the client's origin is fixed ` +
          "at build time, so nothing else (another run of this tree's end-to-end tests or benchmarks) may hold " +
          'the port; KELTROVE_E2E_PORT picks another'));
      };
      this.server.once('error', fail);
      this.server.listen(this.port, '127.0.0.1', () => {
        this.server.off('error', fail);
        resolve();
      });
    });
    return this;
  }

  async close() {
    for (const poll of this.controlPolls) {
      clearTimeout(poll.timer);
      poll.res.destroy();
    }
    this.controlPolls = [];
    if (this.probeGate) this.probeGate.release();
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  notify() {
    for (const waiter of [...this.waiters]) waiter.check();
  }

  // Resolves with the first element of `list` (a getter) that `predicate`
  // accepts; rejects with `what` after `timeoutMs`.
  waitFor(list, predicate, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const found = list().find(predicate);
          if (found === undefined) return;
          clearTimeout(timer);
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          resolve(found);
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`${this.name}: timed out waiting for ${what}`));
      }, timeoutMs);
      this.waiters.push(waiter);
      waiter.check();
    });
  }

  waitForRequest(predicate, timeoutMs, what) {
    return this.waitFor(() => this.requests, predicate, timeoutMs, what);
  }

  waitForReport(predicate, timeoutMs, what) {
    return this.waitFor(() => this.reports, predicate, timeoutMs, what);
  }

  // Holds the answers to the origin probe until `release()` (or, at the
  // latest, after `limitMs`, below the start page's own probe time-out).
  holdProbe(limitMs = 4000) {
    let release;
    const released = new Promise((r) => { release = r; });
    const timer = setTimeout(() => release(), limitMs);
    this.probeGate = {
      released,
      release: () => {
        clearTimeout(timer);
        this.probeGate = null;
        release();
      },
    };
    return this.probeGate;
  }

  // Queues an action for the dashboard page; resolves with its result.
  async act(action, timeoutMs = 20000) {
    const id = this.nextActionId++;
    this.controlQueue.push({ ...action, id });
    this.flushControl();
    const reported = await this.waitForReport((r) => r.kind === 'action' && r.id === id, timeoutMs,
      `the result of action ${JSON.stringify(action)}`);
    return reported.result;
  }

  flushControl() {
    while (this.controlQueue.length > 0 && this.controlPolls.length > 0) {
      const poll = this.controlPolls.shift();
      clearTimeout(poll.timer);
      send(poll.res, 200, 'application/json', JSON.stringify(this.controlQueue.shift()));
    }
  }

  async handle(req, res) {
    const url = new URL(req.url, this.origin);
    this.requests.push({ method: req.method, url: req.url, path: url.pathname, query: url.searchParams,
                         headers: req.headers, at: Date.now() });
    this.notify();

    if (url.pathname === '/' && (req.method === 'HEAD' || req.method === 'GET')) {
      if (this.probeGate) await this.probeGate.released;
      send(res, 200, 'text/plain; charset=utf-8', req.method === 'HEAD' ? undefined : 'ok');
      return;
    }
    if (url.pathname === '/report' && req.method === 'POST') {
      const text = await readBody(req);
      if (text === null) return;
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = { kind: 'unparsable', text };
      }
      this.reports.push(value);
      if (this.onReport) this.onReport(value);
      this.notify();
      res.writeHead(204, { 'cache-control': 'no-store' });
      res.end();
      return;
    }
    if (url.pathname === '/control' && req.method === 'GET') {
      // Long poll: answered with the next action, or "none" after a while.
      const poll = { res };
      poll.timer = setTimeout(() => {
        this.controlPolls.splice(this.controlPolls.indexOf(poll), 1);
        send(res, 200, 'application/json', '{"type":"none"}');
      }, 15000);
      res.on('close', () => {
        const i = this.controlPolls.indexOf(poll);
        if (i >= 0) {
          clearTimeout(poll.timer);
          this.controlPolls.splice(i, 1);
        }
      });
      this.controlPolls.push(poll);
      this.flushControl();
      return;
    }
    if (url.pathname === '/dashboard/relay-bench') {
      send(res, 200, 'text/html; charset=utf-8', RELAY_BENCH);
      return;
    }
    if (url.pathname === '/dashboard/bench') {
      // Cross-origin isolation: the engine then gives performance.now() its
      // fine resolution.
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store',
                           'cross-origin-opener-policy': 'same-origin',
                           'cross-origin-embedder-policy': 'require-corp' });
      res.end(BENCH);
      return;
    }
    if (url.pathname === '/dashboard' || url.pathname.startsWith('/dashboard/')) {
      send(res, 200, 'text/html; charset=utf-8', DASHBOARD);
      return;
    }
    if (url.pathname === '/frame.html') {
      send(res, 200, 'text/html; charset=utf-8', FRAME);
      return;
    }
    if (url.pathname === '/foreign.html') {
      send(res, 200, 'text/html; charset=utf-8', FOREIGN);
      return;
    }
    // Further routes of a test (answered when it returns true).
    if (this.extraRoutes && await this.extraRoutes(req, res, url)) return;
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    send(res, 404, 'text/plain; charset=utf-8', 'not found');
  }
}

export async function startService(name, port) {
  return new Service(name, port).listen();
}

// Stand-alone use (benchmarks, looking at the client by hand).
if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const option = (flag, fallback) => {
    const i = args.indexOf(flag);
    return i >= 0 ? Number(args[i + 1]) : fallback;
  };
  const port = option('--port', 0);
  if (!port) {
    process.stderr.write('usage: node server.mjs --port PORT [--foreign-port PORT]\n');
    process.exit(2);
  }
  const service = await startService('service', port);
  service.onReport = (r) => process.stdout.write(JSON.stringify(r) + '\n');
  const foreignPort = option('--foreign-port', 0);
  if (foreignPort) {
    const foreign = await startService('foreign', foreignPort);
    foreign.onReport = service.onReport;
  }
  process.stderr.write(`serving ${service.origin}\n`);
}
