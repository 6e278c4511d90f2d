// Runs the real client (built against the loopback test origin) under the
// display and session bus that the caller provides, each launch in a fresh
// home of its own.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

// The service origin a client was built against, from its build tree's
// cache (each tree has a loopback port of its own); null when unknown.
export function builtOrigin(tree) {
  let cache;
  try {
    cache = fs.readFileSync(path.join(tree, 'CMakeCache.txt'), 'utf8');
  } catch {
    return null;
  }
  const m = cache.match(/^KELTROVE_PUBLIC_ORIGIN:[A-Z]+=(.*)$/m);
  return m ? m[1].trim() : null;
}

export const APP = process.env.KT_E2E_APP ?? '';
// ctest passes the origin; by hand, it is the one APP (TREE/src/keltrove-desktop) was built against.
export const ORIGIN = process.env.KT_E2E_ORIGIN ?? builtOrigin(path.resolve(APP, '..', '..')) ?? 'http://127.0.0.1:0';
export const PORT = Number(new URL(ORIGIN).port);
export const FOREIGN_PORT = Number(process.env.KT_E2E_FOREIGN_PORT ?? PORT + 1);
const TMP_ROOT = process.env.KT_E2E_TMP ?? path.join(os.tmpdir(), 'kt-e2e');
export const OUTPUT = process.env.KT_E2E_OUTPUT ?? path.join(TMP_ROOT, 'output');
export const TRAY_HOST = process.env.KT_E2E_TRAY_HOST ?? '';

// Generous bounds for waiting only; nothing asserts how long anything took.
export const WAIT = { start: 60000, step: 20000, exit: 30000 };

// Why the suite cannot run here, or null. A missing client is a failure,
// not a reason to skip.
export function skipReason() {
  if (!process.env.DISPLAY) return 'DISPLAY is not set (run under xvfb-run)';
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) return 'DBUS_SESSION_BUS_ADDRESS is not set (run under dbus-run-session)';
  return null;
}

// Printed so ctest reports the test as skipped rather than passed.
export function announceSkip(reason) {
  process.stdout.write(`e2e skipped: ${reason}\n`);
}

// Starts an X server of our own and points DISPLAY at it, so that windows of
// other suites running at the same time on the caller's display cannot cover
// ours or be taken for ours. Without Xvfb the caller's display is used.
export async function privateDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const number = await new Promise((resolve) => {
    let text = '';
    server.on('error', () => resolve(null));
    server.on('exit', () => resolve(null));
    server.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
  });
  if (number === null) return { display: process.env.DISPLAY, close: async () => {} };
  const previous = process.env.DISPLAY;
  process.env.DISPLAY = `:${number}`;
  const exited = new Promise((resolve) => server.on('exit', resolve));
  return {
    display: process.env.DISPLAY,
    async close() {
      process.env.DISPLAY = previous;
      server.kill('SIGTERM');
      await exited;
    },
  };
}

// A window manager (openbox) on the current display, ready once it has
// announced itself on the root window; null where openbox is not installed
// or does not stay (the tests then run without one, and say so).
export async function windowManager() {
  const found = spawnSync('sh', ['-c', 'command -v openbox'], { encoding: 'utf8' }).stdout.trim();
  if (!found) return null;
  const wm = spawn(found, ['--sm-disable'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => wm.on('exit', resolve));
  const ready = await poll(() => {
    if (wm.exitCode !== null || wm.signalCode !== null) return false;
    const r = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
    return /window id/.test(r.stdout) ? true : undefined;
  }, WAIT.start, 'the window manager to start');
  if (!ready) {
    console.warn('openbox did not stay on the display; running without a window manager');
    return null;
  }
  return {
    async close() {
      if (wm.exitCode === null) wm.kill('SIGTERM');
      await exited;
    },
  };
}

// Resolves with the first line of `stream` that `accept` takes, or null when
// the stream ends first.
function firstLine(stream, accept) {
  return new Promise((resolve) => {
    let text = '';
    const onData = (d) => {
      text += d;
      for (const line of text.split('\n').slice(0, -1)) {
        if (accept(line)) {
          stream.off('data', onData);
          resolve(line);
          return;
        }
      }
    };
    stream.on('data', onData);
    stream.on('end', () => resolve(null));
  });
}

// A session bus of our own, so that whether a tray host is there is the
// test's choice and not whatever else runs on the caller's bus.
export async function privateBus() {
  const daemon = startBusDaemon();
  const address = await firstLine(daemon.stdout, (line) => line.trim() !== '');
  if (address === null) throw new Error('dbus-daemon did not start');
  const exited = new Promise((resolve) => daemon.on('exit', resolve));
  return {
    address: address.trim(),
    async close() {
      endGroup(daemon);
      await exited;
    },
  };
}

// A bus daemon in a process group of its own. The services it starts on
// demand (the accessibility bus, dconf) are its children and inherit its
// output; one it was still starting when it ended stayed behind for good,
// holding this process's pipe open. The whole group ends with the bus.
function startBusDaemon() {
  return spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
}

function endGroup(child) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    // Gone already.
  }
  child.stdout?.destroy();
}

// The stand-in tray host on the bus at `address` (`args`: --no-host,
// --no-property); `registrations` lists the items that registered with it,
// `command(line)` sends it "host off" or "host on" and resolves once done.
export async function startTrayHost(address, args = []) {
  if (!TRAY_HOST || !fs.existsSync(TRAY_HOST)) throw new Error(`no tray host stand-in at "${TRAY_HOST}"`);
  const host = spawn(TRAY_HOST, args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => host.on('exit', resolve));
  const lines = [];
  const registrations = [];
  let partial = '';
  host.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      if (line.startsWith('registered ')) registrations.push(line);
    }
  });
  let ended = false;
  host.on('exit', () => { ended = true; });
  await poll(() => (lines.includes('ready') ? true : ended ? false : undefined), WAIT.start,
    'the tray host stand-in to own its name');
  if (!lines.includes('ready')) throw new Error('the tray host stand-in did not start');
  return {
    registrations,
    get ended() { return ended; },
    async command(line) {
      const seen = lines.filter((l) => l === line).length;
      host.stdin.write(`${line}\n`);
      await poll(() => (lines.filter((l) => l === line).length > seen ? true : undefined), WAIT.step,
        `the tray host stand-in to carry out "${line}"`);
    },
    async close() {
      if (!ended) host.kill('SIGTERM');
      await exited;
    },
  };
}

// A fresh folder for one test: the user's home, its configuration and data
// folders, and a runtime folder (kept short, it holds a Unix socket).
export function freshHome(label) {
  fs.mkdirSync(TMP_ROOT, { recursive: true });
  const root = fs.mkdtempSync(path.join(TMP_ROOT, `${label}-`));
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-e2e-run-'));
  fs.chmodSync(runtime, 0o700);
  const dirs = {
    root,
    runtime,
    home: path.join(root, 'home'),
    appdata: path.join(root, 'appdata'),
    profile: path.join(root, 'profile'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
  };
  for (const key of ['home', 'appdata', 'profile', 'config', 'data', 'cache']) fs.mkdirSync(dirs[key]);
  const env = {
    ...process.env,
    HOME: dirs.home,
    APPDATA: dirs.appdata,
    USERPROFILE: dirs.profile,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: runtime,
    // Software rendering: Xvfb has no GPU.
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  };
  return {
    ...dirs,
    env,
    // The folders the user picked in the client's dialogs in an earlier run,
    // as the client keeps them (each made and named by its real path).
    pickFolders(...folders) {
      const real = folders.map((folder) => {
        fs.mkdirSync(folder, { recursive: true });
        return fs.realpathSync(folder);
      });
      const own = path.join(dirs.appdata, 'keltrove-desktop-client');
      fs.mkdirSync(own, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(own, 'picked-folders.json'), JSON.stringify({ folders: real }), { mode: 0o600 });
    },
    // A killed client's web processes, or a daemon it left running, can
    // still be writing here for a moment: retry, and never let a leftover
    // folder keep the rest of the teardown (the display) from running.
    cleanup() {
      for (const dir of [runtime, root]) {
        try {
          fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
        } catch (err) {
          console.warn(`could not remove ${dir}: ${err.message}`);
        }
      }
    },
  };
}

// One run of the client. `exited` settles with {code, signal} when it ends.
export function launch(home, args = [], program = APP) {
  if (!program || !fs.existsSync(program)) throw new Error(`no client to run at "${program}" (KT_E2E_APP)`);
  const child = spawn(program, args, { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { run.stdout += d; });
  child.stderr.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  run.waitExit = async (timeoutMs = WAIT.exit) => {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the client did not end within ${timeoutMs} ms\n${run.stderr}`)),
        timeoutMs);
    });
    try {
      return await Promise.race([run.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  };
  run.kill = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await run.exited;
    }
  };
  return run;
}

// Keeps what a client wrote, beside the screenshots, for a failed run.
export function saveLog(name, run) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  fs.writeFileSync(path.join(OUTPUT, name), `--- stdout\n${run.stdout}\n--- stderr\n${run.stderr}\n`);
}

// Takes a picture of the whole virtual screen.
export function screenshot(name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  const file = path.join(OUTPUT, name);
  const r = spawnSync('import', ['-window', 'root', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`import failed: ${r.stderr || r.error}`);
  return file;
}

// Number of distinct colours in an image: a blank screen has one.
export function colourCount(file) {
  const r = spawnSync('convert', [file, '-format', '%k', 'info:'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`convert failed: ${r.stderr || r.error}`);
  return Number(r.stdout.trim());
}

// The mean colour of a region, as [r, g, b] in 0..255.
export function meanColour(file, geometry) {
  const r = spawnSync('convert', [file, '-crop', geometry, '+repage', '-resize', '1x1!', '-format',
    '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`convert failed: ${r.stderr || r.error}`);
  return r.stdout.trim().split(',').map(Number);
}

// Top-level X windows named `name`, with their map state and geometry, or
// null when xwininfo is not installed.
export function topLevelWindows(name) {
  const tree = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  if (tree.error) return null;
  const ids = [];
  for (const line of tree.stdout.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)":/);
    if (m && m[2] === name) ids.push(m[1]);
  }
  const windows = ids.map((id) => {
    const info = spawnSync('xwininfo', ['-id', id], { encoding: 'utf8' }).stdout;
    const field = (label) => (info.match(new RegExp(`${label}:\\s+(.*)`)) ?? [])[1];
    return {
      id,
      mapState: field('Map State'),
      x: Number(field('Absolute upper-left X')),
      y: Number(field('Absolute upper-left Y')),
      width: Number(field('Width')),
      height: Number(field('Height')),
    };
  });
  // GDK's client-leader window carries the application's name too; it is
  // never mapped and names itself as its client leader.
  return windows.filter((w) => !isClientLeader(w.id));
}

function isClientLeader(id) {
  const r = spawnSync('xprop', ['-id', id, 'WM_CLIENT_LEADER'], { encoding: 'utf8' });
  const m = (r.stdout ?? '').match(/window id # (0x[0-9a-f]+)/);
  return m !== null && Number(m[1]) === Number(id);
}

// The main window's X map state, or undefined without xwininfo.
export function mainWindowState() {
  const windows = topLevelWindows('Keltrove');
  if (windows === null) return undefined;
  return windows.length === 1 ? windows[0].mapState : `${windows.length} windows`;
}

// Waits until the main window's map state is `expected`; without xwininfo,
// at once.
export async function waitForWindowState(expected) {
  if (topLevelWindows('Keltrove') === null) return;
  await poll(() => (mainWindowState() === expected ? true : undefined), WAIT.step,
    `the main window to be ${expected} (it is ${mainWindowState()})`);
}

// Width and height of the screen, or null without xwininfo.
export function screenSize() {
  const r = spawnSync('xwininfo', ['-root'], { encoding: 'utf8' });
  if (r.error) return null;
  const field = (label) => Number((r.stdout.match(new RegExp(`${label}:\\s+(\\d+)`)) ?? [])[1]);
  return [field('Width'), field('Height')];
}

// The window's Motif hints (flags, functions, decorations, …), or null when
// xprop is missing or the window has none.
export function motifHints(id) {
  const r = spawnSync('xprop', ['-id', id, '_MOTIF_WM_HINTS'], { encoding: 'utf8' });
  if (r.error) return null;
  const m = r.stdout.match(/=\s*(.*)$/m);
  return m ? m[1].split(',').map((v) => Number(v.trim())) : null;
}

// Polls `probe` until it returns a value other than undefined.
export async function poll(probe, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// A session bus of the client's own with an unlocked keyring on it: the
// token given to start_webdav_drive is stored in the credential store, and a
// keyring that is not unlocked would ask the user for a password.
export async function privateKeyring(env) {
  const bus = startBusDaemon();
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.on('error', reject);
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
  });
  const keyringEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--foreground'],
    { env: keyringEnv, stdio: ['pipe', 'pipe', 'ignore'] });
  // Any password unlocks the new login keyring; an empty one leaves it to a prompt.
  keyring.stdin.end('e2e-keyring');
  // It names its control socket once it is up; its output may stay buffered,
  // so the wait is bounded.
  await new Promise((resolve) => {
    let text = '';
    const timer = setTimeout(resolve, 3000);
    const done = () => { clearTimeout(timer); resolve(); };
    keyring.stdout.on('data', (d) => {
      text += d;
      if (text.includes('GNOME_KEYRING_CONTROL')) done();
    });
    keyring.on('exit', done);
  });
  return {
    address,
    close() {
      keyring.kill('SIGTERM');
      endGroup(bus);
    },
  };
}
