// The cloud-drive folder side by side with the peer a Linux user would mount
// instead: `rclone mount --vfs-cache-mode full` over `rclone serve webdav`,
// on a copy of the same tree, the same programs in the same run, each mount
// against the plain local folder and against curl from its own server. Used
// by bench/cloud_drive.mjs; the rclone side runs when `rclone` is installed.
//
// The programs, beyond the reads and listing the main benchmark runs:
//   `find | wc -l` of a tree of about 50,000 entries, first and second walk;
//   copying 1,000 small files in, until the server holds them all;
//   `git status` of a mid-size repository in the folder, first and second.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { rcloneWalkFloor } from './cloud_drive_walk.mjs';

const WALK_DIRS = 50;
const WALK_SUBDIRS = 10;
const WALK_FILES = 99;
// Entries below walk/tree, which `find` prints with the tree itself.
export const walkEntries = WALK_DIRS + WALK_DIRS * WALK_SUBDIRS * (1 + WALK_FILES);
const DROP_FILES = 1000;
const REPO_DIRS = 60;
const REPO_FILES = 50;

const quote = (p) => `'${p}'`;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
const cpuSeconds = (pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / ticksPerSecond;
  } catch {
    return 0;
  }
};

function sh(command) {
  const r = spawnSync('sh', ['-c', command], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
  return r.stdout;
}

// Wall time of a shell command, its output, and the CPU `pids` spent meanwhile.
function timed(command, pids = []) {
  const before = pids.map(cpuSeconds);
  const start = process.hrtime.bigint();
  const r = spawnSync('sh', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', maxBuffer: 64 << 20 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
  return { seconds, out: r.stdout, cpu: pids.map((p, i) => cpuSeconds(p) - before[i]) };
}

// Adds the peer programs' trees to a remote root: walk/tree (the find), an
// empty drop/ (the copy), repo/ (a committed repository). Deterministic, so
// two roots made by it hold the same bytes.
export function addPeerTree(root) {
  addWalkTree(root);
  fs.mkdirSync(path.join(root, 'drop'));
  const repo = path.join(root, 'repo');
  for (let d = 0; d < REPO_DIRS; d += 1) {
    const dir = path.join(repo, 'src', `module${String(d).padStart(2, '0')}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < REPO_FILES; f += 1) {
      fs.writeFileSync(path.join(dir, `unit${String(f).padStart(2, '0')}.c`),
        `/* module ${d}, unit ${f} */\n${'int value_%d = %d;\n'.repeat(40).replace(/%d/g, String(d * 100 + f))}`);
    }
  }
  const git = `git -C ${quote(repo)} -c user.name=bench -c user.email=bench@localhost -c init.defaultBranch=main`;
  sh(`${git} init -q && ${git} add -A && ${git} commit -q -m tree && ${git} gc -q`);
}

// Only walk/tree, for --walk-only.
export function addWalkTree(root) {
  const tree = path.join(root, 'walk', 'tree');
  for (let d = 0; d < WALK_DIRS; d += 1) {
    for (let s = 0; s < WALK_SUBDIRS; s += 1) {
      const dir = path.join(tree, `d${String(d).padStart(2, '0')}`, `s${s}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let f = 0; f < WALK_FILES; f += 1) fs.writeFileSync(path.join(dir, `f${String(f).padStart(2, '0')}.txt`), `${d}/${s}/${f}\n`);
    }
  }
}

export const repoFiles = REPO_DIRS * REPO_FILES;

// The small files the copy brings in.
export function makeDropSource(work) {
  const source = path.join(work, 'drop-source');
  fs.mkdirSync(source);
  for (let i = 0; i < DROP_FILES; i += 1) {
    fs.writeFileSync(path.join(source, `dropped-${String(i).padStart(4, '0')}.txt`), `dropped file ${i}\n`.repeat(64));
  }
  return source;
}

// How many of the dropped files the server's folder holds, each with the
// same bytes as its source; `done` keeps the names already seen whole, so a
// poll reads only the files still missing.
function serverHolds(source, serverDrop, done) {
  for (const name of fs.readdirSync(source)) {
    if (done.has(name)) continue;
    try {
      const want = fs.readFileSync(path.join(source, name));
      const landed = path.join(serverDrop, name);
      // A size check first: most polls meet files not there yet or not whole.
      if (fs.statSync(landed).size !== want.length) continue;
      if (fs.readFileSync(landed).equals(want)) done.add(name);
    } catch {}
  }
  return done.size;
}

export async function dropInto(source, folder, serverDrop, timeoutSeconds) {
  const start = process.hrtime.bigint();
  const copy = timed(`cp -r ${quote(source)}/. ${quote(folder)}/`).seconds;
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e9;
  const done = new Set();
  let held = 0;
  while ((held = serverHolds(source, serverDrop, done)) < DROP_FILES && elapsed() < timeoutSeconds) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { copy, seconds: elapsed(), held };
}

// The floor of the copy: the requests the drive makes for each dropped file
// (a PROPFIND of its name, the PUT, a PROPFIND of what landed), made by curl
// with at most two at once to the same stand-in, into a folder of its own,
// on the same server after the client's copy, so it meets the same tree. The
// URLs go in on standard input so the secret is in no argument list.
export function curlDropFloor(server, dropSource, remote, localRoot, folder = 'drop-floor') {
  fs.mkdirSync(path.join(remote, folder));
  // The stand-in reads a PUT's bytes only from below its local root.
  const source = path.join(localRoot, `${folder}-source`);
  fs.cpSync(dropSource, source, { recursive: true });
  const names = fs.readdirSync(source).sort();
  const base = `http://127.0.0.1:${server.port}/${server.secret}/${folder}`;
  const look = (name) => `url = "${base}/${encodeURIComponent(name)}"\nrequest = "PROPFIND"\n`
    + 'header = "Depth: 0"\nheader = "Accept: application/vnd.keltrove.listing+json"\n'
    + 'output = "/dev/null"\nsilent\nwrite-out = "%{http_code}\\n"\n';
  const blocks = [];
  for (const name of names) {
    const file = path.join(source, name);
    blocks.push(look(name));
    blocks.push(`url = "${base}/${encodeURIComponent(name)}"\nrequest = "PUT"\n`
      + `header = "X-Keltrove-Source-Path: ${encodeURIComponent(file)}"\n`
      + `header = "X-Keltrove-Mtime: ${Math.round(fs.statSync(file).mtimeMs)}"\n`
      + 'output = "/dev/null"\nsilent\nshow-error\nwrite-out = "%{http_code}\\n"\n');
    blocks.push(look(name));
  }
  const start = process.hrtime.bigint();
  const run = spawnSync('curl', ['--noproxy', '*', '--parallel', '--parallel-max', '2', '-K', '-'],
    { input: blocks.join('next\n'), encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.rmSync(source, { recursive: true, force: true });
  const puts = run.stdout.trim().split('\n').filter((c) => c === '201' || c === '204').length;
  if (run.status !== 0 || puts !== names.length) throw new Error(`curl's copy floor failed: ${puts} PUTs of ${names.length} ${run.stderr}`);
  return seconds;
}

// The programs on one folder (a mount, or the plain local one); `serverDrop`
// is where its server stores what lands in drop/.
// `find walk/tree | wc -l` in `folder`, its count checked; its wall time.
export function findWalk(folder) {
  const r = timed(`find ${quote(path.join(folder, 'walk', 'tree'))} | wc -l`);
  if (Number(r.out.trim()) !== walkEntries + 1) throw new Error(`find saw ${r.out.trim()} of ${walkEntries + 1} entries`);
  return r.seconds;
}

async function programsOn(folder, { serverDrop, source, timeoutSeconds, git = true }) {
  const find = () => findWalk(folder);
  const status = () => timed(`git -c safe.directory='*' -C ${quote(path.join(folder, 'repo'))} status --porcelain`);
  const figures = { find1: find(), find2: find() };
  if (git) {
    const first = status();
    figures.git1 = first.seconds;
    figures.gitChanges = first.out.split('\n').filter(Boolean).length;
    figures.git2 = status().seconds;
  }
  figures.drop = await dropInto(source, path.join(folder, 'drop'), serverDrop, timeoutSeconds);
  return figures;
}

// The client's mount (made by bench/cloud_drive.mjs from `remote`).
export async function clientPrograms(mount, remote, source, timeoutSeconds) {
  return programsOn(mount.root, { serverDrop: path.join(remote, 'drop'), source, timeoutSeconds });
}

// The plain local folder: a copy of the tree on the disk, with the same programs.
export async function localPrograms(work, remote, source) {
  const local = path.join(work, 'plain-local');
  fs.mkdirSync(local);
  sh(`cp -a ${quote(path.join(remote, 'walk'))} ${quote(path.join(remote, 'repo'))} ${quote(local)}/`);
  fs.mkdirSync(path.join(local, 'drop'));
  const figures = await programsOn(local, { serverDrop: path.join(local, 'drop'), source, timeoutSeconds: 60 });
  fs.rmSync(local, { recursive: true, force: true });
  return figures;
}

// ---- rclone -----------------------------------------------------------------

export const rcloneInstalled = () => spawnSync('rclone', ['version'], { stdio: 'ignore' }).status === 0;

const mounted = new Set();
const processes = new Set();
let cleanupInstalled = false;
function installCleanup() {
  if (cleanupInstalled) return;
  cleanupInstalled = true;
  process.on('exit', () => {
    for (const p of processes) p.kill('SIGKILL');
    for (const m of mounted) spawnSync('fusermount3', ['-uz', m], { stdio: 'ignore' });
  });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
}

function rclone(args, env) {
  const proc = spawn('rclone', args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  processes.add(proc);
  proc.on('exit', () => processes.delete(proc));
  const log = [];
  readline.createInterface({ input: proc.stderr }).on('line', (l) => {
    log.push(l);
    if (/ERROR|CRITICAL/.test(l) && !/Config file/.test(l)) process.stderr.write(`rclone: ${l}\n`);
  });
  return { proc, log };
}

async function serveWebdav(work, root) {
  const env = { RCLONE_CONFIG: path.join(work, 'rclone.conf') };
  const server = rclone(['serve', 'webdav', root, '--addr', '127.0.0.1:0'], env);
  const deadline = Date.now() + 30000;
  for (;;) {
    const m = server.log.map((l) => /WebDav Server started on http:\/\/127\.0\.0\.1:(\d+)\//.exec(l)).find(Boolean);
    if (m) return { ...server, port: Number(m[1]), env };
    if (server.proc.exitCode !== null || Date.now() > deadline) throw new Error(`rclone serve: ${server.log.join('\n')}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const isMounted = (dir) => fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').some((l) => l.split(' ')[4] === dir);

async function mountRclone(work, server, name) {
  const root = path.join(work, name);
  const cache = path.join(work, `${name}-cache`);
  fs.mkdirSync(root);
  const remote = `:webdav,url='http://127.0.0.1:${server.port}/':`;
  const mount = rclone(['mount', remote, root, '--vfs-cache-mode', 'full', '--cache-dir', cache], server.env);
  mounted.add(root);
  const deadline = Date.now() + 30000;
  while (!isMounted(root)) {
    if (mount.proc.exitCode !== null || Date.now() > deadline) throw new Error(`rclone mount: ${mount.log.join('\n')}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { ...mount, root, cache };
}

async function unmountRclone(mount) {
  const ended = new Promise((resolve) => {
    if (mount.proc.exitCode !== null) resolve();
    else mount.proc.on('exit', resolve);
  });
  if (spawnSync('fusermount3', ['-u', mount.root], { stdio: 'ignore' }).status !== 0) {
    spawnSync('fusermount3', ['-uz', mount.root], { stdio: 'ignore' });
  }
  mounted.delete(mount.root);
  await ended;
  fs.rmSync(mount.root, { recursive: true, force: true });
  fs.rmSync(mount.cache, { recursive: true, force: true });
}

// One round of the reads through a fresh rclone mount with an empty cache:
// curl of big.bin from rclone's server, the first and second cat through the
// mount (the mount's CPU during the first), and the hot read of the file
// rclone serves; each in seconds.
async function readsRound(work, server, peerRoot, name) {
  const url = `http://127.0.0.1:${server.port}/big.bin`;
  const curl = timed(`curl -s --noproxy '*' -o /dev/null ${quote(url)}`).seconds;
  const mount = await mountRclone(work, server, name);
  try {
    const big = path.join(mount.root, 'big.bin');
    const first = timed(`cat ${quote(big)} > /dev/null`, [mount.proc.pid, server.proc.pid]);
    const again = timed(`cat ${quote(big)} > /dev/null`).seconds;
    // rclone's server reads without keeping the file's pages: one read
    // first, so the floor is the hot read the client's is.
    const local = `cat ${quote(path.join(peerRoot, 'big.bin'))} > /dev/null`;
    sh(local);
    const backing = timed(local).seconds;
    return { curl, cat: first.seconds, again, backing, catCpu: first.cpu[0] };
  } finally {
    await unmountRclone(mount);
  }
}

// The reads alone through rclone, for --reads-only: one round on a fresh
// mount over a fresh `rclone serve webdav` of `peerRoot`, which holds big.bin.
export async function rcloneReads(work, peerRoot, name) {
  installCleanup();
  const server = await serveWebdav(work, peerRoot);
  try {
    return await readsRound(work, server, peerRoot, name);
  } finally {
    server.proc.kill('SIGTERM');
  }
}

// The same reads and programs through rclone's mount of `peerRoot` served by
// `rclone serve webdav`; a fresh mount with an empty cache for each round of
// first reads.
export async function rcloneSide(work, peerRoot, { rounds, files, source, timeoutSeconds }) {
  installCleanup();
  const server = await serveWebdav(work, peerRoot);
  try {
    const runs = { curl: [], cat: [], again: [], backing: [], catCpu: [], ls: [] };
    for (let i = 0; i < rounds; i += 1) {
      const r = await readsRound(work, server, peerRoot, `rclone-mount-${i}`);
      for (const k of Object.keys(r)) runs[k].push(r[k]);
    }
    const mount = await mountRclone(work, server, 'rclone-mount');
    try {
      const many = path.join(mount.root, 'many');
      for (let i = 0; i < rounds; i += 1) runs.ls.push(timed(`ls -l ${quote(many)} > /dev/null`).seconds);
      const listed = Number(sh(`ls ${quote(many)} | wc -l`).trim());
      if (listed !== files) throw new Error(`rclone's mount lists ${listed} of ${files} files`);
      const programs = await programsOn(mount.root, { serverDrop: path.join(peerRoot, 'drop'), source, timeoutSeconds });
      return {
        m: Object.fromEntries(Object.entries(runs).map(([k, v]) => [k, median(v)])),
        programs,
      };
    } finally {
      await unmountRclone(mount);
    }
  } finally {
    server.proc.kill('SIGTERM');
  }
}

// Only the walks through rclone's mount of `peerRoot`, with the floor of
// rclone's own server: its listings of the same folders by curl.
export async function rcloneWalk(work, peerRoot) {
  installCleanup();
  const server = await serveWebdav(work, peerRoot);
  try {
    const floor = rcloneWalkFloor(server.port, peerRoot, 'walk/tree');
    const mount = await mountRclone(work, server, 'rclone-mount-walk');
    try {
      return { floor, find1: findWalk(mount.root), find2: findWalk(mount.root) };
    } finally {
      await unmountRclone(mount);
    }
  } finally {
    server.proc.kill('SIGTERM');
  }
}

// The copy alone through a fresh rclone mount of `peerRoot`, after a walk of
// the tree as in the programs' run, into `folder` (made empty beforehand).
export async function rcloneDrop(work, peerRoot, { source, folder, timeoutSeconds, name }) {
  installCleanup();
  const server = await serveWebdav(work, peerRoot);
  try {
    const mount = await mountRclone(work, server, name);
    try {
      const find1 = findWalk(mount.root);
      const drop = await dropInto(source, path.join(mount.root, folder), path.join(peerRoot, folder), timeoutSeconds);
      return { find1, drop };
    } finally {
      await unmountRclone(mount);
    }
  } finally {
    server.proc.kill('SIGTERM');
  }
}

// ---- report -----------------------------------------------------------------

const ms = (s) => `${(s * 1000).toFixed(0)} ms`;
const ratio = (a, b) => (a / b).toFixed(2);

function dropText(d, timeoutSeconds) {
  return d.held === DROP_FILES ? `${d.seconds.toFixed(1)} s` : `not done after ${timeoutSeconds} s (${d.held} of ${DROP_FILES})`;
}

// `client` holds the main benchmark's medians (m.cat, m.curl, m.again,
// m.backing in seconds, ls in seconds) and the client's programs.
export function printPeer({ sizeMiB, files, client, local, peer, timeoutSeconds }) {
  const rate = (s) => `${(sizeMiB / s).toFixed(0)} MiB/s`;
  const c = client.programs;
  console.log(`programs through the client's mount / the plain local folder (${walkEntries + 1} entries, ` +
    `${repoFiles} files in the repository, ${DROP_FILES} files copied in):`);
  console.log(`  find | wc -l, first walk   ${ms(c.find1)} / ${ms(local.find1)}, ratio ${ratio(c.find1, local.find1)}`);
  console.log(`  find | wc -l, second walk  ${ms(c.find2)} / ${ms(local.find2)}, ratio ${ratio(c.find2, local.find2)}`);
  console.log(`  git status, first          ${ms(c.git1)} / ${ms(local.git1)}, ratio ${ratio(c.git1, local.git1)}` +
    ` (${c.gitChanges} lines of changes)`);
  console.log(`  git status, second         ${ms(c.git2)} / ${ms(local.git2)}, ratio ${ratio(c.git2, local.git2)}`);
  console.log(`  copy in until the server holds all  ${dropText(c.drop, timeoutSeconds)} (cp itself ${ms(c.drop.copy)})` +
    ` / cp into the local folder ${ms(local.drop.copy)}`);
  if (c.dropFloor !== undefined) {
    console.log(`  floor of the copy: curl of the drive's requests for the same files to the same stand-in ${c.dropFloor.toFixed(1)} s` +
      (c.drop.held === DROP_FILES ? `, ratio ${ratio(c.drop.seconds, c.dropFloor)}` : ''));
  }
  if (!peer) {
    console.log('rclone is not installed: no side-by-side figures');
    return;
  }
  const r = peer.m;
  const p = peer.programs;
  const cm = client.m;
  console.log(`rclone mount --vfs-cache-mode full over rclone serve webdav, same tree, medians of the rounds:`);
  const row = (label, cv, rv, floor) => console.log(`  ${label.padEnd(26)} client ${ms(cv)}, rclone ${ms(rv)}, ` +
    `client / rclone ${ratio(cv, rv)}; local folder ${ms(floor)}, client / local ${ratio(cv, floor)}, ` +
    `rclone / local ${ratio(rv, floor)}`);
  console.log(`  first read of ${sizeMiB} MiB: client ${rate(cm.cat)} (curl from the stand-in ${rate(cm.curl)}, ` +
    `ratio ${ratio(cm.curl, cm.cat)}), rclone ${rate(r.cat)} (curl from rclone serve ${rate(r.curl)}, ` +
    `ratio ${ratio(r.curl, r.cat)}); client / rclone ${ratio(r.cat, cm.cat)}; ` +
    `CPU of the mount's process ${client.cpu.cat.toFixed(2)} / ${r.catCpu.toFixed(2)} s`);
  console.log(`  second read: client ${rate(cm.again)}, rclone ${rate(r.again)}, client / rclone ${ratio(r.again, cm.again)}; ` +
    `against the local file: client ${ratio(cm.backing, cm.again)}, rclone ${ratio(r.backing, r.again)}`);
  row(`ls -l of ${files} files`, client.ls, r.ls, client.lsLocal);
  row('find | wc -l, first walk', c.find1, p.find1, local.find1);
  row('find | wc -l, second walk', c.find2, p.find2, local.find2);
  row('git status, first', c.git1, p.git1, local.git1);
  row('git status, second', c.git2, p.git2, local.git2);
  console.log(`  copy in until the server holds all: client ${dropText(c.drop, timeoutSeconds)}, ` +
    `rclone ${dropText(p.drop, timeoutSeconds)}` +
    (c.drop.held === DROP_FILES && p.drop.held === DROP_FILES ? `, client / rclone ${ratio(c.drop.seconds, p.drop.seconds)}` : ''));
}
