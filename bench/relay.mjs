// Relay throughput: progress lines per second that the client carries from a
// sync runtime printing them as fast as it can into the page's receiver in
// the real window, against its floor in the same run: a bare WebKitGTK
// program (bench/relay_floor.cpp) that evaluates the same receiver script
// once per record in a window of the same size, as many in flight as the
// client allows. Also the same stand-in piped to `cat > /dev/null`, and the
// client's peak RSS during floods of two sizes (it must not grow with the
// amount of output). Needs a display and a session bus.
//
//   node bench/relay.mjs --build DIR [--lines N] [--rounds N] [--floor-in-flight N]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startService } from '../tests/e2e/server.mjs';
import { freshHome, launch } from '../tests/e2e/harness.mjs';
import { clientTree, option } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { build, origin, port } = clientTree();
const lines = Number(option('--lines', 200000));
const rounds = Number(option('--rounds', 3));
// The floor's bound on evaluations in flight, for a sweep; the client's by default.
const floorInFlight = option('--floor-in-flight', undefined);
const client = path.join(build, 'src', 'keltrove-desktop');
const relayFloor = path.join(build, 'bench', 'relay_floor');
const standIn = path.join(here, '..', 'tests', 'fixtures', 'cli.mjs');

const rssKiB = (pid) => {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};
const cpuTicks = (pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
};

const floodCommand = `node '${standIn}' daemon --config c --state s --direction upload --interval 1800 --progress`;

// The same flood into cat, timed by the stand-in itself.
function intoCat(count) {
  const home = freshHome('bench-relay-floor');
  try {
    const cmd = `${floodCommand} | cat > /dev/null`;
    const r = spawnSync('sh', ['-c', cmd], {
      env: { ...home.env, CLI_STUB_FLOOD: String(count), CLI_STUB_FLOOD_EXIT: '1' }, encoding: 'utf8',
    });
    const m = r.stderr.match(/flood-ms=([\d.]+)/);
    if (!m) throw new Error(`floor run failed: ${r.stderr}`);
    return Number(m[1]);
  } finally {
    home.cleanup();
  }
}

// The floor: the stand-in's output, read whole first, evaluated record by
// record in the relay_floor program on the same page, timed by the page.
async function throughFloor(service, count) {
  const home = freshHome('bench-relay-floor');
  const output = path.join(home.root, 'flood.txt');
  try {
    const r = spawnSync('sh', ['-c', `${floodCommand} > '${output}'`], {
      env: { ...home.env, CLI_STUB_FLOOD: String(count), CLI_STUB_FLOOD_EXIT: '1' }, encoding: 'utf8',
    });
    if (r.status !== 0) throw new Error(`the flood could not be written: ${r.stderr}`);
    service.reports.length = 0;
    const input = fs.openSync(output, 'r');
    const sized = floorInFlight ? ['--in-flight', floorInFlight] : [];
    const child = spawn(relayFloor, [...sized, `${origin}/dashboard/relay-bench?folder=floor`], {
      env: home.env, stdio: [input, 'ignore', 'inherit'],
    });
    fs.closeSync(input);
    try {
      await service.waitForReport((x) => x.kind === 'relay-started', 60000, "the floor's page");
      const cpu0 = cpuTicks(child.pid);
      const done = await service.waitForReport((x) => x.kind === 'relay-bench', 600000, "the floor's flood");
      const cpu = (cpuTicks(child.pid) - cpu0) / 100;
      if (done.count !== done.expected) throw new Error(`the floor's page got ${done.count} of ${done.expected} records`);
      return { ms: done.ms, cpu };
    } finally {
      child.kill('SIGTERM');
      if (child.exitCode === null) await new Promise((resolve) => child.on('exit', resolve));
    }
  } finally {
    home.cleanup();
  }
}

async function throughClient(service, count) {
  const home = freshHome('bench-relay');
  const folder = path.join(home.root, 'sync');
  home.pickFolders(folder);
  Object.assign(home.env, {
    KELTROVE_SYNC_CLI_PATH: standIn, CLI_STUB_ONLY: 'daemon', CLI_STUB_FLOOD: String(count),
    CLI_STUB_RECORD: path.join(home.root, 'calls.jsonl'),
  });
  const run = launch(home, [], client);
  const samples = [];
  const sampler = setInterval(() => samples.push(rssKiB(run.child.pid)), 50);
  try {
    await service.waitForReport((r) => r.kind === 'dashboard', 60000, "the dashboard's report");
    service.reports.length = 0;
    const cpu0 = cpuTicks(run.child.pid);
    const rssBefore = rssKiB(run.child.pid);
    samples.length = 0;
    await service.act({ type: 'navigate', url: `${origin}/dashboard/relay-bench?folder=${encodeURIComponent(folder)}` });
    const started = await service.waitForReport((r) => r.kind === 'relay-started', 60000, 'the sync start');
    if (started.error) throw new Error(started.error);
    const done = await service.waitForReport((r) => r.kind === 'relay-bench', 600000, 'the end of the flood');
    const cpu = (cpuTicks(run.child.pid) - cpu0) / 100;
    if (done.count !== done.expected) throw new Error(`the page got ${done.count} of ${done.expected} records`);
    return { ms: done.ms, peakRss: Math.max(...samples), rssBefore, cpu };
  } finally {
    clearInterval(sampler);
    // The daemon outlives the client by design: stop it too.
    const record = path.join(home.root, 'calls.jsonl');
    if (fs.existsSync(record)) {
      for (const line of fs.readFileSync(record, 'utf8').split('\n').filter(Boolean)) {
        try { process.kill(JSON.parse(line).pid, 'SIGKILL'); } catch {}
      }
    }
    await run.kill();
    home.cleanup();
  }
}

const service = await startService('service', port);
try {
  const small = await throughClient(service, lines);
  // Alternating, so a change in the machine's load falls on both alike.
  const runs = { client: [], floor: [], cpu: [], floorCpu: [], peak: [] };
  for (let i = 0; i < rounds; i += 1) {
    const large = await throughClient(service, lines * 4);
    runs.client.push(large.ms);
    runs.cpu.push(large.cpu);
    runs.peak.push(large.peakRss);
    const bare = await throughFloor(service, lines * 4);
    runs.floor.push(bare.ms);
    runs.floorCpu.push(bare.cpu);
  }
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const catMs = intoCat(lines * 4);
  const rate = (n, ms) => Math.round((n / ms) * 1000);
  const clientMs = median(runs.client);
  const floorMs = median(runs.floor);
  const clientRate = rate(lines * 4, clientMs);
  const floorRate = rate(lines * 4, floorMs);
  console.log(`relay, ${lines * 4} progress lines, median of ${rounds} alternating rounds:`);
  console.log(`  client      ${clientRate} lines/s (${clientMs.toFixed(0)} ms, ${median(runs.cpu).toFixed(1)} s CPU in the client)`);
  console.log(`  bare engine ${floorRate} lines/s (${floorMs.toFixed(0)} ms, ${median(runs.floorCpu).toFixed(1)} s CPU in ` +
    'its UI process), the same receiver script per record');
  console.log(`  ratio client / floor: ${(clientRate / floorRate).toFixed(2)}`);
  console.log(`  the stand-in into cat: ${rate(lines * 4, catMs)} lines/s`);
  console.log(`client RSS: before ${(small.rssBefore / 1024).toFixed(0)} MiB; peak ${(small.peakRss / 1024).toFixed(0)} MiB ` +
    `with ${lines} lines, ${(Math.max(...runs.peak) / 1024).toFixed(0)} MiB with ${lines * 4} lines`);
} finally {
  await service.close();
}
