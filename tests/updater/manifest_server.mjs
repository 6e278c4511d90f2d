// Loopback release-manifest service for the updater tests. The first path
// segment picks the behaviour; the client appends /desktop-client/manifest.
//   node manifest_server.mjs <manifest folder> [<tls key> <tls cert>]
// prints "<http port> <https port or 0>" and serves until killed.
//   /m/<name>/...   200 with the bytes of <folder>/<name>.json
//   /status/<n>/... status n with a short text body
//   /to404/...      302 to /status/404/desktop-client/manifest
//   /hops/<n>/...   n redirects in a row, then an empty artifact list
//   /html/...       200 with an HTML error page
//   /stall/...      200 with the start of a body, then nothing
//   /echo/...       200 with the request line and headers as JSON
//   /big/<n>/...    200 with a valid manifest of exactly n bytes, its length declared
//   /endless/...    200 with a body that goes on until the client hangs up
//   /gate/<name>/.. as /m/<name>, answered only after GET /open
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const [folder, keyFile, certFile] = process.argv.slice(2);
const gated = [];
let open = false;

function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const parts = url.pathname.split('/').filter(Boolean);
  const [kind, arg] = parts;
  const json = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(body);
  };
  const manifest = (name) => json(200, fs.readFileSync(path.join(folder, `${name}.json`)));
  switch (kind) {
    case 'm':
      return manifest(arg);
    case 'status':
      res.writeHead(Number(arg), { 'content-type': 'text/plain' });
      return res.end('no manifest here');
    case 'to404':
      res.writeHead(302, { location: '/status/404/desktop-client/manifest' });
      return res.end();
    case 'hops': {
      const n = Number(arg);
      if (n === 0) return json(200, '{"artifacts": []}');
      res.writeHead(302, { location: `/hops/${n - 1}/desktop-client/manifest${url.search}` });
      return res.end();
    }
    case 'html':
      res.writeHead(200, { 'content-type': 'text/html' });
      return res.end('<html><body>Bad gateway</body></html>');
    case 'stall':
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '100' });
      return res.write('{"artif');
    case 'big': {
      const head = '{"artifacts": []';
      const body = head + ' '.repeat(Math.max(0, Number(arg) - head.length - 1)) + '}';
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': String(body.length) });
      return res.end(body);
    }
    case 'endless': {
      res.writeHead(200, { 'content-type': 'application/json' });
      const piece = ' '.repeat(64 * 1024);
      let going = true;
      res.on('close', () => { going = false; });
      const more = () => {
        while (going && res.write(piece));
        if (going) res.once('drain', more);
      };
      res.write('{"artifacts": [');
      return more();
    }
    case 'echo':
      return json(200, JSON.stringify({ method: req.method, url: req.url, headers: req.headers }));
    case 'gate':
      if (open) return manifest(arg);
      return gated.push(() => manifest(arg));
    case 'open':
      open = true;
      for (const answer of gated.splice(0)) answer();
      return json(200, 'true');
    default:
      res.writeHead(404);
      return res.end();
  }
}

const plain = http.createServer(handle);
await new Promise((r) => plain.listen(0, '127.0.0.1', r));
let securePort = 0;
if (keyFile && certFile) {
  const secure = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, handle);
  await new Promise((r) => secure.listen(0, '127.0.0.1', r));
  securePort = secure.address().port;
}
process.stdout.write(`${plain.address().port} ${securePort}\n`);
// Never outlives a test run that forgot it.
setTimeout(() => process.exit(0), 300000);
