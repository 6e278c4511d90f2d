// Sequential writes through the cloud-drive mount against the same writes
// into its backing folder (the disk under the mount), in the same run: one
// new file written with `dd` in pieces of 4 KiB, 64 KiB and 1 MiB, buffered
// (the figure includes the close) and with an fsync at the end. Used by
// bench/cloud_drive.mjs.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { cpuSeconds } from './idle.mjs';

// The folder at the top of the server's tree the writes go into.
export const writesFolder = 'writes';
const PIECES = [['4 KiB', 4096], ['64 KiB', 65536], ['1 MiB', 1 << 20]];
const quote = (p) => `'${p}'`;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function ddSeconds(file, piece, mib, fsync) {
  const count = Math.round((mib << 20) / piece);
  const start = process.hrtime.bigint();
  const r = spawnSync('dd', ['if=/dev/zero', `of=${file}`, `bs=${piece}`, `count=${count}`,
    ...(fsync ? ['conv=fsync'] : [])], { encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.status !== 0) throw new Error(`dd into ${quote(file)}: ${r.stderr}`);
  return seconds;
}

// Seconds of one write of each kind into `mountFolder` and, after each, the
// same into `backingFolder`; every file is removed before the next is written.
// With `pid`, also the CPU seconds that process spent during each write
// through the mount.
export function writePass(mountFolder, backingFolder, mib, pid) {
  const rows = [];
  for (const [label, piece] of PIECES) {
    for (const fsync of [false, true]) {
      const row = { label, fsync };
      for (const [side, folder] of [['mount', mountFolder], ['backing', backingFolder]]) {
        const file = path.join(folder, `write-bench-${side}.bin`);
        const before = side === 'mount' && pid ? cpuSeconds(pid) : 0;
        row[side] = ddSeconds(file, piece, mib, fsync);
        if (side === 'mount' && pid) row.cpu = cpuSeconds(pid) - before;
        fs.rmSync(file, { force: true });
      }
      rows.push(row);
    }
  }
  return rows;
}

// `mountFolder` is a folder in the mount, `backingFolder` the same folder
// under it. Each figure is the median of `rounds`, mount and backing taking
// turns; every file is removed before the next is written.
export function writeFigures(mountFolder, backingFolder, { mib = 256, rounds = 3 } = {}) {
  const passes = Array.from({ length: rounds }, () => writePass(mountFolder, backingFolder, mib));
  return passes[0].map(({ label, fsync }, c) => ({
    label,
    fsync,
    mount: mib / median(passes.map((p) => p[c].mount)),
    backing: mib / median(passes.map((p) => p[c].backing)),
  }));
}

export function printWrites(rows, mib = 256) {
  console.log(`  (e) sequential writes of ${mib} MiB with dd, mount / backing folder:`);
  for (const r of rows) {
    console.log(`      ${r.label.padStart(6)} pieces${r.fsync ? ', fsync at the end' : ', buffered         '}`
      + `  ${r.mount.toFixed(0).padStart(5)} MiB/s  / ${r.backing.toFixed(0).padStart(5)} MiB/s`
      + `  ratio ${(r.mount / r.backing).toFixed(2)}`);
  }
}
