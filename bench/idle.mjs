// Idle cost of the embedded pages: the web process's CPU and RSS while a
// bare WebKitGTK program (page_idle) shows a page and nobody touches it,
// first visible, then minimised (with a window manager), then with the
// window hidden. Each page is measured twice in
// one run, as built and with its animations turned off (the floor).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const TICKS_PER_S = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
const WEB_PROCESS = 'WebKitWebProces'; // comm is cut to 15 bytes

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
export async function silentService() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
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
