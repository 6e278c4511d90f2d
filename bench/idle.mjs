// Idle cost of the embedded pages: the web process's CPU and RSS while a
// bare WebKitGTK program (page_idle) shows a page and nobody touches it,
// first visible, then minimised (with a window manager), then with the
// window hidden. Each page is measured twice in
// one run, as built and with its animations turned off (the floor).
// The client itself, waiting on its start page for a service that does not
// answer, is measured beside the bare program showing the same page, process
// by process, visible, minimised and hidden to the tray.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const TICKS_PER_S = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
const WEB_PROCESS = 'WebKitWebProces'; // comm is cut to 15 bytes
const NETWORK_PROCESS = 'WebKitNetworkPr';

export function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const tid of tasks) {
      let children = '';
      try {
        children = fs.readFileSync(`/proc/${p}/task/${tid}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const c of children.trim().split(/\s+/).filter(Boolean)) {
        out.push(Number(c));
        walk(Number(c));
      }
    }
  };
  walk(pid);
  return out;
}

const comm = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// CPU seconds (user + system) of a process so far, its threads included.
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_S;
}

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  return kb / 1024;
}

// CPU in cores and the largest RSS of the web process over `seconds`,
// sampled each second, and the CPU of the UI process (`ui`), which takes
// the drawing over when the engine paints without accelerated compositing.
async function sample(pid, seconds, ui) {
  const c0 = cpuSeconds(pid);
  const u0 = cpuSeconds(ui);
  const t0 = performance.now();
  let rss = rssMiB(pid);
  for (let i = 0; i < seconds; i += 1) {
    await sleep(1000);
    rss = Math.max(rss, rssMiB(pid));
  }
  const elapsed = (performance.now() - t0) / 1000;
  return { cores: (cpuSeconds(pid) - c0) / elapsed, uiCores: (cpuSeconds(ui) - u0) / elapsed, rss };
}

// A service that accepts connections and never answers, so the start page
// keeps connecting, times out and retries, as it does while the service is
// unreachable.
export async function silentService(port = 0) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function lines(stream) {
  let text = '';
  const seen = [];
  const waiters = [];
  stream.setEncoding('utf8');
  stream.on('data', (d) => {
    text += d;
    let i;
    while ((i = text.indexOf('\n')) >= 0) {
      seen.push(text.slice(0, i));
      text = text.slice(i + 1);
      for (const w of [...waiters]) w();
    }
  });
  return (wanted, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no "${wanted}" from page_idle`)), timeoutMs);
      const check = () => {
        const at = seen.indexOf(wanted);
        if (at < 0) return;
        seen.splice(at, 1);
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(check), 1);
        resolve();
      };
      waiters.push(check);
      check();
    });
}

// One run of page_idle: figures visible and hidden.
export async function idleRun(program, args, { settle = 3, visible = 30, hidden = 10 } = {}, withWindowManager = false) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const waitLine = lines(child.stdout);
  const command = async (c) => {
    child.stdin.write(`${c}\n`);
    await waitLine(`ok ${c}`);
  };
  try {
    await waitLine('loaded', 60000);
    await sleep(settle * 1000);
    const web = descendants(child.pid).find((p) => comm(p) === WEB_PROCESS);
    if (!web) throw new Error('no web process found');
    const shown = await sample(web, visible, child.pid);
    // Minimised needs a window manager; without one iconify changes nothing.
    let minimised = null;
    if (withWindowManager) {
      await command('iconify');
      await sleep(2000);
      minimised = await sample(web, hidden, child.pid);
      await command('deiconify');
      await sleep(2000);
    }
    await command('hide');
    await sleep(2000);
    const gone = await sample(web, hidden, child.pid);
    return {
      visibleCores: shown.cores,
      visibleUiCores: shown.uiCores,
      visibleRss: shown.rss,
      minimisedCores: minimised?.cores ?? NaN,
      hiddenCores: gone.cores,
      hiddenRss: gone.rss,
    };
  } finally {
    child.stdin.end('quit\n');
    await new Promise((resolve) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      child.on('exit', () => {
        clearTimeout(timer);
        resolve();
      });
      if (child.exitCode !== null) resolve();
    });
  }
}

// The pages and states measured, as page_idle arguments after DIST ORIGIN.
export function idleCases(sourceDir) {
  const overlay = path.join(sourceDir, 'src', 'shell', 'scripts', 'offline_overlay.js');
  const ringAlone = path.join(sourceDir, 'bench', 'ring_alone.css');
  return [
    { name: 'start page, connecting (service silent)', args: ['/splash.html'] },
    { name: 'start page, offline', args: ['/splash.html', '--offline'] },
    { name: 'settings page (start-at-logon state pending)', args: ['/index.html'] },
    { name: 'offline overlay', args: ['/blank.html', '--offline', '--script', overlay] },
    // Both of the engine's rendering modes, whichever the client picked on
    // this machine: accelerated compositing with GL, and painting without it.
    { name: 'start page, offline, GL compositing', args: ['/splash.html', '--offline', '--policy', 'always'] },
    { name: 'start page, offline, compositing off', args: ['/splash.html', '--offline', '--policy', 'never'] },
    // One small animation left (the logo ring), for what a single running
    // animation costs in either mode.
    {
      name: 'start page, offline, logo ring alone, GL compositing',
      args: ['/splash.html', '--offline', '--style', ringAlone, '--policy', 'always'],
    },
    {
      name: 'start page, offline, logo ring alone, compositing off',
      args: ['/splash.html', '--offline', '--style', ringAlone, '--policy', 'never'],
    },
  ];
}

// A window manager on the display, for minimising (openbox, when installed
// and no other one runs); null without one.
async function startWindowManager() {
  const found = spawnSync('sh', ['-c', 'command -v openbox'], { encoding: 'utf8' }).stdout.trim();
  if (!found) return null;
  const wm = spawn(found, ['--sm-disable'], { stdio: 'ignore' });
  await sleep(1000);
  if (wm.exitCode !== null) return null; // another one owns the display
  return {
    stop: () => new Promise((resolve) => {
      if (wm.exitCode !== null) return resolve();
      wm.on('exit', resolve);
      wm.kill('SIGTERM');
    }),
  };
}

export async function idleCost({ program, dist, sourceDir, extra = [], timing, only }) {
  const service = await silentService();
  const wm = await startWindowManager();
  const rows = [];
  try {
    for (const c of idleCases(sourceDir)) {
      if (only && !c.name.includes(only)) continue;
      const base = [dist, service.origin, ...c.args, ...extra];
      const floor = await idleRun(program, [...base, '--still'], timing, wm !== null);
      const built = await idleRun(program, base, timing, wm !== null);
      rows.push({ name: c.name, built, floor });
    }
  } finally {
    await wm?.stop();
    await service.close();
  }
  return rows;
}

export function printIdle(rows, timing) {
  const f2 = (x) => x.toFixed(2);
  const f0 = (x) => x.toFixed(0);
  console.log(`idle cost of the embedded pages, web process over ${timing.visible} s visible and ` +
    `${timing.hidden} s hidden (as built / animations off):`);
  for (const { name, built, floor } of rows) {
    console.log(`  ${name}`);
    console.log(`    visible: ${f2(built.visibleCores)} / ${f2(floor.visibleCores)} cores, ` +
      `RSS ${f0(built.visibleRss)} / ${f0(floor.visibleRss)} MiB (${f2(built.visibleRss / floor.visibleRss)} x floor); ` +
      `UI process ${f2(built.visibleUiCores)} / ${f2(floor.visibleUiCores)} cores`);
    if (!Number.isNaN(built.minimisedCores)) {
      console.log(`    minimised: ${f2(built.minimisedCores)} / ${f2(floor.minimisedCores)} cores`);
    }
    console.log(`    hidden:  ${f2(built.hiddenCores)} / ${f2(floor.hiddenCores)} cores, ` +
      `RSS ${f0(built.hiddenRss)} / ${f0(floor.hiddenRss)} MiB`);
  }
}

// ---- the client itself beside the bare program ----

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const readCpu = (pid) => {
  try {
    return cpuSeconds(pid);
  } catch {
    return NaN;
  }
};

// The engine's processes under `pid`: the web process, the network process
// and whatever else (a sandbox's helpers), looked up again at each call.
function engineProcesses(pid) {
  const all = descendants(pid);
  const web = all.find((p) => comm(p) === WEB_PROCESS);
  const network = all.find((p) => comm(p) === NETWORK_PROCESS);
  return { web, network, others: all.filter((p) => p !== web && p !== network) };
}

// CPU in cores of the UI process, the web process, the network process and
// the rest together over `seconds`, and the largest RSS of the web process.
async function sampleProcesses(ui, seconds) {
  const { web, network, others } = engineProcesses(ui);
  if (!web) throw new Error('no web process found');
  const read = () => ({
    ui: readCpu(ui),
    web: readCpu(web),
    network: network ? readCpu(network) : NaN,
    others: others.reduce((sum, p) => sum + (Number.isNaN(readCpu(p)) ? 0 : readCpu(p)), 0),
  });
  const c0 = read();
  const t0 = performance.now();
  let rss = rssMiB(web);
  for (let i = 0; i < seconds; i += 1) {
    await sleep(1000);
    rss = Math.max(rss, rssMiB(web));
  }
  const c1 = read();
  const elapsed = (performance.now() - t0) / 1000;
  const cores = Object.fromEntries(Object.keys(c0).map((k) => [k, (c1[k] - c0[k]) / elapsed]));
  return { ...cores, rss };
}

// Visible, minimised (only with a window manager) and hidden, each sampled
// after the window has taken the state.
async function measureStates(ui, steer, timing, withWindowManager) {
  const visible = await sampleProcesses(ui, timing.visible);
  let minimised = null;
  if (withWindowManager) {
    await steer('iconify');
    await sleep(2000);
    minimised = await sampleProcesses(ui, timing.hidden);
    await steer('deiconify');
    await sleep(2000);
  }
  await steer('hide');
  await sleep(2000);
  const hidden = await sampleProcesses(ui, timing.hidden);
  return { visible, minimised, hidden };
}

async function until(probe, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

// A session bus of the run's own with a stand-in tray host on it, so that
// closing the client's window hides it to the tray.
async function busWithTrayHost(trayHost) {
  // A socket with a path, which a program in a network namespace of its own
  // (--offline) still reaches.
  const socketDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-bench-bus-'));
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:dir=${socketDir}`],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let printed = '';
  daemon.stdout.setEncoding('utf8');
  daemon.stdout.on('data', (d) => { printed += d; });
  const address = await until(() => (printed.includes('\n') ? printed.split('\n')[0].trim() : ''), 10000,
    'dbus-daemon to start');
  const host = spawn(trayHost, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = [];
  let partial = '';
  host.stdout.setEncoding('utf8');
  host.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    seen.push(...parts);
  });
  await until(() => seen.includes('ready'), 10000, 'the tray host stand-in');
  return {
    address,
    registered: () => seen.some((l) => l.startsWith('registered ')),
    close: async () => {
      await stopChild(host);
      await stopChild(daemon);
      fs.rmSync(socketDir, { recursive: true, force: true });
    },
  };
}

// A compositing manager on the display (xcompmgr, when installed), as a
// desktop that draws windows with their shadows has; null without one.
async function startCompositor() {
  const found = spawnSync('sh', ['-c', 'command -v xcompmgr'], { encoding: 'utf8' }).stdout.trim();
  if (!found) return null;
  const compositor = spawn(found, [], { stdio: 'ignore' });
  await sleep(1000);
  if (compositor.exitCode !== null) return null;
  return { stop: () => stopChild(compositor) };
}

// With --offline each program runs in a network namespace of its own, with
// no network at all, as on a machine without a connection: the engine then
// reports itself offline, and the client shows its offline notice over the
// start page. unshare runs the program in its own place (the same process).
function command(tools, program, args) {
  return tools.offline ? ['unshare', ['-n', program, ...args]] : [program, args];
}

// The same environment for both programs: a fresh home, the run's bus, and
// the engine's rendering left to the program (as on a user's machine).
function idleEnv(home, bus) {
  const env = { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  delete env.LIBGL_ALWAYS_SOFTWARE;
  return env;
}

// The client on its start page while the service (on the client's built
// origin) accepts and never answers. Minimised and restored by the window
// manager, then closed, which hides it to the tray.
async function clientStates(tools, env, timing, withWindowManager) {
  const child = spawn(...command(tools, tools.client, []), { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const control = (action) => spawnSync(tools.windowControl, ['Keltrove', action], { env, encoding: 'utf8' });
  const state = () => control('state').stdout.trim();
  try {
    await until(() => tools.bus.registered(), 60000, "the client's tray icon to register");
    await until(() => state() === 'viewable', 60000, "the client's window to show");
    await until(() => engineProcesses(child.pid).web, 60000, "the client's web process");
    await sleep(timing.settle * 1000);
    const steer = async (command) => {
      const action = command === 'hide' ? 'close' : command;
      const done = control(action);
      if (done.status !== 0) throw new Error(`window_control ${action}: ${done.stderr}`);
      const wanted = command === 'deiconify' ? 'viewable' : 'unmapped';
      // Without a window manager an iconify changes nothing; only measured with one.
      await until(() => state() === wanted, 20000, `the client's window to be ${wanted} after ${command}`);
      if (child.exitCode !== null) throw new Error(`the client ended on ${command}:\n${stderr}`);
    };
    const states = await measureStates(child.pid, steer, timing, withWindowManager);
    if (child.exitCode !== null) throw new Error(`the client ended while hidden:\n${stderr}`);
    return states;
  } finally {
    await stopChild(child);
  }
}

// page_idle on the same page against the same service, steered through its
// standard input.
async function bareStates(tools, env, args, timing, withWindowManager) {
  const child = spawn(...command(tools, tools.pageIdle, args), { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waitLine = lines(child.stdout);
  try {
    await waitLine('loaded', 60000);
    await until(() => engineProcesses(child.pid).web, 60000, "page_idle's web process");
    await sleep(timing.settle * 1000);
    const steer = async (command) => {
      child.stdin.write(`${command}\n`);
      await waitLine(`ok ${command}`);
    };
    return await measureStates(child.pid, steer, timing, withWindowManager);
  } finally {
    child.stdin.end('quit\n');
    await stopChild(child);
  }
}

// A fresh home whose desktop asks for reduced motion (GTK's
// gtk-enable-animations off, which the engine reports to pages as
// prefers-reduced-motion: reduce).
function reducedMotionHome(home) {
  const folder = path.join(home.env.XDG_CONFIG_HOME, 'gtk-3.0');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  return home;
}

// Rounds of the client and the bare program on the start page while the
// service does not answer, taking turns at going first. `tools`: client,
// pageIdle, windowControl, trayHost, dist, port (the client's origin),
// freshHome; with `before` (another client executable built for the same
// origin, the build before a change) and `reducedMotionFloor` (the client on
// a desktop asking for reduced motion) in the same rounds, all taking turns.
export async function clientBesideBare(tools, timing, rounds) {
  const service = await silentService(tools.port);
  const wm = await startWindowManager();
  const compositor = tools.compositor ? await startCompositor() : null;
  if (tools.compositor && !compositor) throw new Error('--compositor: xcompmgr is not installed or did not start');
  const bus = await busWithTrayHost(tools.trayHost);
  const who = ['client', 'bare', ...(tools.before ? ['before'] : []), ...(tools.reducedMotionFloor ? ['floor'] : [])];
  const all = Object.fromEntries(who.map((w) => [w, []]));
  const loads = [loadAverage()];
  // Offline, the bare program shows what the client does: the start page
  // with the client's offline notice script.
  const bareArgs = [tools.dist, service.origin, '/splash.html'];
  if (tools.offline) bareArgs.push('--script', path.join(tools.sourceDir, 'src', 'shell', 'scripts', 'offline_overlay.js'));
  try {
    for (let i = 0; i < rounds; i += 1) {
      // Each round starts with the next one, so that none gains from its place.
      const order = [...who.slice(i % who.length), ...who.slice(0, i % who.length)];
      for (const one of order) {
        const home = tools.freshHome(`bench-idle-${one}`);
        try {
          if (one === 'floor') reducedMotionHome(home);
          const env = idleEnv(home, bus);
          const program = one === 'before' ? tools.before : tools.client;
          all[one].push(one === 'bare'
            ? await bareStates(tools, env, bareArgs, timing, wm !== null)
            : await clientStates({ ...tools, client: program, bus }, env, timing, wm !== null));
        } finally {
          home.cleanup();
        }
      }
    }
  } finally {
    await bus.close();
    await compositor?.stop();
    await wm?.stop();
    await service.close();
  }
  loads.push(loadAverage());
  return { ...all, windowManager: wm !== null, compositor: compositor !== null, offline: !!tools.offline, loads };
}

export function printClientBesideBare({ client, bare, before, floor, windowManager, compositor, offline, loads }, timing) {
  const median = (xs) => {
    const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
    if (s.length === 0) return NaN;
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const f2 = (x) => (Number.isNaN(x) ? '-' : x.toFixed(2));
  const f3 = (x) => (Number.isNaN(x) ? '-' : x.toFixed(3));
  const ratio = (a, b) => (b >= 0.005 ? `${(a / b).toFixed(2)} x` : '-');
  const what = offline ? 'without a network (offline: the start page under the offline notice)'
    : 'while the service does not answer';
  console.log(`the client beside the bare program (page_idle) on the start page ${what}, ${client.length} alternating rounds, ${timing.visible} s visible, ${timing.hidden} s minimised ` +
    `and hidden${compositor ? ', with a compositing manager (xcompmgr)' : ''}, medians (client / bare):`);
  const states = [['visible', 'visible'], ...(windowManager ? [['minimised', 'minimised']] : []),
    ['hidden', 'hidden (the client to the tray)']];
  for (const [key, label] of states) {
    const pick = (list, k) => median(list.map((r) => r[key][k]));
    const parts = ['ui', 'web', 'network', 'others'].map((k) => {
      const c = pick(client, k);
      const b = pick(bare, k);
      const shown = key === 'visible' ? `${f2(c)} / ${f2(b)}` : `${f3(c)} / ${f3(b)}`;
      return `${k} ${shown}${key === 'visible' && k !== 'others' ? ` (${ratio(c, b)})` : ''}`;
    });
    const total = (list) => median(list.map((r) => r[key].ui + r[key].web + (Number.isNaN(r[key].network) ? 0
      : r[key].network) + r[key].others));
    console.log(`  ${label}: ${parts.join(', ')}; all ${f3(total(client))} / ${f3(total(bare))} cores`);
  }
  const rss = (list) => median(list.map((r) => r.visible.rss));
  console.log(`  web process RSS visible: ${rss(client).toFixed(0)} / ${rss(bare).toFixed(0)} MiB`);
  const each = (list) => list.map((r) => `${f2(r.visible.ui)}+${f2(r.visible.web)}`).join(', ');
  console.log(`  each round, visible UI+web cores: client ${each(client)}; bare ${each(bare)}`);
  // The client beside the build before and its reduced-motion floor, UI and
  // web process together while visible.
  const shown = (list) => median(list.map((r) => r.visible.ui + r.visible.web));
  if (before) {
    console.log(`  visible UI+web, the client / the build before: ${f3(shown(client))} / ${f3(shown(before))} cores ` +
      `(${ratio(shown(client), shown(before))}); each round of the build before ${each(before)}`);
    console.log(`  the build before minimised ${f3(median(before.map((r) => r.minimised?.ui + r.minimised?.web)))}, ` +
      `hidden ${f3(median(before.map((r) => r.hidden.ui + r.hidden.web)))} cores (UI+web)`);
  }
  if (floor) {
    console.log(`  visible UI+web, the client on a desktop asking for reduced motion (the floor): ${f3(shown(floor))} cores; ` +
      `each round ${each(floor)}`);
  }
  console.log(`  load average (1, 5, 15 min) at the start and the end: ${loads.join('; ')}`);
}
