// Relay throughput: progress lines per second that the client carries from a
// sync runtime printing them as fast as it can into the page's receiver in
// the real window, against the same stand-in piped to `cat > /dev/null`, in
// one run; and the client's peak RSS during floods of two sizes (it must not
// grow with the amount of output). Needs a display and a session bus.
//
//   node bench/relay.mjs --build DIR [--lines N]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startService } from '../tests/e2e/server.mjs';
import { freshHome, launch } from '../tests/e2e/harness.mjs';
import { clientTree, option } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { build, origin, port } = clientTree();
const lines = Number(option('--lines', 200000));
const client = path.join(build, 'src', 'keltrove-desktop');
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

// The floor: the same flood into cat, timed by the stand-in itself.
function floor(count) {
  const home = freshHome('bench-relay-floor');
  try {
    const cmd = `node '${standIn}' daemon --config c --state s --direction upload --interval 1800 --progress | cat > /dev/null`;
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

async function throughClient(service, count) {
  const home = freshHome('bench-relay');
  const folder = path.join(home.root, 'sync');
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
  const large = await throughClient(service, lines * 4);
  const floorMs = floor(lines * 4);
  const rate = (n, ms) => Math.round((n / ms) * 1000);
  const clientRate = rate(lines * 4, large.ms);
  const floorRate = rate(lines * 4, floorMs);
  console.log(`relay, ${lines * 4} progress lines: client ${clientRate} lines/s (${large.ms.toFixed(0)} ms, ` +
    `${large.cpu.toFixed(1)} s CPU in the client), cat ${floorRate} lines/s (${floorMs.toFixed(0)} ms)`);
  console.log(`ratio client / cat: ${(clientRate / floorRate).toFixed(3)}`);
  console.log(`client RSS: before ${(small.rssBefore / 1024).toFixed(0)} MiB; peak ${(small.peakRss / 1024).toFixed(0)} MiB ` +
    `with ${lines} lines, ${(large.peakRss / 1024).toFixed(0)} MiB with ${lines * 4} lines`);
} finally {
  await service.close();
}
