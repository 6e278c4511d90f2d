// The floor of a first walk (`find`) through the cloud-drive mount: the
// server's listings of the same folders, fetched by curl one after another
// on one connection, as the drive asks for them when a program first opens
// each folder (PROPFIND, Depth 1, the listing the drive reads). Used by
// bench/cloud_drive.mjs.
//
// The stand-in gives an item its id the first time it lists it, and then
// rewrites its whole id file, so the first listing of a tree is the
// stand-in's own cost many times over. The floor is therefore fetched twice:
// the first pass gives every item its id (reported beside), the second is
// the floor, and the walk it is compared with then meets the same warm
// server.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// The folders at and below `top` (relative to the server's root), parents first.
function foldersBelow(remote, top) {
  const out = [];
  const visit = (rel) => {
    out.push(rel);
    for (const e of fs.readdirSync(path.join(remote, rel), { withFileTypes: true })) {
      if (e.isDirectory()) visit(path.posix.join(rel, e.name));
    }
  };
  visit(top);
  return out;
}

// `base` is the server's root URL, with a trailing "/".
function curlListings(base, folders) {
  // The URLs carry the secret: they go in on standard input.
  const blocks = folders.map((rel) => {
    const url = `${base}${rel.split('/').map(encodeURIComponent).join('/')}/`;
    return `url = "${url}"\nrequest = "PROPFIND"\nheader = "Depth: 1"\n`
      + 'header = "Accept: application/vnd.keltrove.listing+json"\noutput = "/dev/null"\nsilent\nshow-error\n'
      + 'write-out = "%{http_code}\\n"\n';
  });
  const start = process.hrtime.bigint();
  const run = spawnSync('curl', ['--noproxy', '*', '-K', '-'], { input: blocks.join('next\n'), encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const codes = run.stdout.trim().split('\n');
  if (run.status !== 0 || codes.length !== folders.length || codes.some((c) => !c.startsWith('2'))) {
    throw new Error(`curl listings failed: ${run.stderr}`);
  }
  return seconds;
}

// None when the server holds no such folder.
export function walkFloor(server, remote, top) {
  if (!fs.existsSync(path.join(remote, top))) return undefined;
  const folders = foldersBelow(remote, top);
  const base = `http://127.0.0.1:${server.port}/${server.secret}/`;
  const first = curlListings(base, folders);
  return { folders: folders.length, first, warm: curlListings(base, folders) };
}

// The same listings from rclone's server of a copy of the tree (`root` is
// what it serves): the floor of rclone's walk. A first pass warms the disk's
// cache, as the stand-in's first pass does.
export function rcloneWalkFloor(port, root, top) {
  const folders = foldersBelow(root, top);
  const base = `http://127.0.0.1:${port}/`;
  curlListings(base, folders);
  return { folders: folders.length, warm: curlListings(base, folders) };
}

export function printWalkFloor(floor, top) {
  if (!floor) return;
  console.log(`  floor of the first walk of ${top}: curl of its ${floor.folders} listings, one after another,`
    + ` ${floor.warm.toFixed(2)} s (the stand-in's first listing of them, giving every item its id,`
    + ` ${floor.first.toFixed(2)} s)`);
}
