// Command-line options of the whole-program benchmarks.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { builtOrigin } from '../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);

// The text after `flag`, or `fallback` when the flag is not given.
export function option(flag, fallback) {
  const i = args.indexOf(flag);
  return i >= 0 ? args[i + 1] : fallback;
}

// The build tree (--build, default build/bench) and the loopback origin its
// client was built against (--origin only to override what its cache says).
export function clientTree() {
  const build = path.resolve(option('--build', path.join(here, '..', 'build', 'bench')));
  const origin = option('--origin', undefined) ?? builtOrigin(build);
  if (!origin) {
    process.stderr.write(`no client origin in ${build}/CMakeCache.txt: give --build TREE or --origin ORIGIN\n`);
    process.exit(2);
  }
  return { build, origin, port: Number(new URL(origin).port) };
}

// A new, empty work folder for one run of a benchmark, named `prefix` and
// something unique, under --work DIR (default build/bench-work in the source
// tree): never inside a build tree, which --build may name for another
// tree's programs.
export function workFolder(prefix) {
  const root = path.resolve(option('--work', path.join(here, '..', 'build', 'bench-work')));
  fs.mkdirSync(root, { recursive: true });
  return fs.mkdtempSync(path.join(root, prefix));
}
