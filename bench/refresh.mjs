// Cloud-drive folder refresh: one folder of N files on the stand-in drive
// server. For each N, the first refresh of the empty folder (every entry a
// new placeholder), then refreshes with no changes, each in a process of its
// own (time, CPU, peak RSS). In the same run, the floor: the same listing
// fetched with curl from the same stand-in, and a walk that reads the folder
// and lstats every item; and, to split the refresh's time, its own listing
// request (fetch and parse) alone. The folder is the placeholders' own folder, without
// the FUSE mount in front.
//
//   node bench/refresh.mjs --build DIR [--sizes 1000,10000,100000] [--runs 3] [--work DIR]
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { option, workFolder } from './options.mjs';
import { startStandIn } from './stand_in.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(option('--build', path.join(here, '..', 'build', 'bench')));
const sizes = String(option('--sizes', '1000,10000,100000')).split(',').map(Number);
const runs = Number(option('--runs', 3));
const tool = path.join(build, 'bench', 'refresh_bench');
const work = workFolder('refresh-');

// Much faster than fs.rmSync for folders of 100,000 files.
const removeTree = (dir) => spawnSync('rm', ['-rf', dir]);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// N small files, with their ids known to the server from the start (it would
// otherwise rewrite its id file once per new item).
function remoteFolder(dir, n) {
  fs.mkdirSync(dir, { recursive: true });
  const ids = {};
  for (let i = 0; i < n; i += 1) {
    const name = `file-${String(i).padStart(6, '0')}.txt`;
    fs.writeFileSync(path.join(dir, name), `content of ${name}\n`);
    ids[name] = crypto.randomBytes(8).toString('hex');
  }
  fs.writeFileSync(path.join(dir, '.kt-dav-ids.json'), JSON.stringify(ids));
}

function step(args, input = '') {
  const run = spawnSync(tool, args, { input, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`refresh_bench ${args[0]} failed: ${run.stderr}`);
  return JSON.parse(run.stdout.trim());
}

// The same PROPFIND the refresh sends, timed by curl; the URL goes in on
// standard input so the secret is in no argument list.
function curlSeconds(server) {
  const run = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total}', '-X', 'PROPFIND', '-H', 'Depth: 1',
    '-H', 'Accept: application/vnd.keltrove.listing+json', '-H', 'X-Keltrove-Refresh: 1', '-K', '-'],
  { input: `url = "http://127.0.0.1:${server.port}/${server.secret}/"\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`curl failed: ${run.stderr}`);
  return Number(run.stdout);
}

const rows = [];
removeTree(work);
for (const n of sizes) {
  const local = path.join(work, String(n), 'local');
  const remote = path.join(work, String(n), 'remote');
  fs.mkdirSync(local, { recursive: true });
  remoteFolder(remote, n);
  const server = await startStandIn(local, remote);
  try {
    const first = step(['refresh', String(server.port), local], `${server.secret}\n`);
    const created = fs.readdirSync(local).length;
    if (created !== n) throw new Error(`the first refresh made ${created} placeholders of ${n}`);
    const refreshes = [];
    const curls = [];
    const walks = [];
    const lists = [];
    for (let r = 0; r < runs; r += 1) {
      curls.push(curlSeconds(server));
      lists.push(step(['list', String(server.port), local], `${server.secret}\n`));
      walks.push(step(['walk', local]));
      const again = step(['refresh', String(server.port), local], `${server.secret}\n`);
      if (again.changed !== 0) throw new Error(`a refresh with no changes recorded ${again.changed} paths`);
      refreshes.push(again);
    }
    const refreshSeconds = median(refreshes.map((x) => x.seconds));
    const floor = median(curls) + median(walks.map((x) => x.seconds));
    process.stderr.write(`${n} entries: first ${JSON.stringify(first)}, refreshes ${JSON.stringify(refreshes)}, `
      + `curl ${JSON.stringify(curls)}, lists ${JSON.stringify(lists)}, walks ${JSON.stringify(walks)}\n`);
    rows.push({
      entries: n,
      firstRefreshSeconds: first.seconds,
      firstRefreshPeakRssMiB: first.peakRssKiB / 1024,
      refreshSeconds,
      refreshCpuSeconds: median(refreshes.map((x) => x.cpu)),
      refreshRssBeforeMiB: median(refreshes.map((x) => x.rssBeforeKiB)) / 1024,
      refreshPeakRssMiB: median(refreshes.map((x) => x.peakRssKiB)) / 1024,
      curlSeconds: median(curls),
      listSeconds: median(lists.map((x) => x.seconds)),
      walkSeconds: median(walks.map((x) => x.seconds)),
      ratio: refreshSeconds / floor,
    });
  } finally {
    server.child.stdin.end();
  }
  removeTree(path.join(work, String(n)));
}

const f = (x, d = 3) => x.toFixed(d);
process.stdout.write('| entries | first refresh (all new) | peak RSS | refresh, no changes | CPU | RSS before / peak |'
  + ' curl listing | refresh\'s listing alone | stat walk | ratio refresh / (curl + walk) |\n'
  + '|---|---|---|---|---|---|---|---|---|---|\n');
for (const r of rows) {
  process.stdout.write(`| ${r.entries.toLocaleString('en')} | ${f(r.firstRefreshSeconds)} s | ${f(r.firstRefreshPeakRssMiB, 1)} MiB`
    + ` | ${f(r.refreshSeconds)} s | ${f(r.refreshCpuSeconds)} s | ${f(r.refreshRssBeforeMiB, 1)} / ${f(r.refreshPeakRssMiB, 1)} MiB`
    + ` | ${f(r.curlSeconds)} s | ${f(r.listSeconds)} s | ${f(r.walkSeconds)} s | ${f(r.ratio, 2)} |\n`);
}
