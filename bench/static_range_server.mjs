// A static file server for the cloud-drive benchmark's second floor: GET and
// HEAD of the files below FOLDER (after an optional path PREFIX), with one
// byte range, read in 1 MiB pieces, nothing else. Its ETag is the one the
// stand-in drive server gives the same file, so the drive's check holds.
// Prints its port.
//   node bench/static_range_server.mjs FOLDER [PREFIX]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { loadIds } from '../tests/fixtures/dav-ids.mjs';

const folder = fs.realpathSync(process.argv[2]);
const prefix = process.argv[3] ? `/${process.argv[3]}` : '';
const { ids } = loadIds(folder);

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (!url.pathname.startsWith(`${prefix}/`)) return res.writeHead(404).end();
  const rel = url.pathname.slice(prefix.length + 1).split('/').map(decodeURIComponent);
  const file = path.join(folder, ...rel);
  if (!file.startsWith(`${folder}${path.sep}`)) return res.writeHead(404).end();
  let st;
  try {
    st = fs.statSync(file);
  } catch {
    return res.writeHead(404).end();
  }
  if (!st.isFile()) return res.writeHead(404).end();
  let start = 0;
  let end = st.size - 1;
  const headers = { 'Accept-Ranges': 'bytes', 'Content-Type': 'application/octet-stream' };
  const id = ids[rel.join('/')];
  if (id) headers.ETag = `"${st.size}-${Math.round(st.mtimeMs)}-${id}"`;
  const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  if (m) {
    start = Number(m[1]);
    end = m[2] === '' ? end : Math.min(Number(m[2]), end);
    if (start > end) return res.writeHead(416, { 'Content-Range': `bytes */${st.size}` }).end();
    headers['Content-Range'] = `bytes ${start}-${end}/${st.size}`;
  }
  res.writeHead(m ? 206 : 200, { ...headers, 'Content-Length': end - start + 1 });
  if (req.method === 'HEAD') return res.end();
  fs.createReadStream(file, { start, end, highWaterMark: 1 << 20 }).pipe(res);
  return undefined;
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
