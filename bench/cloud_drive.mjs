// Cloud-drive throughput and listing: the drive folder mounted by
// bench/cloud_drive_mount on the stand-in drive server, each figure against a
// floor measured in the same run.
//   (a) `cat` of a dehydrated file through the mount  / `curl` of it from the same server
//   (b) a second `cat`, its data now local             / `cat` of the backing file,
//       and of a copy on tmpfs (a page cache of 4 KiB pages, as the kernel keeps a FUSE file's)
//   (c) `ls -l` of a folder of N placeholders          / `ls -l` of the backing folder
//   (d) sequential hydration through the driver API    / `curl`
//   (e) sequential writes of 4 KiB, 64 KiB and 1 MiB pieces, buffered and
//       with an fsync at the end                       / the same into the backing folder
//       (bench/cloud_drive_writes.mjs)
// With --static, the floors and the hydration are also run against a tiny
// static file server (bench/static_range_server.mjs) that serves the same
// bytes, to tell the stand-in's own cost from the drive's.
//
// The peer programs (find, git status, a copy of small files) and, when rclone
// is installed, the same through rclone's mount: bench/cloud_drive_peer.mjs.
//
//   node bench/cloud_drive.mjs [--build DIR] [--size-mib 1024] [--files 10000] [--rounds 3] [--static]
//                              [--drop-timeout SECONDS]
//   node bench/cloud_drive.mjs --walk-only [--build DIR] [--rounds 3] [--against OTHER_BUILD_DIR]
// --walk-only runs only the first and second walk of the 50,050-entry tree,
// on a fresh mount each round, with the floors of both servers' listings and,
// when rclone is installed, rclone's walks beside them; --against takes turns
// with another build's mount (an earlier client) in the same rounds.
//   node bench/cloud_drive.mjs --reads-only [--build DIR] [--size-mib 1024] [--rounds 3] [--against OTHER_BUILD_DIR]
// --reads-only runs only (a), (b) and (d) with their floors, one round at a
// time on a fresh mount of a server that holds only the big file; with
// --against the other build's mount takes its turn in each round, and when
// rclone is installed its first and second read of the same bytes through a
// fresh mount too, the sides going first by turns.
//   node bench/cloud_drive.mjs --drop-only [--build DIR] [--rounds 3]
// --drop-only runs only the copy of 1,000 small files, each round on a fresh
// mount after a walk of the peer tree, beside curl's same requests and
// rclone's copy through its own mount, the client and rclone going first by
// turns; a file counts as held when the server's copy has the source's bytes.
// Every mode takes --work DIR, where its work folder is made (default
// build/bench-work in the source tree, never inside --build).
//   node bench/cloud_drive.mjs --writes-only [--build DIR] [--rounds 3] [--write-mib 128]
//                              [--against OTHER_BUILD_DIR]
// --writes-only runs only (e): in each round every write through this
// build's mount, through --against's, and through the floors, a minimal
// libfuse pass-through file system (bench/write_floor.cpp): writing through
// the kernel's pages, with direct_io for files opened for writing only, and
// with that and splicing; each takes its turn at going first, and each write
// is followed by the same write into the folder under that mount.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { printWalkFloor, walkFloor } from './cloud_drive_walk.mjs';
import { printWrites, writeFigures, writePass, writesFolder } from './cloud_drive_writes.mjs';
import { option, workFolder } from './options.mjs';
import {
  addPeerTree, addWalkTree, clientPrograms, curlDropFloor, dropInto, findWalk, localPrograms, makeDropSource, printPeer,
  rcloneDrop, rcloneInstalled, rcloneReads, rcloneSide, rcloneWalk, walkEntries,
} from './cloud_drive_peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(option('--build', path.join(here, '..', 'build', 'bench')));
const sizeMiB = Number(option('--size-mib', 1024));
const files = Number(option('--files', 10000));
const rounds = Number(option('--rounds', 3));
const withStatic = process.argv.includes('--static');
// How long the copy of small files may take to reach the server.
const dropTimeout = Number(option('--drop-timeout', 1800));
const mountProgram = path.join(build, 'bench', 'cloud_drive_mount');
// The mount program of another build tree (--against).
const mountProgramOf = (tree) => path.join(path.resolve(tree), 'bench', 'cloud_drive_mount');
const standIn = path.join(here, '..', 'tests', 'fixtures', 'webdav-server.mjs');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
// User and system CPU of a process so far, in seconds.
const cpuSplit = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return { user: Number(f[11]) / ticksPerSecond, sys: Number(f[12]) / ticksPerSecond };
};
const cpuSeconds = (pid) => {
  const { user, sys } = cpuSplit(pid);
  return user + sys;
};
const rssMiB = (pid) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/);
  return m ? Number(m[1]) / 1024 : 0;
};

// Wall time of a shell command in seconds, with the CPU the given processes spent meanwhile.
function timed(command, pids = []) {
  const before = pids.map(cpuSeconds);
  const start = process.hrtime.bigint();
  const r = spawnSync('sh', ['-c', command], { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
  return { seconds, cpu: pids.map((p, i) => cpuSeconds(p) - before[i]) };
}

const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

// A child with a line reader on its output; killed when the benchmark ends.
function child(program, args, env) {
  const proc = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const next = () => new Promise((resolve) => { waiting.push(resolve); });
  return { proc, next, ask: (line) => { proc.stdin.write(`${line}\n`); return next(); } };
}

async function startServer(work, local, remote, extra = {}) {
  const server = child('node', [standIn], {
    KT_DAV_SERVER_URL: 'https://app.keltrove.example',
    KT_SYNC_TOKEN: 'token-1',
    KT_SYNC_UMK_BASE64: 'a2V5',
    KT_DAV_READ_ONLY: '0',
    KT_DAV_ALLOW_DELETE: '1',
    KT_DAV_LOCAL_ROOT: local,
    KT_FAKE_DAV_REMOTE_ROOT: remote,
    ...(process.env.KT_BENCH_DAV_LOG ? { KT_FAKE_DAV_LOG: process.env.KT_BENCH_DAV_LOG } : {}),
    ...extra,
  });
  for (;;) {
    const line = await server.next();
    if (line.startsWith('dav-ready=')) return { ...server, ...JSON.parse(line.slice('dav-ready='.length)) };
  }
}

const quote = (p) => `'${p}'`;
const gib = sizeMiB / 1024;
const rate = (seconds) => `${(sizeMiB / seconds).toFixed(0)} MiB/s`;
const perGib = (seconds) => `${(seconds / gib).toFixed(2)} s`;

// curl of `url` into `target`: its wall time, and the CPU curl itself spent
// (the shell's `times` reports its children's).
function curlInto(url, target) {
  const start = process.hrtime.bigint();
  const out = spawnSync('sh', ['-c', `curl -s --noproxy '*' -o ${quote(target)} ${quote(url)} && times`],
    { encoding: 'utf8' });
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  if (out.status !== 0) throw new Error(`curl: ${out.stderr}`);
  const seconds = (t) => {
    const m = /(\d+)m([\d.]+)s/.exec(t ?? '');
    return m ? Number(m[1]) * 60 + Number(m[2]) : 0;
  };
  const children = out.stdout.trim().split('\n').pop().split(/\s+/);
  return { seconds: wall, cpu: seconds(children[0]) + seconds(children[1]) };
}

// Starts bench/cloud_drive_mount on a fresh folder: the drive on `dataPort`,
// its placeholders from the stand-in.
async function mountDrive(work, name, server, dataPort, program = mountProgram) {
  const folder = path.join(work, name);
  fs.mkdirSync(folder);
  const args = [folder, String(server.port), server.secret];
  if (dataPort) args.push(String(dataPort));
  const mount = child(program, args, {
    KELTROVE_CLOUD_FILES_REGISTRY: path.join(work, 'sync-roots.json'),
    KELTROVE_CLOUD_FILES_BACKING: path.join(work, 'backing'),
    USERPROFILE: work,
  });
  const ready = (await mount.next()).split(' ');
  if (ready[0] !== 'ready') throw new Error(ready.join(' '));
  return { ...mount, root: ready[1], backing: ready[2] };
}

async function unmount(mount) {
  const ended = new Promise((resolve) => mount.proc.on('exit', resolve));
  mount.proc.stdin.end('quit\n');
  await ended;
}

// What an unmounted drive left in `work`, so the next round mounts afresh.
function clearMount(work, name) {
  fs.rmSync(path.join(work, 'backing'), { recursive: true, force: true });
  fs.rmSync(path.join(work, name), { recursive: true, force: true });
  fs.rmSync(path.join(work, 'sync-roots.json'), { force: true });
}

async function stopServer(server) {
  server.proc.stdin.end();
  await new Promise((resolve) => server.proc.on('exit', resolve));
}

const medians = (lists) => Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, median(v)]));
const printRounds = (runs) => {
  for (const [k, v] of Object.entries(runs)) if (v.length) console.log(`  rounds ${k}: ${v.map((x) => x.toFixed(2)).join(' ')}`);
};

// Rounds of (a), (b) and (d) on one mount, `serverPid` serving `url`.
async function throughput(mount, url, serverPid, count = rounds) {
  const big = path.join(mount.root, 'big.bin');
  const pids = [mount.proc.pid, serverPid];
  const curl = () => timed(`curl -s --noproxy '*' -o /dev/null ${quote(url)}`, pids);
  // The kernel keeps a dehydrated file's pages (its content is the same), so
  // they are dropped too: the first cat of a round reads from the server.
  const dehydrate = async () => {
    const answer = await mount.ask('dehydrate big.bin');
    if (answer !== 'dehydrated') throw new Error(`dehydrate: ${answer}`);
    timed(`dd if=${quote(big)} iflag=nocache count=0 status=none`);
  };
  // The bytes stored beside the backing folder, on its file system, as a
  // download must store them; and a copy on tmpfs for the page-cache floor.
  const stored = path.join(path.dirname(mount.backing), 'curl-floor.bin');
  const shm = fs.existsSync('/dev/shm') ? fs.mkdtempSync('/dev/shm/kt-bench-') : null;
  const runs = { curl: [], curlFile: [], cat: [], again: [], backing: [], shm: [], hydrate: [], curl2: [] };
  const cpu = { cat: [], catUser: [], catSys: [], catServer: [], curlServer: [], curlFile: [], hydrate: [],
    hydrateUser: [], hydrateSys: [] };
  for (let i = 0; i < count; i += 1) {
    const c = curl();
    runs.curl.push(c.seconds);
    cpu.curlServer.push(c.cpu[1]);
    const into = curlInto(url, stored);
    fs.rmSync(stored, { force: true });
    runs.curlFile.push(into.seconds);
    cpu.curlFile.push(into.cpu);
    const before = cpuSplit(mount.proc.pid);
    const first = timed(`cat ${quote(big)} > /dev/null`, pids);
    const after = cpuSplit(mount.proc.pid);
    runs.cat.push(first.seconds);
    cpu.cat.push(first.cpu[0]);
    cpu.catUser.push(after.user - before.user);
    cpu.catSys.push(after.sys - before.sys);
    cpu.catServer.push(first.cpu[1]);
    runs.again.push(timed(`cat ${quote(big)} > /dev/null`).seconds);
    // Hot, as the second cat through the mount is: its pages may have come
    // from the kernel's cache of the mount, without a read of the backing file.
    timed(`cat ${quote(path.join(mount.backing, 'big.bin'))} > /dev/null`);
    runs.backing.push(timed(`cat ${quote(path.join(mount.backing, 'big.bin'))} > /dev/null`).seconds);
    if (shm) {
      const copy = path.join(shm, 'big.bin');
      if (i === 0) fs.copyFileSync(path.join(mount.backing, 'big.bin'), copy);
      timed(`cat ${quote(copy)} > /dev/null`);
      runs.shm.push(timed(`cat ${quote(copy)} > /dev/null`).seconds);
    }
    await dehydrate();
    runs.curl2.push(curl().seconds);
    const h = (await mount.ask('hydrate big.bin')).split(' ');
    if (h[0] !== 'hydrated') throw new Error(h.join(' '));
    runs.hydrate.push(Number(h[2]));
    cpu.hydrate.push(Number(h[3]));
    cpu.hydrateUser.push(Number(h[4]));
    cpu.hydrateSys.push(Number(h[5]));
    await dehydrate();
  }
  if (shm) fs.rmSync(shm, { recursive: true, force: true });
  return {
    m: medians(runs),
    cpu: medians(cpu),
    runs,
    cpuRuns: cpu,
  };
}

function printThroughput(label, { m, cpu }) {
  console.log(`${label}, ${sizeMiB} MiB file, medians of ${rounds} rounds:`);
  console.log(`  (a) cat through the mount, dehydrated  ${rate(m.cat)}`);
  console.log(`      curl from the same server          ${rate(m.curl)}`);
  console.log(`      ratio cat / curl                   ${(m.curl / m.cat).toFixed(2)}`);
  console.log(`      curl into a file beside the backing folder ${rate(m.curlFile)}`
    + ` (curl's CPU ${perGib(cpu.curlFile)} per GiB)`);
  console.log(`      drive CPU per GiB during the cat   ${perGib(cpu.cat)} (user ${perGib(cpu.catUser)},`
    + ` system ${perGib(cpu.catSys)}); server ${cpu.catServer.toFixed(2)} s`
    + ` (server during curl ${cpu.curlServer.toFixed(2)} s)`);
  console.log(`  (b) second cat through the mount       ${rate(m.again)}`);
  console.log(`      cat of the backing file            ${rate(m.backing)}`);
  console.log(`      ratio                              ${(m.backing / m.again).toFixed(2)}`);
  if (m.shm) {
    console.log(`      cat of a copy on tmpfs (4 KiB pages) ${rate(m.shm)}`);
    console.log(`      ratio second cat / tmpfs           ${(m.shm / m.again).toFixed(2)}`);
  }
  console.log(`  (d) hydration through the layer        ${rate(m.hydrate)} (drive CPU per GiB ${perGib(cpu.hydrate)},`
    + ` user ${perGib(cpu.hydrateUser)}, system ${perGib(cpu.hydrateSys)})`);
  console.log(`      curl from the same server          ${rate(m.curl2)}`);
  console.log(`      ratio hydration / curl             ${(m.curl2 / m.hydrate).toFixed(2)}`);
}

async function main() {
  const work = workFolder('cloud-drive-');
  const remote = path.join(work, 'remote');
  fs.mkdirSync(path.join(remote, 'many'), { recursive: true });
  fs.mkdirSync(path.join(remote, writesFolder));
  spawnSync('sh', ['-c', `head -c ${sizeMiB}M /dev/urandom > ${quote(path.join(remote, 'big.bin'))}`]);
  for (let i = 0; i < files; i += 1) {
    fs.writeFileSync(path.join(remote, 'many', `file-${String(i).padStart(5, '0')}.txt`), `entry ${i}\n`);
  }
  const peer = preparePeer(work, remote);
  const server = await startServer(work, path.join(work, 'Keltrove'), remote);
  const mount = await mountDrive(work, 'Keltrove', server);
  const reads = await throughput(mount, `http://127.0.0.1:${server.port}/${server.secret}/big.bin`, server.proc.pid);
  printThroughput('cloud drive on the stand-in drive server', reads);

  // The folder's placeholders were made from the server's listing at the start.
  const many = path.join(mount.root, 'many');
  const listing = { mount: [], backing: [] };
  for (let i = 0; i < rounds; i += 1) {
    listing.mount.push(timed(`ls -l ${quote(many)} > /dev/null`).seconds);
    listing.backing.push(timed(`ls -l ${quote(path.join(mount.backing, 'many'))} > /dev/null`).seconds);
  }
  console.log(`  (c) ls -l of ${files} placeholders: mount ${(median(listing.mount) * 1000).toFixed(0)} ms,`
    + ` backing folder ${(median(listing.backing) * 1000).toFixed(0)} ms,`
    + ` ratio ${(median(listing.mount) / median(listing.backing)).toFixed(2)}`);
  // Before the walk through the mount, which then meets listings as warm as curl's second pass.
  printWalkFloor(walkFloor(server, remote, 'walk/tree'), 'walk/tree');
  printWrites(writeFigures(path.join(mount.root, writesFolder), path.join(mount.backing, writesFolder), { rounds }));
  const clientPeer = await clientPrograms(mount, remote, peer.source, dropTimeout);
  console.log(`  peak RSS of the drive process: ${rssMiB(mount.proc.pid).toFixed(0)} MiB`);
  await unmount(mount);
  clientPeer.dropFloor = curlDropFloor(server, peer.source, remote, path.join(work, 'Keltrove'));

  if (withStatic) {
    // The same bytes from a server that only reads files, started after the
    // stand-in has given every file its id.
    const stat = child('node', [path.join(here, 'static_range_server.mjs'), remote, server.secret], {});
    const port = Number(await stat.next());
    const second = await mountDrive(work, 'Keltrove-static', server, port);
    printThroughput('cloud drive on a static file server',
      await throughput(second, `http://127.0.0.1:${port}/${server.secret}/big.bin`, stat.proc.pid));
    await unmount(second);
    stat.proc.kill();
  }

  await stopServer(server);
  await sideBySide(work, remote, peer, reads, listing, clientPeer);
  fs.rmSync(work, { recursive: true, force: true });
}

// The peer's trees in the stand-in's remote root, and a copy of that root for
// rclone's server when rclone is installed (made before the stand-in gives
// its items ids).
function preparePeer(work, remote) {
  addPeerTree(remote);
  const source = makeDropSource(work);
  if (!rcloneInstalled()) return { source };
  const root = path.join(work, 'rclone-remote');
  spawnSync('cp', ['-a', remote, root]);
  return { source, root };
}

async function sideBySide(work, remote, peer, reads, listing, programs) {
  const local = await localPrograms(work, remote, peer.source);
  const other = peer.root
    ? await rcloneSide(work, peer.root, { rounds, files, source: peer.source, timeoutSeconds: dropTimeout })
    : undefined;
  printPeer({
    sizeMiB, files, local, peer: other, timeoutSeconds: dropTimeout,
    client: { m: reads.m, cpu: reads.cpu, ls: median(listing.mount), lsLocal: median(listing.backing), programs },
  });
}

// Rounds of the walks alone: each on a fresh mount of a fresh copy of the
// stand-in's tree state (the folders below the top ones not listed yet).
async function walkOnly() {
  const work = workFolder('cloud-walk-');
  const remote = path.join(work, 'remote');
  addWalkTree(remote);
  let peerRoot;
  if (rcloneInstalled()) {
    peerRoot = path.join(work, 'rclone-remote');
    spawnSync('cp', ['-a', remote, peerRoot]);
  }
  const server = await startServer(work, path.join(work, 'Keltrove'), remote);
  const against = option('--against', undefined);
  const runs = { floor: [], find1: [], find2: [], cpu: [], rfloor: [], rfind1: [], rfind2: [], ofind1: [], ocpu: [] };
  let first;
  const walkOn = async (name, program) => {
    const mount = await mountDrive(work, name, server, undefined, program);
    const before = cpuSeconds(mount.proc.pid);
    const find1 = findWalk(mount.root);
    const cpu = cpuSeconds(mount.proc.pid) - before;
    const find2 = findWalk(mount.root);
    await unmount(mount);
    clearMount(work, name);
    return { find1, cpu, find2 };
  };
  for (let i = 0; i < rounds; i += 1) {
    const floor = walkFloor(server, remote, 'walk/tree');
    first ??= floor.first;
    runs.floor.push(floor.warm);
    // The two builds take turns at going first, so a load that rises or
    // falls during a round favours neither.
    const other = async () => {
      const o = await walkOn(`Keltrove-other-${i}`, mountProgramOf(against));
      runs.ofind1.push(o.find1);
      runs.ocpu.push(o.cpu);
    };
    if (against && i % 2 === 1) await other();
    const w = await walkOn(`Keltrove-${i}`, mountProgram);
    runs.find1.push(w.find1);
    runs.cpu.push(w.cpu);
    runs.find2.push(w.find2);
    if (against && i % 2 === 0) await other();
    if (peerRoot) {
      const r = await rcloneWalk(work, peerRoot);
      runs.rfloor.push(r.floor.warm);
      runs.rfind1.push(r.find1);
      runs.rfind2.push(r.find2);
    }
  }
  await stopServer(server);
  fs.rmSync(work, { recursive: true, force: true });
  const m = medians(runs);
  const s = (x) => `${x.toFixed(2)} s`;
  console.log(`first walk of ${walkEntries + 1} entries (551 folders), medians of ${rounds} rounds:`);
  console.log(`  client: first walk ${s(m.find1)} (drive CPU ${s(m.cpu)}), second walk ${s(m.find2)};`
    + ` floor: curl of the listings from the stand-in, warm, ${s(m.floor)} (first pass ${s(first)});`
    + ` ratio ${(m.find1 / m.floor).toFixed(2)}, beyond the floor ${s(m.find1 - m.floor)}`);
  if (against) {
    console.log(`  the other build (${against}): first walk ${s(m.ofind1)} (drive CPU ${s(m.ocpu)}),`
      + ` this one / the other ${(m.find1 / m.ofind1).toFixed(2)}`);
  }
  if (peerRoot) {
    console.log(`  rclone: first walk ${s(m.rfind1)}, second walk ${s(m.rfind2)};`
      + ` floor: curl of the listings from rclone serve, warm, ${s(m.rfloor)};`
      + ` ratio ${(m.rfind1 / m.rfloor).toFixed(2)}, beyond the floor ${s(m.rfind1 - m.rfloor)}`);
    console.log(`  client / rclone: first walk ${(m.find1 / m.rfind1).toFixed(2)},`
      + ` beyond each floor ${((m.find1 - m.floor) / (m.rfind1 - m.rfloor)).toFixed(2)},`
      + ` second walk ${(m.find2 / m.rfind2).toFixed(2)}`);
  }
  printRounds(runs);
}

// Rounds of the copy of 1,000 small files alone: each on a fresh mount that
// first walks the peer tree (so the stand-in has given all its items ids, as
// in the programs' run), then the copy into a new empty folder until the
// server holds every file; curl's same requests to the same stand-in; and,
// when rclone is installed, the same walk and copy through a fresh rclone
// mount over rclone's own server, in the same round.
async function dropOnly() {
  const work = workFolder('cloud-drop-');
  const remote = path.join(work, 'remote');
  addPeerTree(remote);
  const source = makeDropSource(work);
  let peerRoot;
  if (rcloneInstalled()) {
    peerRoot = path.join(work, 'rclone-remote');
    spawnSync('cp', ['-a', remote, peerRoot]);
  }
  const server = await startServer(work, path.join(work, 'Keltrove'), remote);
  const runs = { drop: [], cpu: [], floor: [], rdrop: [] };
  const clientRound = async (i, folder) => {
    fs.mkdirSync(path.join(remote, folder));
    const mount = await mountDrive(work, 'Keltrove', server);
    findWalk(mount.root);
    const before = cpuSeconds(mount.proc.pid);
    const d = await dropInto(source, path.join(mount.root, folder), path.join(remote, folder), dropTimeout);
    runs.cpu.push(cpuSeconds(mount.proc.pid) - before);
    if (d.held !== 1000) throw new Error(`the server holds ${d.held} of 1000 files after ${dropTimeout} s`);
    runs.drop.push(d.seconds);
    await unmount(mount);
    runs.floor.push(curlDropFloor(server, source, remote, path.join(work, 'Keltrove'), `floor-${i}`));
    clearMount(work, 'Keltrove');
  };
  const rcloneRound = async (i, folder) => {
    fs.mkdirSync(path.join(peerRoot, folder));
    const r = await rcloneDrop(work, peerRoot, { source, folder, timeoutSeconds: dropTimeout, name: `rclone-drop-${i}` });
    if (r.drop.held !== 1000) throw new Error(`rclone's server holds ${r.drop.held} of 1000 files`);
    runs.rdrop.push(r.drop.seconds);
  };
  const loads = [loadAverage()];
  for (let i = 0; i < rounds; i += 1) {
    const folder = `drop-${i}`;
    // The two take turns at going first, so neither gains from its place.
    if (peerRoot && i % 2 === 1) await rcloneRound(i, folder);
    await clientRound(i, folder);
    if (peerRoot && i % 2 === 0) await rcloneRound(i, folder);
    loads.push(loadAverage());
  }
  await stopServer(server);
  fs.rmSync(work, { recursive: true, force: true });
  const m = medians(runs);
  const s = (x) => `${x.toFixed(2)} s`;
  console.log(`copy of 1000 small files until the server holds them all, medians of ${rounds} rounds:`);
  console.log(`  client ${s(m.drop)} (drive CPU ${s(m.cpu)}); curl's same requests to the stand-in ${s(m.floor)},`
    + ` ratio ${(m.drop / m.floor).toFixed(2)}`);
  if (peerRoot) console.log(`  rclone ${s(m.rdrop)}; client / rclone ${(m.drop / m.rdrop).toFixed(2)}`);
  printRounds(runs);
  console.log(`  load average (1, 5, 15 min) before each round and at the end: ${loads.join('; ')}`);
}

// Rounds of the writes alone. Each side is mounted for its turn in a round
// and unmounted after it; the sides rotate, so that each goes first as often.
async function writesOnly() {
  const mib = Number(option('--write-mib', 128));
  const work = workFolder('cloud-writes-');
  const remote = path.join(work, 'remote');
  fs.mkdirSync(path.join(remote, writesFolder), { recursive: true });
  const server = await startServer(work, path.join(work, 'Keltrove'), remote);
  const against = option('--against', undefined);
  const floorProgram = path.join(build, 'bench', 'write_floor');
  const load = [os.loadavg()[0]];
  const clientSide = (name, program) => async (i) => {
    const mount = await mountDrive(work, `${name}-${i}`, server, undefined, program);
    const rows = writePass(path.join(mount.root, writesFolder), path.join(mount.backing, writesFolder), mib,
      mount.proc.pid);
    rows.rss = rssMiB(mount.proc.pid);
    await unmount(mount);
    clearMount(work, `${name}-${i}`);
    return rows;
  };
  const floorSide = (options) => async (i) => {
    const name = `floor${options.join('')}-${i}`;
    const folder = path.join(work, name);
    const backing = path.join(work, `${name}-backing`);
    fs.mkdirSync(folder);
    fs.mkdirSync(backing);
    const floor = child(floorProgram, [backing, folder, ...options], {});
    const ready = await floor.next();
    // A file system that fails the kernel's INIT is gone before any write.
    const mounted = () => fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')
      .some((l) => l.split(' ')[1] === folder && l.split(' ')[2] === 'fuse');
    if (ready !== 'ready' || !mounted()) throw new Error(`write_floor ${options.join(' ')}: not mounted`);
    let rows;
    try {
      // The backing folder's writes go into a folder of its own beside it.
      const beside = path.join(work, `${name}-beside`);
      fs.mkdirSync(beside);
      rows = writePass(folder, beside, mib, floor.proc.pid);
    } finally {
      const ended = new Promise((resolve) => floor.proc.on('exit', resolve));
      spawnSync('fusermount3', ['-u', folder]);
      await ended;
    }
    fs.rmSync(folder, { recursive: true, force: true });
    return rows;
  };
  const sides = [['client', clientSide('Keltrove', mountProgram)]];
  if (against) sides.push(['other', clientSide('Keltrove-other', mountProgramOf(against))]);
  sides.push(['floor, pages', floorSide([])], ['floor, direct', floorSide(['--direct-io'])],
    ['floor, dir.+splice', floorSide(['--direct-io', '--splice'])]);
  const runs = Object.fromEntries(sides.map(([name]) => [name, []]));
  for (let i = 0; i < rounds; i += 1) {
    for (let k = 0; k < sides.length; k += 1) {
      const [name, run] = sides[(i + k) % sides.length];
      runs[name].push(await run(i));
      load.push(os.loadavg()[0]);
    }
  }
  await stopServer(server);
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`sequential writes of ${mib} MiB with dd, medians of ${rounds} rounds,`
    + ` load average ${Math.min(...load).toFixed(1)} to ${Math.max(...load).toFixed(1)}:`);
  const cases = runs.client[0];
  const rate = (xs) => mib / median(xs);
  for (let c = 0; c < cases.length; c += 1) {
    const label = `${cases[c].label.padStart(6)} pieces${cases[c].fsync ? ', fsync' : ', buffered'}`;
    const cells = sides.map(([name]) => {
      const mount = rate(runs[name].map((r) => r[c].mount));
      const backing = rate(runs[name].map((r) => r[c].backing));
      const cpu = median(runs[name].map((r) => r[c].cpu)) / (mib / 1024);
      return { name, mount, backing, cpu, ratio: mount / backing };
    });
    console.log(`  ${label}:`);
    for (const x of cells) {
      console.log(`    ${x.name.padEnd(18)} ${x.mount.toFixed(0).padStart(5)} / ${x.backing.toFixed(0).padStart(5)} MiB/s`
        + `  ratio ${x.ratio.toFixed(2)}  (its CPU ${x.cpu.toFixed(2)} s per GiB)`);
    }
    if (against) {
      console.log(`    this build / the other, ratio to ratio ${(cells[0].ratio / cells[1].ratio).toFixed(2)}`);
    }
  }
  for (const [name] of sides.filter(([n]) => runs[n][0].rss !== undefined)) {
    console.log(`  peak RSS of the drive (${name}): ${median(runs[name].map((r) => r.rss)).toFixed(0)} MiB`);
  }
  for (const [name] of sides) {
    console.log(`  rounds ${name}: ${runs[name][0].map((_, c) => runs[name].map((r) => (mib / r[c].mount).toFixed(0)).join(' ')).join(' | ')}`);
  }
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Rounds of the first read and the hydration alone, each on a fresh mount,
// taking turns with --against's build.
async function readsOnly() {
  const work = workFolder('cloud-reads-');
  const remote = path.join(work, 'remote');
  fs.mkdirSync(remote);
  spawnSync('sh', ['-c', `head -c ${sizeMiB}M /dev/urandom > ${quote(path.join(remote, 'big.bin'))}`]);
  // rclone serves a copy of the same bytes from a root of its own.
  let peerRoot;
  if (rcloneInstalled()) {
    peerRoot = path.join(work, 'rclone-remote');
    fs.mkdirSync(peerRoot);
    fs.copyFileSync(path.join(remote, 'big.bin'), path.join(peerRoot, 'big.bin'));
  }
  const server = await startServer(work, path.join(work, 'Keltrove'), remote);
  const url = `http://127.0.0.1:${server.port}/${server.secret}/big.bin`;
  const against = option('--against', undefined);
  const sides = { this: [], other: [], rclone: [] };
  const loads = [loadAverage()];
  const roundOn = async (side, name, program) => {
    const mount = await mountDrive(work, name, server, undefined, program);
    sides[side].push(await throughput(mount, url, server.proc.pid, 1));
    await unmount(mount);
    clearMount(work, name);
  };
  const turns = [(i) => roundOn('this', `Keltrove-${i}`, mountProgram)];
  if (against) turns.push((i) => roundOn('other', `Keltrove-other-${i}`, mountProgramOf(against)));
  if (peerRoot) turns.push(async (i) => sides.rclone.push(await rcloneReads(work, peerRoot, `rclone-reads-${i}`)));
  for (let i = 0; i < rounds; i += 1) {
    // Each side takes its turn at going first.
    for (let t = 0; t < turns.length; t += 1) await turns[(i + t) % turns.length](i);
    loads.push(loadAverage());
  }
  await stopServer(server);
  fs.rmSync(work, { recursive: true, force: true });
  const merged = (list) => {
    const keys = (field) => Object.keys(list[0][field]);
    const join = (field) => Object.fromEntries(keys(field).map((k) => [k, list.flatMap((r) => r[field][k])]));
    const runs = join('runs');
    const cpu = join('cpuRuns');
    return {
      runs, cpu,
      m: medians(runs),
      mcpu: medians(cpu),
    };
  };
  const show = (label, side) => {
    const r = merged(side);
    printThroughput(label, { m: r.m, cpu: r.mcpu });
    // Each round's ratio against the curl of its own round, and their median.
    const ratios = (a, b) => r.runs[a].map((x, i) => r.runs[b][i] / x);
    const shown = (xs) => `${xs.map((x) => x.toFixed(2)).join(' ')} (median ${median(xs).toFixed(2)})`;
    r.ratioA = median(ratios('cat', 'curl'));
    r.ratioD = median(ratios('hydrate', 'curl2'));
    console.log(`  rounds (a) cat ${r.runs.cat.map(rate).join(', ')}; curl ${r.runs.curl.map(rate).join(', ')};`
      + ` ratio ${shown(ratios('cat', 'curl'))}`);
    console.log(`  rounds (d) hydration ${r.runs.hydrate.map(rate).join(', ')}; curl ${r.runs.curl2.map(rate).join(', ')};`
      + ` ratio ${shown(ratios('hydrate', 'curl2'))}`);
    console.log(`  rounds drive CPU per GiB during (a) ${r.cpu.cat.map(perGib).join(', ')};`
      + ` server CPU per GiB during (a) ${r.cpu.catServer.map(perGib).join(', ')}, during its curl`
      + ` ${r.cpu.curlServer.map(perGib).join(', ')}`);
    return r;
  };
  const mine = show(`this build (${build})`, sides.this);
  if (against) {
    const theirs = show(`the other build (${against})`, sides.other);
    console.log(`  this / the other: (a) median ratio to curl ${(mine.ratioA / theirs.ratioA).toFixed(2)},`
      + ` (d) median ratio to curl ${(mine.ratioD / theirs.ratioD).toFixed(2)},`
      + ` drive CPU during (a) ${(mine.mcpu.cat / theirs.mcpu.cat).toFixed(2)}`);
  }
  if (peerRoot) {
    const list = (k) => sides.rclone.map((r) => r[k]);
    const r = Object.fromEntries(Object.keys(sides.rclone[0]).map((k) => [k, median(list(k))]));
    console.log(`rclone mount --vfs-cache-mode full over rclone serve webdav, the same bytes, medians of ${rounds}`
      + ' rounds taking turns with the client:');
    console.log(`  first cat ${rate(r.cat)} (curl from rclone serve ${rate(r.curl)}, ratio ${(r.curl / r.cat).toFixed(2)};`
      + ` mount's CPU per GiB ${perGib(r.catCpu)}); second cat ${rate(r.again)} (the local file ${rate(r.backing)},`
      + ` ratio ${(r.backing / r.again).toFixed(2)})`);
    console.log(`  client / rclone: first cat ${(r.cat / mine.m.cat).toFixed(2)}, second cat`
      + ` ${(r.again / mine.m.again).toFixed(2)}`);
    console.log(`  rounds rclone first cat ${list('cat').map(rate).join(', ')}; curl ${list('curl').map(rate).join(', ')}`);
  } else {
    console.log('rclone is not installed (bash scripts/install-deps.sh --bench): no side-by-side figures');
  }
  console.log(`  load average (1, 5, 15 min) before each round and at the end: ${loads.join('; ')}`);
}

const mode = process.argv.includes('--walk-only') ? walkOnly : process.argv.includes('--drop-only') ? dropOnly
  : process.argv.includes('--writes-only') ? writesOnly : process.argv.includes('--reads-only') ? readsOnly : main;
mode().catch((e) => {
  console.error(e);
  process.exit(1);
});
