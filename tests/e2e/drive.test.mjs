// The drive server from the service's page in the real window: start it,
// read its status, map it through the recording "net", stop it; afterwards
// no server process is left, and no key shows in any child's arguments or in
// the client's own error output.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, freshHome, launch, poll, privateDisplay, privateKeyring, saveLog, skipReason,
} from './harness.mjs';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const TOKEN = 'e2e-token-5f0c7a';
const UMK = 'ZTJlLW1hc3Rlci1rZXk=';

const skip = skipReason();
if (skip) announceSkip(skip);

function logLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

describe('the network drive from the service page', { skip: skip ?? false }, () => {
  let display;
  let service;
  let home;
  let run;
  let log;
  let fmLog;
  let started;
  let keyring;

  const invoke = async (cmd, args = {}) => {
    const result = await service.act({ type: 'invoke', cmd, args }, WAIT.step);
    return { ok: result.ok, value: JSON.parse(result.value) };
  };

  before(async () => {
    display = await privateDisplay();
    service = await startService('service', PORT);
    home = freshHome('drive');
    log = path.join(home.root, 'children.log');
    fmLog = path.join(home.root, 'file-manager.log');
    fs.mkdirSync(path.join(home.root, 'remote'));
    fs.writeFileSync(path.join(home.root, 'remote', 'hello.txt'), 'hello from the drive');
    Object.assign(home.env, {
      KELTROVE_DRIVE_SCRIPT_PATH: path.join(FIXTURES, 'webdav-server.mjs'),
      KELTROVE_NET_PATH: path.join(FIXTURES, 'net'),
      KELTROVE_FILE_MANAGER_LOG: fmLog,
      KT_FAKE_NET_LOG: log,
      KT_FAKE_DAV_LOG: log,
      KT_FAKE_DAV_REMOTE_ROOT: path.join(home.root, 'remote'),
    });
    keyring = await privateKeyring(home.env);
    home.env.DBUS_SESSION_BUS_ADDRESS = keyring.address;
    run = launch(home);
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the dashboard's report");
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('drive-client.log', run);
    }
    // A server the client lost track of would show here; end it all the same.
    for (const line of logLines(log)) {
      if (line.event === 'start' && alive(line.pid)) process.kill(line.pid, 'SIGKILL');
    }
    keyring?.close();
    await service?.close();
    home?.cleanup();
    await display?.close();
  });

  it('starts the drive server and replies its status', async () => {
    started = await invoke('start_webdav_drive',
      { payload: { accountKey: 'e2e-account', apiToken: TOKEN, umkBase64: UMK, readOnly: false } });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal(started.value.running, true);
    assert.equal(started.value.platform, 'windows');
    assert.equal(started.value.mounted, null);
    assert.equal(started.value.username, 'keltrove');
    assert.deepEqual(Object.keys(started.value), [...Object.keys(started.value)].sort());
    const secret = started.value.password;
    assert.ok(secret.length >= 32);
    assert.equal(started.value.mountUrl, `http://127.0.0.1:${started.value.port}/${secret}/`);
    // The server really serves the drive at that address.
    const answer = await fetch(`${started.value.mountUrl}hello.txt`);
    assert.equal(await answer.text(), 'hello from the drive');
  });

  it('reports the same status when asked', async () => {
    const status = await invoke('get_webdav_drive_status');
    assert.deepEqual(status, { ok: true, value: started.value });
  });

  it('maps the drive through net and opens the file manager on its letter', async () => {
    const mounted = await invoke('mount_webdav_network_drive');
    assert.equal(mounted.ok, true, JSON.stringify(mounted));
    assert.equal(mounted.value.mounted, 'Z:');
    const runs = logLines(log).filter((l) => l.argv && !l.event);
    // The address, which holds the session secret, goes on net's input only.
    assert.deepEqual(runs.map((l) => l.argv), [['use', '*', '-', '/persistent:no']]);
    assert.equal(runs[0].input, started.value.mountUrl);
    await poll(() => (logLines(fmLog).length > 0 ? true : undefined), WAIT.step, 'the file manager request');
    assert.deepEqual(logLines(fmLog), [{ method: 'ShowFolders', uris: ['file:///Z:/'] }]);
  });

  it('stops the drive, removes the letter and leaves no server process', async () => {
    const stopped = await invoke('stop_webdav_drive');
    assert.equal(stopped.ok, true);
    assert.equal(stopped.value.running, false);
    assert.deepEqual(Object.keys(stopped.value), ['cloudDrive', 'platform', 'running']);
    const lines = logLines(log);
    const runs = lines.filter((l) => l.argv && !l.event).map((l) => l.argv);
    assert.deepEqual(runs.at(-1), ['use', 'Z:', '/delete', '/y']);
    const servers = lines.filter((l) => l.event === 'start');
    assert.equal(servers.length, 1);
    await poll(() => (alive(servers[0].pid) ? undefined : true), WAIT.step, 'the server process to end');
    const status = await invoke('get_webdav_drive_status');
    assert.equal(status.value.running, false);
  });

  it('kept the keys and the session secret out of every child argument and out of its own error output', () => {
    const secret = started.value.password;
    for (const line of logLines(log)) {
      const argv = JSON.stringify(line.argv ?? []);
      assert.ok(!argv.includes(TOKEN) && !argv.includes(UMK), argv);
      assert.ok(!argv.includes(secret), `the session secret is in an argument: ${argv}`);
    }
    assert.ok(!run.stderr.includes(TOKEN), 'the token is in the client\'s error output');
    assert.ok(!run.stderr.includes(UMK), 'the master key is in the client\'s error output');
    assert.equal(run.child.exitCode, null, run.stderr);
  });
});
