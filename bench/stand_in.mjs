// The stand-in drive server for the cloud-drive benchmarks, on a local root
// (the client's folder) and a remote backing folder.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const standIn = path.join(here, '..', 'tests', 'fixtures', 'webdav-server.mjs');

// Resolves to { child, port, secret } once the server is ready.
export function startStandIn(local, remote) {
  const child = spawn('node', [standIn], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      KT_DAV_SERVER_URL: 'https://app.keltrove.example',
      KT_SYNC_TOKEN: 'bench-token',
      KT_SYNC_UMK_BASE64: 'a2V5',
      KT_DAV_LOCAL_ROOT: local,
      KT_FAKE_DAV_REMOTE_ROOT: remote,
    },
  });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (!line.startsWith('dav-ready=')) return;
      const ready = JSON.parse(line.slice('dav-ready='.length));
      resolve({ child, port: ready.port, secret: ready.secret });
    });
    child.on('exit', () => reject(new Error('the stand-in drive server ended before it was ready')));
  });
}
