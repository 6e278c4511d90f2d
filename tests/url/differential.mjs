// Differential test: every input goes through Node's URL class and through
// kt_url_probe (our parser); any difference in the getters fails the test.
// Usage: node differential.mjs path/to/kt_url_probe [--dump corpus.jsonl | --corpus folder]
// With --corpus, the inputs are instead the files of a folder (the URL fuzz
// target's corpus), each parsed alone and against a base.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const probe = process.argv[2];
if (!probe) {
  console.error('usage: differential.mjs <kt_url_probe> [--dump file]');
  process.exit(2);
}

// Small deterministic generator so a failure reproduces run after run.
let seed = 0x2545f491;
function rand(n) {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed % n;
}
const pick = (list) => list[rand(list.length)];

const schemes = ['http', 'https', 'HTTP', 'hTTpS', 'ws', 'wss', 'ftp', 'file', 'FILE', 'sc', 'mailto',
  'blob', 'javascript', 'data', 'web+demo', 'h-t.t+p', 'a1'];
const afterScheme = [':', '://', ':/', ':\\\\', ':\\/', ':/\\', ':///', ':////', '://\t/', ':\\'];
const userinfos = ['', 'user@', 'user:pass@', ':@', 'u%20s:p@ss@', 'a:b:c@', 'ü:ö@', 'us er:p w@',
  'a@b@', '%40:%3A@', 'u;=[]|^`{}@', 'user:@', ':pass@'];
const hosts = ['example.com', 'EXAMPLE.COM', 'example.com.', 'ex-ample.co.uk', 'a_b.example', 'a..b', '.',
  '..', '127.0.0.1', '0x7f.1', '0x7F.0.0.1', '0177.0.0.1', '2130706433', '127.1', '0', '0x', '00',
  '1.2.3.4.5', '256.0.0.1', '1.256', '1.2.65536', '1.2.3.256', '4294967295', '4294967296',
  '0x100000000', '999999999999', '1.2.3.09', '09.1', '08', '0x1g', 'a.0x', 'foo.0x1', 'foo.09', 'a.1',
  '1.a', '1.2.3', '1.2.3.', '1.2.3..', '0xffffffff', '0.0.0.0.', '[::1]', '[::]', '[::0]',
  '[1:2:3:4:5:6:7:8]', '[1:0:0:0:0:0:0:1]', '[1:0:0:2:0:0:0:3]', '[0:0:1::]', '[::ffff:127.0.0.1]',
  '[0:0:0:0:0:ffff:1.2.3.4]', '[1::2::3]', '[::1', '::1]', '[:1]', '[1:2:3:4:5:6:7:8:9]',
  '[::1.2.3.4.5]', '[::01.2.3.4]', '[::1.2.3]', '[fe80::1%25eth0]', '[FFFF::abcd]', '[0001:02:003::]',
  '[::1:]', '[1:2:3:4:5:6:1.2.3.4]', '[1:2:3:4:5:6:7:1.2.3.4]', '[::256.0.0.1]', '[v1.x]',
  'localhost', 'LOCALHOST', 'localhost.', 'xn--bcher-kva.example', 'XN--BCHER-KVA.example',
  'bücher.example', 'BÜCHER.example', 'ＥＸＡＭＰＬＥ.com', 'example。com', 'example．com', 'faß.de',
  'σ.com', 'ΣΑΣ.gr', '日本語.jp', 'пример.рф', 'xn--', 'xn--a.com', 'xn--zz', 'ex%41mple.com',
  'ex%2500mple', '%65xample.com', '%zz', '%e4%b8%ad', '%ff', 'a b', 'a<b', 'a>b', 'a%b', 'a^b', 'a|b',
  'a\u0000b', 'a\u007fb', 'a$b', 'a!b', "a'b", 'a"b', 'a{b}', 'a`b', 'a*b', 'a&b', 'a=b', 'a;b', 'a,b',
  'a~b', '\u00ad.com', 'ex\u00adample.com', ''];
const ports = ['', ':', ':80', ':443', ':8080', ':0', ':65535', ':65536', ':00080', ':8a', ':-1', ': 80',
  ':21', ':99999999999', ':1:2'];
const paths = ['', '/', '/a/b', '/a/./b', '/a/../b', '/a/%2e%2E/b', '/a/.%2e/b', '/a/%2E./b', '/..',
  '/../../x', '\\a\\b', '/a b', '/ü', '/%zz', '/C:/x', '/C|/x', '/c:', '//double', '/a/b/..', '/a/b/.',
  '/{}`^|', '/%2F', '/a\tb', '/a\nb', '/a/..\\..\\b', '/.//p', '/a;b=c', "/'\"<>", '/a?b', '/a#b', '/~%7e',
  '/%2e', '/.', '/./', '/%2e%2e%2f', '/\u0000\u001f\u007f', '/\ud83d\ude00'];
const queries = ['', '?', '?a=b', "?a b'", '?"<>`', '?ü', '?%', '?#', '?a=b&c=d', '?{}|\\^'];
const fragments = ['', '#', '#f', '#a b', '#"<>`', '#ü', '##', '#%41', '#{}|^'];
const inserts = ['\t', '\n', '\r', ' ', '\\', '/', '%', '%2e', '%2E', 'ü', '\u0000', '\u001f', '\u007f',
  '@', ':', '#', '?', '[', ']', '.', '..', '\u00a0', '\ufeff', '%00', '0x'];
const edges = ['', ' ', '  ', '\t', '\n', '\u0000', '\u001f', '\u0001\u0002', '\u00a0'];

// Inserts noise between code points (never inside a surrogate pair).
function mutate(s) {
  const cps = Array.from(s);
  const times = rand(3);
  for (let i = 0; i < times; i++) cps.splice(rand(cps.length + 1), 0, pick(inserts));
  return cps.join('');
}

const corpus = [];
const add = (input, base, generated = false) => {
  const c = base === undefined ? { input } : { input, base };
  if (generated) c.generated = true;
  corpus.push(c);
};

// Hand-picked cases: known traps and the forms the client relies on.
for (const c of JSON.parse(readFileSync(join(here, 'handpicked.json'), 'utf8'))) {
  if (typeof c === 'string') add(c); else corpus.push(c);
}

// Every host, port and path under a special and a non-special scheme.
for (const h of hosts) {
  for (const s of ['http://', 'sc://', 'file://', 'wss://']) add(`${s}${h}/p`);
}
for (const p of ports) {
  for (const s of ['http', 'https', 'ws', 'ftp', 'sc', 'file']) add(`${s}://h${p}/x`);
}
for (const p of paths) {
  for (const s of ['http://h', 'sc://h', 'sc:', 'file://', 'file:', 'sc:/', 'blob:']) add(`${s}${p}`);
}

// Random full URLs, some with noise inserted and edges added.
for (let i = 0; i < 7000; i++) {
  let s = pick(schemes) + pick(afterScheme) + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) +
    pick(queries) + pick(fragments);
  if (rand(3) === 0) s = mutate(s);
  if (rand(5) === 0) s = pick(edges) + s + pick(edges);
  add(s, undefined, true);
}

// Relative references against a few bases.
const bases = ['http://user:pw@h.example:8080/a/b/c?q#f', 'https://h/', 'file:///C:/a/b', 'file://host/a/b',
  'file:///', 'sc://h/a/b', 'sc:/a/b', 'sc:opaque', 'about:blank', 'http://[::1]:81/x/', 'ws://h/a',
  'javascript:alert(1)', 'data:text/plain,x'];
const relatives = ['', 'x', './x', '../x', '../../../x', '/x', '//x', '\\\\x', '\\x', '?q', '#f', '//h:81/p',
  'http:x', 'http:/x', 'http://x', 'https:x', 'sc:x', 'C:/x', '/C:/x', 'C|/x', '/C|', 'file:x', 'file:/x',
  'file:', '..', '.', '%2e%2e/x', '.%2E/x', '\tx', ' x ', '//', '///x', 'c:/../..', 'file:..', 'http:',
  'x:y', '//@h', '//u@', '/..//x', 'a/b;c?d#e', '?', '#', '\\\\server\\share', 'file://localhost/x',
  '//[::1]', '//0x7f.1', 'HTTP://X', 'ü', '//ü'];
for (const b of bases) {
  for (const r of relatives) add(r, b);
}
for (let i = 0; i < 1500; i++) add(mutate(pick(relatives) + pick(paths) + pick(queries)), pick(bases), true);

// Setters, with Node's URL setters as the reference.
const setterBases = ['https://u:p@h.example:8443/a/b?q#f', 'http://h/', 'sc://h:1/x', 'sc:opaque  ?q#f',
  'sc:opaque  #f', 'file:///C:/x', 'file://host/x', 'ws://h/', 'sc:/p'];
const setterValues = {
  host: ['example.com', 'ex:8080', 'ex:443', 'a:99999', 'a@b', '[::1]:90', '', 'a b', 'a/b', 'a?b', 'a#b',
    'ü.example', '0x7f.1', 'h:', 'localhost', 'x:8a', '[::1', 'EX.COM:0080'],
  protocol: ['https', 'http', 'sc', 'file', 'ws:', '1x', 'a+b', 'HTTPS', 'wss:x', ''],
  port: ['', '8080', '443', '80', '0', '65535'],
  pathname: ['/a/b', 'a', '..', '/a?b#c', '\\x', ' sp', '%2e', '/C:/../x', ''],
  search: ['', '?', 'a=b', '?a=b', 'a b#c', "'", 'ü'],
  hash: ['', '#', 'x', 'a b', '#x', '`'],
};
for (const b of setterBases) {
  for (const [setter, values] of Object.entries(setterValues)) {
    for (const value of values) corpus.push({ input: b, setter, value });
  }
}

const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];
function viaNode(c) {
  try {
    const u = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
    if (c.setter) u[c.setter] = c.value;
    return Object.fromEntries(fields.map((f) => [f, u[f]]));
  } catch {
    return { failure: true };
  }
}

if (process.argv[3] === '--corpus') {
  const folder = process.argv[4];
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  corpus.length = 0;
  for (const name of readdirSync(folder).sort()) {
    let input;
    try {
      input = utf8.decode(readFileSync(join(folder, name)));
    } catch {
      continue;  // Node's URL takes text; bytes that are not UTF-8 have no counterpart
    }
    add(input, undefined, true);
    add(input, 'http://user:pw@h.example:8080/a/b/c?q#f', true);
  }
}

const lines = corpus.map(({ generated, ...c }) => JSON.stringify(c)).join('\n') + '\n';
if (process.argv[3] === '--dump') writeFileSync(process.argv[4], lines);
const run = spawnSync(probe, [], { input: lines, maxBuffer: 1 << 30 });
if (run.status !== 0) {
  console.error(`probe exited with ${run.status}: ${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.toString('utf8').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
if (answers.length !== corpus.length) {
  console.error(`probe answered ${answers.length} of ${corpus.length} inputs`);
  process.exit(1);
}

// Node 20 bundles a URL parser with a few defects that later releases fixed.
// Where Node departs from the standard in one of these narrow, recognisable
// ways, our (standard) answer is accepted and the case counted apart.
const otherFieldsEqual = (want, got, except) => fields.every((f) => except.includes(f) || want[f] === got[f]);
const knownNodeDefects = [
  {
    // Any '#' in a relative input let it resolve against an opaque-path base
    // ("x#y" against "sc:opaque" gives "sc:opaque/x#y"); the standard refuses.
    name: 'relative input with # against an opaque-path base',
    test: (c, want, got) => !want.failure && got.failure && c.base !== undefined && c.input.includes('#') &&
      got.error === 'relative URL with a cannot-be-a-base base',
  },
  {
    // "sc://h/.." keeps the empty segment the ".." leaves ("sc://h/"); Node
    // drops it when the path was otherwise empty.
    name: 'non-special ".." at the end of an otherwise empty path',
    test: (c, want, got) => !want.failure && !got.failure && want.pathname === '' && got.pathname === '/' &&
      otherFieldsEqual(want, got, ['href', 'pathname']) && (() => {
      const k = got.href.search(/\/(?=[?#]|$)/);
      return k >= 0 && want.href === got.href.slice(0, k) + got.href.slice(k + 1);
    })(),
  },
  {
    // Node takes any first segment starting "x:" for a drive letter, so ".."
    // cannot remove "/a:b"; only a two-character "x:" is one.
    name: 'file: first segment starting with a letter and a colon',
    test: (c, want, got) => !want.failure && !got.failure && want.protocol === 'file:' &&
      /^\/[A-Za-z]:[^/]/.test(want.pathname) && !/^\/[A-Za-z]:[^/]/.test(got.pathname) &&
      otherFieldsEqual(want, got, ['href', 'pathname']),
  },
  {
    // A ".." after a segment that starts with "." and goes on with another
    // character ("/a/.x/../b") stays in Node's path; the standard removes both.
    name: 'ignored ".." after a segment starting with "."',
    test: (c, want, got) => !want.failure && !got.failure && /\/\.[^./][^/]*\/.*\.\.(\/|$)/.test(want.pathname) &&
      !/\/\.\.(\/|$)/.test(got.pathname) && otherFieldsEqual(want, got, ['href', 'pathname']),
  },
  {
    // The host setter on a non-special URL that had no host ("sc:/p") drops
    // the port it was given and ignores an empty host ("sc:///p").
    name: 'host setter on a non-special URL without a host',
    test: (c, want, got) => c.setter === 'host' && !want.failure && !got.failure &&
      viaNode({ input: c.input }).host === '' && !['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(want.protocol) &&
      ((want.port === '' && got.port !== '' && want.hostname === got.hostname &&
        otherFieldsEqual(want, got, ['href', 'host', 'port'])) ||
       (c.value === '' && got.href === want.href.replace(/^([^:]*:)/, '$1//'))),
  },
];
// Our deliberate departure: a host value whose port is out of range leaves
// the URL as it was, where the URL object keeps the new host and drops only
// the port.
const atomicHostSetter = (c, want, got) => c.setter === 'host' && /:\d+$/.test(c.value) &&
  Number(c.value.slice(c.value.lastIndexOf(':') + 1)) > 65535 && !got.failure &&
  fields.every((f) => got[f] === viaNode({ input: c.input })[f]);
// Newer UTS #46 refuses an "xn--" label that decodes to ASCII alone
// ("xn--abc-": only basic code points before the last "-"); ICU follows it,
// Node's parser still takes them. Refusing is the safe side.
const asciiAceLabel = (c, want, got) => !want.failure && got.failure &&
  got.error === 'invalid international domain name' &&
  want.hostname.split('.').some((label) => /^xn--[\x21-\x7e]*-$/.test(label));

const mismatches = [];
const tolerated = new Map();
corpus.forEach((c, i) => {
  const want = viaNode(c);
  const got = answers[i];
  const agree = want.failure || got.failure ? want.failure === got.failure
    : fields.every((f) => want[f] === got[f]);
  if (agree) return;
  const defect = knownNodeDefects.find((d) => d.test(c, want, got));
  const reason = defect ? `Node defect, ${defect.name}`
    : asciiAceLabel(c, want, got) ? 'an xn-- label that decodes to ASCII, refused by newer UTS #46'
    : atomicHostSetter(c, want, got) ? 'host setter with a bad port leaves the URL unchanged' : null;
  if (reason) {
    tolerated.set(reason, [...(tolerated.get(reason) ?? []), c]);
    return;
  }
  const diff = want.failure || got.failure ? fields : fields.filter((f) => want[f] !== got[f]);
  mismatches.push({ case: c, node: want.failure ? want : Object.fromEntries(diff.map((f) => [f, want[f]])),
    ours: got.failure ? got : Object.fromEntries(diff.map((f) => [f, got[f]])) });
});

const refused = corpus.filter((c, i) => answers[i].failure).length;
console.log(`${corpus.length} inputs (${refused} refused by our parser)`);
for (const [reason, cases] of tolerated) {
  console.log(`tolerated, ${reason}: ${cases.length}, e.g. ${JSON.stringify(cases[0])}`);
}
for (const m of mismatches.slice(0, 60)) console.log(JSON.stringify(m));
if (mismatches.length > 60) console.log(`... and ${mismatches.length - 60} more`);
console.log(`${corpus.length - mismatches.length} passed, ${mismatches.length} failed`);
process.exit(mismatches.length ? 1 : 0);
