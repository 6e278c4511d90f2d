// Runs the whole-program benchmarks against a client built for the loopback
// test origin and prints the figures. Needs a display and a session bus
// (bench/run.sh provides both).
//
//   node run.mjs --build DIR [--startup-runs N] [--calls N] [--rounds N] [--idle-seconds N]
//                [--only startup,roundtrip,idle,client-idle] [--idle-case TEXT] [--idle-rounds N]
//                [--compositor] [--offline] [--client EXECUTABLE] [--before EXECUTABLE]
//                [--reduced-motion-floor] [--base DIR]
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startService } from '../tests/e2e/server.mjs';
import { builtOrigin, freshHome, launch } from '../tests/e2e/harness.mjs';
import { clientTree, option } from './options.mjs';
import {
  clientBesideBare, cpuSeconds, descendants, idleCost, printClientBesideBare, printIdle,
} from './idle.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { build, origin, port } = clientTree();
const startupRuns = Number(option('--startup-runs', 15));
const calls = Number(option('--calls', 10000));
const roundTripRounds = Number(option('--rounds', 3));
const idleSeconds = Number(option('--idle-seconds', 30));
const only = new Set(option('--only', 'startup,roundtrip,idle,client-idle').split(','));
const idleOnly = option('--idle-case', '');
const idleRounds = Number(option('--idle-rounds', 2));
// The client beside the bare program with a compositing manager running.
const compositor = process.argv.includes('--compositor');
// The same without a network (each program in a network namespace of its own).
const clientOffline = process.argv.includes('--offline');
// Another client executable for client-idle (an earlier build for the same origin).
const clientProgram = option('--client', path.join(build, 'src', 'keltrove-desktop'));
// The build before a change (a client executable built for the same origin)
// and the client on a desktop asking for reduced motion, in the same
// client-idle rounds.
const beforeProgram = option('--before', undefined);
const reducedMotionFloor = process.argv.includes('--reduced-motion-floor');
// Another client tree built for the same origin (an earlier commit): the
// round trip then runs it too in every round, to compare two builds.
const baseTree = option('--base', undefined);

const client = path.join(build, 'src', 'keltrove-desktop');
const minimal = path.join(build, 'bench', 'minimal_webkit');
const firstPaint = path.join(build, 'bench', 'first_paint');
const bareEcho = path.join(build, 'bench', 'bare_echo');
const pageIdle = path.join(build, 'bench', 'page_idle');
const windowControl = path.join(build, 'bench', 'window_control');
const trayHost = path.join(build, 'bench', 'bench_tray_host');
const dist = path.join(here, '..', 'dist');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x) => x.toFixed(1);

// One start of `program` in a fresh home: [ms to window mapped, ms to first paint].
function startOnce(label, program, programArgs) {
  const home = freshHome(`bench-${label}`);
  try {
    const r = spawnSync(firstPaint, ['Keltrove', '30000', program, ...programArgs], { env: home.env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${label}: ${r.stderr}`);
    return r.stdout.trim().split(' ').map(Number);
  } finally {
    home.cleanup();
  }
}

async function startup(service) {
  const runs = { client: [], minimal: [] };
  // One warm-up of each (page cache, shared libraries), then alternating.
  startOnce('client', client, []);
  startOnce('minimal', minimal, [dist, origin]);
  for (let i = 0; i < startupRuns; i += 1) {
    runs.client.push(startOnce('client', client, []));
    runs.minimal.push(startOnce('minimal', minimal, [dist, origin]));
  }
  service.requests.length = 0;
  const paint = (list) => median(list.map((r) => r[1]));
  const mapped = (list) => median(list.map((r) => r[0]));
  const c = paint(runs.client);
  const m = paint(runs.minimal);
  console.log(`start-up to first paint of the start page, median of ${startupRuns} runs each:`);
  console.log(`  keltrove-desktop  ${fmt(c)} ms  (window mapped at ${fmt(mapped(runs.client))} ms)`);
  console.log(`  minimal WebKitGTK ${fmt(m)} ms  (window mapped at ${fmt(mapped(runs.minimal))} ms)`);
  console.log(`  ratio client / minimal: ${(c / m).toFixed(2)}`);
}

// CPU seconds so far of a program's own process and of the engine's
// processes it started.
function treeCpu(pid) {
  const read = (p) => {
    try {
      return cpuSeconds(p);
    } catch {
      return 0;
    }
  };
  return { ui: read(pid), engine: descendants(pid).reduce((sum, p) => sum + read(p), 0) };
}

// The round-trip page's figures from one program that shows it, with the CPU
// time a call took in the program's process and in the engine's, read at the
// page's marks around its timed loop.
async function roundTripOf(service, start) {
  service.reports.length = 0;
  const program = { pid: 0 };
  const cpu = {};
  service.onReport = (r) => {
    if (r.kind === 'bench-mark' && program.pid) cpu[r.at] = treeCpu(program.pid);
  };
  const stop = await start(`${origin}/dashboard/bench?count=${calls}`, program);
  try {
    const figures = await service.waitForReport((r) => r.kind === 'bench', 600000, 'the round-trip figures');
    await service.waitForReport((r) => r.kind === 'bench-mark' && r.at === 'end', 10000, 'the end of the loop');
    if (cpu.start && cpu.end) {
      figures.ui_cpu_us = ((cpu.end.ui - cpu.start.ui) * 1e6) / figures.count;
      figures.engine_cpu_us = ((cpu.end.engine - cpu.start.engine) * 1e6) / figures.count;
    }
    return figures;
  } finally {
    service.onReport = undefined;
    await stop();
  }
}

async function roundTrip(service) {
  const viaClient = (executable) => (url, program) => {
    const home = freshHome('bench-roundtrip');
    const run = launch(home, [], executable);
    program.pid = run.child.pid;
    return service.waitForReport((r) => r.kind === 'dashboard', 60000, 'the dashboard')
      .then(() => service.act({ type: 'navigate', url }))
      .then(() => async () => {
        await run.kill();
        home.cleanup();
      });
  };
  // In a fresh home like the client's, so both run with the same engine
  // settings (software rendering, no compositing mode).
  const viaEcho = (echoArgs) => async (url, program) => {
    const home = freshHome('bench-echo');
    const child = spawn(bareEcho, [...echoArgs, url], { env: home.env, stdio: 'ignore' });
    program.pid = child.pid;
    return async () => {
      child.kill('SIGTERM');
      if (child.exitCode === null) await new Promise((resolve) => child.on('exit', resolve));
      home.cleanup();
    };
  };
  // Alternating rounds, so that a change in the machine's load falls on all
  // three alike; each figure is the median over the rounds.
  const rounds = { c: [], e: [], w: [], l: [], i: [], b: [] };
  const base = baseTree && path.join(path.resolve(baseTree), 'src', 'keltrove-desktop');
  if (base && builtOrigin(path.resolve(baseTree)) !== origin) {
    throw new Error(`${baseTree} was not built for ${origin}`);
  }
  for (let i = 0; i < roundTripRounds; i += 1) {
    // The two clients take turns at going first, so neither gains from its place.
    if (base && i % 2 === 0) rounds.b.push(await roundTripOf(service, viaClient(base)));
    rounds.c.push(await roundTripOf(service, viaClient(client)));
    if (base && i % 2 === 1) rounds.b.push(await roundTripOf(service, viaClient(base)));
    rounds.e.push(await roundTripOf(service, viaEcho([])));
    rounds.w.push(await roundTripOf(service, viaEcho(['--worlds'])));
    rounds.l.push(await roundTripOf(service, viaEcho(['--worlds-local'])));
    rounds.i.push(await roundTripOf(service, viaEcho(['--isolated'])));
  }
  const over = (list) => Object.fromEntries(Object.keys(list[0]).map((k) => [k,
    typeof list[0][k] === 'number' ? median(list.map((r) => r[k])) : list.every((r) => r[k])]));
  const c = over(rounds.c);
  const e = over(rounds.e);
  const w = over(rounds.w);
  const l = over(rounds.l);
  const iso = over(rounds.i);
  console.log(`command round trip page -> native -> page, ${c.count} sequential calls each, ` +
    `median of ${roundTripRounds} alternating rounds:`);
  console.log(`  keltrove-desktop get_runtime_info: median ${fmt(c.median_us)} us, p99 ${fmt(c.p99_us)} us, ` +
    `max ${fmt(c.max_us)} us, ${Math.round(c.calls_per_s)} calls/s`);
  console.log(`  bare WebKitGTK echo:               median ${fmt(e.median_us)} us, p99 ${fmt(e.p99_us)} us, ` +
    `max ${fmt(e.max_us)} us, ${Math.round(e.calls_per_s)} calls/s`);
  console.log(`  echo through the bridge's two worlds: median ${fmt(w.median_us)} us, p99 ${fmt(w.p99_us)} us, ` +
    `max ${fmt(w.max_us)} us, ${Math.round(w.calls_per_s)} calls/s`);
  console.log(`  ratio client / echo: median ${(c.median_us / e.median_us).toFixed(2)}, p99 ${(c.p99_us / e.p99_us).toFixed(2)}` +
    `  (clock tick ${fmt(c.tick_us)} us, isolated ${c.isolated && e.isolated && w.isolated})`);
  console.log(`  ratio two worlds / echo: median ${(w.median_us / e.median_us).toFixed(2)}, p99 ${(w.p99_us / e.p99_us).toFixed(2)}`);
  console.log('  the parts:');
  console.log(`    echo posted from the bridge's world, timed there: median ${fmt(iso.median_us)} us, ` +
    `${Math.round(iso.calls_per_s)} calls/s, ratio to the echo ${(iso.median_us / e.median_us).toFixed(2)}`);
  console.log(`    the two worlds' script alone, answered in the relay: median ${fmt(l.median_us)} us, ` +
    `${Math.round(l.calls_per_s)} calls/s (${fmt(1e6 / l.calls_per_s)} us a call)`);
  console.log(`    world hop (two worlds - echo): ${fmt(w.median_us - e.median_us)} us at the median, ` +
    `${fmt(1e6 / w.calls_per_s - 1e6 / e.calls_per_s)} us a call on average`);
  console.log(`    client's native side (client - two worlds): ${fmt(c.median_us - w.median_us)} us at the median, ` +
    `${fmt(1e6 / c.calls_per_s - 1e6 / w.calls_per_s)} us a call on average`);
  console.log(`  ratio client / two worlds: median ${(c.median_us / w.median_us).toFixed(2)}, p99 ${(c.p99_us / w.p99_us).toFixed(2)}`);
  // CPU time is less disturbed by the machine's load than the time a call
  // waits, so it shows what each program does for a call.
  const cpuLine = (name, r) => `    ${name}: UI process ${fmt(r.ui_cpu_us ?? NaN)} us, engine's processes ` +
    `${fmt(r.engine_cpu_us ?? NaN)} us, together ${fmt((r.ui_cpu_us ?? NaN) + (r.engine_cpu_us ?? NaN))} us`;
  console.log('  CPU time a call, median of the rounds:');
  console.log(cpuLine('keltrove-desktop', c));
  if (base) console.log(cpuLine(`keltrove-desktop of ${baseTree}`, over(rounds.b)));
  console.log(cpuLine('bare echo', e));
  console.log(cpuLine('two worlds', w));
  console.log(cpuLine('posted in the bridge\'s world', iso));
  const total = (r) => r.ui_cpu_us + r.engine_cpu_us;
  console.log(`    ratio client / echo ${(total(c) / total(e)).toFixed(2)}, client / two worlds ${(total(c) / total(w)).toFixed(2)}, ` +
    `two worlds / echo ${(total(w) / total(e)).toFixed(2)}`);
  if (base) {
    const b = over(rounds.b);
    console.log(`  keltrove-desktop of ${baseTree}: median ${fmt(b.median_us)} us, p99 ${fmt(b.p99_us)} us, ` +
      `${Math.round(b.calls_per_s)} calls/s`);
    console.log(`    ratio client / ${baseTree}: median ${(c.median_us / b.median_us).toFixed(2)}, ` +
      `UI-process CPU ${(c.ui_cpu_us / b.ui_cpu_us).toFixed(2)}, CPU together ${(total(c) / total(b)).toFixed(2)}; ` +
      `${baseTree} / two worlds in CPU ${(total(b) / total(w)).toFixed(2)}`);
    const each = (list) => list.map((r) => `${fmt(r.median_us)} us ${fmt(r.ui_cpu_us + r.engine_cpu_us)} us`).join(', ');
    console.log(`    each round, median and CPU: client ${each(rounds.c)}; ${baseTree} ${each(rounds.b)}`);
  }
}

async function idle() {
  const timing = { settle: 3, visible: idleSeconds, hidden: Math.max(5, Math.round(idleSeconds / 3)) };
  const rows = await idleCost({ program: pageIdle, dist, sourceDir: path.join(here, '..'), timing, only: idleOnly });
  printIdle(rows, timing);
}

// The client waiting on its start page, beside the bare program on the same
// page; the service on the client's origin accepts and never answers.
async function clientIdle() {
  const timing = { settle: 3, visible: idleSeconds, hidden: Math.max(5, Math.round(idleSeconds / 3)) };
  const tools = {
    client: clientProgram, pageIdle, windowControl, trayHost, dist, port, freshHome, compositor, offline: clientOffline,
    sourceDir: path.join(here, '..'), before: beforeProgram && path.resolve(beforeProgram), reducedMotionFloor,
  };
  const result = await clientBesideBare(tools, timing, idleRounds);
  printClientBesideBare(result, timing);
}

if (only.has('startup') || only.has('roundtrip')) {
  const service = await startService('service', port);
  try {
    if (only.has('startup')) await startup(service);
    if (only.has('roundtrip')) await roundTrip(service);
  } finally {
    await service.close();
  }
}
if (only.has('idle')) await idle();
if (only.has('client-idle')) await clientIdle();
