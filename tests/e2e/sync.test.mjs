// Folder sync in the real client: the service page stores a sync secret and
// reads it back, starts the sync runtime (the stand-in tests/fixtures/cli.mjs,
// through KELTROVE_SYNC_CLI_PATH) and gets its progress through the page's
// receiver, runs a manual sync and removes the connection. Secrets go to the
// Secret Service the keyring fixture runs on the session bus.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startService } from './server.mjs';
import { FOREIGN_PORT, PORT, WAIT, announceSkip, freshHome, launch, privateDisplay, saveLog, skipReason } from './harness.mjs';

const STAND_IN = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'cli.mjs');
const TOKEN = 'e2e-token-7f3a9c';
const MASTER_KEY = 'e2e-master-key-b64==';

const skip = skipReason();
if (skip) announceSkip(skip);

describe('folder sync from the service page', { skip: skip ?? false }, () => {
  let service;
  let home;
  let run;
  let display;
  let record;
  const invoke = async (cmd, args = {}) => {
    const result = await service.act({ type: 'invoke', cmd, args }, 60000);
    return { ok: result.ok, value: result.ok ? JSON.parse(result.value) : result.value };
  };
  const progress = () => service.reports.filter((r) => r.kind === 'sync-progress').map((r) => r.record);
  const calls = () => (fs.existsSync(record)
    ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

  before(async () => {
    display = await privateDisplay();
    service = await startService('service', PORT);
    home = freshHome('sync');
    home.pickFolders(path.join(home.root, 'Sync Folder'));
    record = path.join(home.root, 'calls.jsonl');
    home.env.KELTROVE_SYNC_CLI_PATH = STAND_IN;
    home.env.CLI_STUB_RECORD = record;
    home.env.CLI_STUB_PROGRESS = JSON.stringify([{ type: 'daemon-progress', done: 1, of: 2 }]);
    home.env.CLI_STUB_STDERR = 'warning: slow link\n';
    home.env.CLI_STUB_ONLY = 'daemon';
    run = launch(home);
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the dashboard's report");
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('sync-client.log', run);
    }
    // The daemon is not stopped when the client ends; the test stops its own.
    const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
    const pids = calls().map((c) => c.pid);
    for (const pid of pids) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    const deadline = Date.now() + 5000;
    while (pids.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    await service?.close();
    home?.cleanup();
    await display?.close();
  });

  it('stores a sync secret and reads it back', async () => {
    assert.deepEqual(await invoke('get_sync_secret', { accountKey: 'e2e user' }), { ok: true, value: null });
    assert.deepEqual(await invoke('set_sync_secret', { accountKey: 'e2e user', secret: `  ${TOKEN}  ` }),
      { ok: true, value: true });
    assert.deepEqual(await invoke('get_sync_secret', { accountKey: 'e2e user' }), { ok: true, value: TOKEN });
  });

  it('starts the sync runtime and relays its progress to the page', async () => {
    const folder = path.join(home.root, 'Sync Folder');
    const started = await invoke('start_sync_runtime', {
      payload: { accountKey: 'e2e user', localFolder: folder, direction: 'download', umkBase64: MASTER_KEY },
    });
    assert.deepEqual(started, { ok: true, value: true });
    assert.ok(fs.statSync(folder).isDirectory());
    await service.waitForReport((r) => r.kind === 'sync-progress' && r.record.type === 'daemon-progress',
      WAIT.step, 'the daemon progress record');
    await service.waitForReport((r) => r.kind === 'sync-progress' && r.record.type === 'runtime-log',
      WAIT.step, 'the warning record');
    const records = progress();
    assert.deepEqual(records.find((r) => r.type === 'daemon-start'),
      { type: 'daemon-start', direction: 'download', interval: 1800, skipStartupSync: false });
    assert.deepEqual(records.find((r) => r.type === 'runtime-log'),
      { level: 'warning', message: 'warning: slow link', progress: 100, type: 'runtime-log' });
    const status = await invoke('get_sync_connection');
    assert.equal(status.value.configured, true);
    assert.equal(status.value.running, true);
    assert.equal(status.value.localPath, folder);

    // The token and the key went through the environment, never the command line.
    const daemon = calls().find((c) => c.argv[0] === 'daemon');
    assert.equal(daemon.env.KT_SYNC_TOKEN, TOKEN);
    assert.equal(daemon.env.KT_SYNC_UMK_BASE64, MASTER_KEY);
    const cmdline = fs.readFileSync(`/proc/${daemon.pid}/cmdline`, 'latin1');
    assert.ok(!cmdline.includes(TOKEN) && !cmdline.includes(MASTER_KEY), cmdline);
  });

  it('runs a manual sync and restarts the daemon', async () => {
    const before = calls().length;
    assert.deepEqual(await invoke('sync_now_runtime', { payload: { accountKey: 'e2e user' } }), { ok: true, value: true });
    await service.waitForReport((r) => r.kind === 'sync-progress' && r.record.type === 'sync-once',
      WAIT.step, 'the manual run record');
    const runs = calls().slice(before);
    assert.equal(runs[0].argv[0], 'sync-once');
    assert.equal(runs[0].env.KT_SYNC_TOKEN, TOKEN);
    const deadline = Date.now() + WAIT.step;
    while (calls().length < before + 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.equal(calls().at(-1).argv.at(-1), '--skip-startup-sync');
  });

  it('removes the connection', async () => {
    assert.deepEqual(await invoke('remove_sync_connection'), { ok: true, value: true });
    const status = await invoke('get_sync_connection');
    assert.equal(status.value.configured, false);
    assert.equal(status.value.running, false);
    const config = fs.readFileSync(path.join(home.profile, '.keltrove-sync', 'config.json'), 'utf8');
    assert.deepEqual(JSON.parse(config).roots, []);
    assert.equal(JSON.parse(config).token, '');
    // The secret stays in the store.
    assert.deepEqual(await invoke('get_sync_secret', { accountKey: 'e2e user' }), { ok: true, value: TOKEN });
  });

  it('keeps the token and the master key off its own output', () => {
    for (const text of [run.stdout, run.stderr]) {
      assert.ok(!text.includes(TOKEN), 'the token is in the client output');
      assert.ok(!text.includes(MASTER_KEY), 'the master key is in the client output');
    }
  });
});

// The main window has left for a page of another origin while the daemon
// runs: its records (a private file's path, the runtime's error line) are
// dropped, not handed to that page's receiver.
describe('sync records while the main window shows another origin', { skip: skip ?? false }, () => {
  let service;
  let foreign;
  let home;
  let run;
  let display;
  let record;
  let go;
  let wrote;
  const calls = () => (fs.existsSync(record)
    ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

  before(async () => {
    display = await privateDisplay();
    service = await startService('service', PORT);
    foreign = await startService('foreign', FOREIGN_PORT);
    home = freshHome('sync-foreign');
    home.pickFolders(path.join(home.root, 'Sync'));
    record = path.join(home.root, 'calls.jsonl');
    go = path.join(home.root, 'go');
    wrote = path.join(home.root, 'wrote');
    home.env.KELTROVE_SYNC_CLI_PATH = STAND_IN;
    home.env.CLI_STUB_RECORD = record;
    home.env.CLI_STUB_ONLY = 'daemon';
    home.env.CLI_STUB_WAIT_FOR = go;
    home.env.CLI_STUB_WROTE = wrote;
    home.env.CLI_STUB_PROGRESS = JSON.stringify([{ type: 'file-done', path: '/home/someone/private/tax-2026.pdf' }]);
    home.env.CLI_STUB_STDERR = 'error: cannot reach the service\n';
    run = launch(home);
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the dashboard's report");
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('sync-foreign-client.log', run);
    }
    for (const pid of calls().map((c) => c.pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    await service?.close();
    await foreign?.close();
    home?.cleanup();
    await display?.close();
  });

  it('hands that page no record', async () => {
    const started = await service.act({
      type: 'invoke', cmd: 'start_sync_runtime',
      args: { payload: { accountKey: 'e2e user', apiToken: 'e2e-token', localFolder: path.join(home.root, 'Sync'),
                         direction: 'download' } },
    }, 60000);
    assert.equal(started.ok, true, started.value);
    // While the service's page is shown, records reach it.
    await service.waitForReport((r) => r.kind === 'sync-progress' && r.record.type === 'daemon-start',
      WAIT.step, 'the daemon-start record on the service page');

    const target = `http://127.0.0.1:${FOREIGN_PORT}/foreign.html`;
    await service.act({ type: 'navigate', url: target });
    await foreign.waitForReport((r) => r.kind === 'foreign', WAIT.step, "the foreign page's report");
    fs.writeFileSync(go, '');
    const deadline = Date.now() + WAIT.step;
    while (!fs.existsSync(wrote) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(fs.existsSync(wrote), 'the daemon wrote its records');
    // Time enough for a record to arrive, were it sent.
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepEqual(foreign.reports.filter((r) => r.kind === 'sync-progress'), []);
    assert.equal(run.child.exitCode, null, run.stderr);
  });
});
