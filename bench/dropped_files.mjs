// Files dropped into the cloud-drive folder: the time until N small files
// written at once are all in sync, with the drive's real watcher and change
// loop on the real clocks, against the stand-in drive server. In the same
// run, the floor: the same N uploads as curl PUTs (the same request shape,
// at most two at once) to the same stand-in. The folder is the placeholders'
// own folder, without the FUSE mount in front.
//
//   node bench/dropped_files.mjs --build DIR [--files 1000] [--work DIR]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { option, workFolder } from './options.mjs';
import { startStandIn } from './stand_in.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(option('--build', path.join(here, '..', 'build', 'bench')));
const files = Number(option('--files', 1000));
const tool = path.join(build, 'bench', 'dropped_files_bench');
const work = workFolder('dropped-');

const removeTree = (dir) => spawnSync('rm', ['-rf', dir]);

// N PUTs in one curl, at most two at once, as the drive sends them: the
// server reads each file from the local folder. The URLs go in on standard
// input so the secret is in no argument list.
function curlSeconds(server, local) {
  const source = path.join(local, 'curl-sources');
  fs.mkdirSync(source, { recursive: true });
  const blocks = [];
  for (let i = 0; i < files; i += 1) {
    const name = `curl-${String(i).padStart(5, '0')}.txt`;
    const file = path.join(source, name);
    fs.writeFileSync(file, `the content of ${name}\n`);
    // Options hold up to the next "next", so each request carries its own.
    blocks.push(`url = "http://127.0.0.1:${server.port}/${server.secret}/${name}"\nrequest = "PUT"\n`
      + `header = "X-Keltrove-Source-Path: ${encodeURIComponent(file)}"\n`
      + `header = "X-Keltrove-Mtime: ${Math.round(fs.statSync(file).mtimeMs)}"\n`
      + 'output = "/dev/null"\nsilent\nshow-error\nwrite-out = "%{http_code}\\n"\n');
  }
  const config = `${blocks.join('next\n')}`;
  const start = process.hrtime.bigint();
  const run = spawnSync('curl', ['--parallel', '--parallel-max', '2', '-K', '-'], { input: config });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const codes = String(run.stdout).trim().split('\n');
  if (run.status !== 0 || codes.length !== files || codes.some((c) => !c.startsWith('2'))) {
    throw new Error(`curl failed: ${codes.join(' ')} ${run.stderr}`);
  }
  removeTree(source);
  return seconds;
}

removeTree(work);
const local = path.join(work, 'local');
const remote = path.join(work, 'remote');
fs.mkdirSync(local, { recursive: true });
fs.mkdirSync(remote, { recursive: true });
const server = await startStandIn(local, remote);
let floor;
let drive;
try {
  floor = curlSeconds(server, local);
  for (const name of fs.readdirSync(remote)) {
    if (name.startsWith('curl-')) fs.rmSync(path.join(remote, name));
  }
  const run = spawnSync(tool, [String(server.port), local, String(files)],
    { input: `${server.secret}\n`, encoding: 'utf8', stdio: ['pipe', 'pipe', 'inherit'] });
  if (run.status !== 0) throw new Error('dropped_files_bench failed');
  drive = JSON.parse(run.stdout.trim());
} finally {
  server.child.stdin.end();
}
removeTree(work);

// The change loop's own rules: a path is taken once quiet for 2 s, passes
// come every 500 ms, and the files that find both upload slots taken go as
// soon as one frees. So the earliest all can be in sync is the quiet period
// and one pass after the last write, plus the uploads at curl's pace.
const bound = 2.5 + floor;
process.stderr.write(`${JSON.stringify({ drive, floor, bound })}\n`);
const f = (x, d = 1) => x.toFixed(d);
process.stdout.write('| files | written in | all in sync after | CPU | peak RSS | curl PUTs (2 at once) | ratio drive / curl |'
  + ' bound from the loop\'s rules |\n|---|---|---|---|---|---|---|---|\n'
  + `| ${files.toLocaleString('en')} | ${f(drive.writeSeconds, 3)} s | ${f(drive.inSyncSeconds)} s | ${f(drive.cpu)} s`
  + ` | ${f(drive.peakRssKiB / 1024)} MiB | ${f(floor, 2)} s | ${f(drive.inSyncSeconds / floor)} | ${f(bound, 2)} s |\n`);
