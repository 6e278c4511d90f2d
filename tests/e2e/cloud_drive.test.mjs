// The cloud drive from the service's page in the real window: start the drive
// server, put the cloud-drive folder on it, read its status, open it again,
// remove it. The folder is registered while the drive runs and unregistered
// after the removal, and it stays on disk.
import { spawnSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, freshHome, launch, poll, privateDisplay, privateKeyring, saveLog, skipReason,
} from './harness.mjs';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');

const skip = skipReason();
if (skip) announceSkip(skip);

// Whether a file system is mounted at `folder` (as /proc/self/mounts writes it).
function mountedAt(folder) {
  const escaped = folder.replace(/[ \t\n\\]/g, (c) => `\\${c.charCodeAt(0).toString(8).padStart(3, '0')}`);
  return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === escaped);
}
const fuseReady = fs.existsSync('/dev/fuse');

function jsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

describe('the cloud drive from the service page', { skip: skip ?? false }, () => {
  let display;
  let service;
  let home;
  let run;
  let keyring;
  let fmLog;
  let registry;
  let folder;

  const invoke = async (cmd, args = {}) => {
    const result = await service.act({ type: 'invoke', cmd, args }, WAIT.step);
    return { ok: result.ok, value: JSON.parse(result.value) };
  };
  const registeredIds = () => {
    if (!fs.existsSync(registry)) return [];
    return JSON.parse(fs.readFileSync(registry, 'utf8')).roots.map((r) => r.id);
  };

  before(async () => {
    display = await privateDisplay();
    service = await startService('service', PORT);
    home = freshHome('cloud-drive');
    fmLog = path.join(home.root, 'file-manager.log');
    registry = path.join(home.root, 'sync-roots.json');
    folder = path.join(home.profile, 'Keltrove');
    fs.mkdirSync(path.join(home.root, 'remote'));
    fs.writeFileSync(path.join(home.root, 'remote', 'hello.txt'), 'hello from the cloud drive');
    Object.assign(home.env, {
      KELTROVE_DRIVE_SCRIPT_PATH: path.join(FIXTURES, 'webdav-server.mjs'),
      KELTROVE_FILE_MANAGER_LOG: fmLog,
      KELTROVE_CLOUD_FILES_REGISTRY: registry,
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
      saveLog('cloud-drive-client.log', run);
    }
    keyring?.close();
    await service?.close();
    home?.cleanup();
    await display?.close();
  });

  it('has no cloud drive before the page asks for one', async () => {
    const started = await invoke('start_webdav_drive',
      { payload: { accountKey: 'e2e-account', apiToken: 'e2e-token-9d1e', umkBase64: 'ZTJlLWtleQ==' } });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.deepEqual(started.value.cloudDrive, { connected: false });
  });

  it('starts the cloud drive on the running server and opens its folder', async () => {
    const mounted = await invoke('mount_webdav_drive');
    assert.equal(mounted.ok, true, JSON.stringify(mounted));
    const cloud = mounted.value.cloudDrive;
    assert.equal(cloud.connected, true);
    assert.equal(cloud.path, fs.realpathSync(folder));
    assert.deepEqual(Object.keys(cloud), ['connected', 'hydrating', 'lastError', 'path', 'pending', 'uploading']);
    assert.ok(fs.statSync(folder).isDirectory());
    // Any program's access to the folder goes through the client's mount.
    if (fuseReady) assert.ok(mountedAt(cloud.path), `${cloud.path} is not mounted`);
    const ids = registeredIds();
    assert.equal(ids.length, 1);
    assert.match(ids[0], /^Keltrove!.+!default$/);
    await poll(() => (jsonLines(fmLog).length > 0 ? true : undefined), WAIT.step, 'the file manager request');
    assert.deepEqual(jsonLines(fmLog), [{ method: 'ShowFolders', uris: [pathToFileURL(cloud.path).href] }]);
  });

  it("gives a program in the folder the server's bytes, and carries a new file to the server", async () => {
    const file = path.join(folder, 'hello.txt');
    // The first refresh brings the server's file in as a placeholder.
    await poll(() => (fs.existsSync(file) ? true : undefined), WAIT.step, 'the placeholder of hello.txt');
    const cat = spawnSync('cat', [file], { encoding: 'utf8' });
    assert.equal(cat.status, 0, cat.stderr);
    assert.equal(cat.stdout, 'hello from the cloud drive');
    fs.writeFileSync(path.join(folder, 'from-here.txt'), 'written in the folder');
    const uploaded = path.join(home.root, 'remote', 'from-here.txt');
    await poll(() => (fs.existsSync(uploaded) && fs.readFileSync(uploaded, 'utf8') === 'written in the folder'
      ? true : undefined), WAIT.step, 'the upload of from-here.txt');
    // The server holds the bytes before the client has read its answer and
    // counted the upload done.
    await poll(async () => {
      const status = await invoke('get_webdav_drive_status');
      const cloud = status.ok ? status.value.cloudDrive : {};
      return cloud.uploading === 0 && cloud.pending === 0 && cloud.hydrating === 0 ? true : undefined;
    }, WAIT.step, 'the client to count the upload of from-here.txt done');
  });

  it('reports the cloud drive in the drive status', async () => {
    const status = await invoke('get_webdav_drive_status');
    assert.equal(status.ok, true);
    assert.equal(status.value.running, true);
    const cloud = status.value.cloudDrive;
    assert.equal(cloud.connected, true);
    for (const counter of ['hydrating', 'pending', 'uploading']) assert.equal(cloud[counter], 0, counter);
    assert.equal(cloud.lastError, '');
  });

  it('opens the same folder again without a second registration', async () => {
    const again = await invoke('mount_webdav_drive');
    assert.equal(again.ok, true, JSON.stringify(again));
    assert.equal(again.value.cloudDrive.connected, true);
    assert.equal(registeredIds().length, 1);
    await poll(() => (jsonLines(fmLog).length > 1 ? true : undefined), WAIT.step, 'the second file manager request');
    const requests = jsonLines(fmLog);
    assert.deepEqual(requests[1], requests[0]);
  });

  it('removes the cloud drive: unregistered, the folder kept, the server still running', async () => {
    const removed = await invoke('remove_cloud_drive');
    assert.equal(removed.ok, true, JSON.stringify(removed));
    assert.deepEqual(removed.value.cloudDrive, { connected: false });
    assert.equal(removed.value.running, true);
    assert.deepEqual(registeredIds(), []);
    assert.ok(fs.statSync(folder).isDirectory());
    // Nothing left mounted; what stays in the folder are plain files.
    assert.equal(mountedAt(fs.realpathSync(folder)), false);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['from-here.txt', 'hello.txt']);
    assert.equal(fs.readFileSync(path.join(folder, 'hello.txt'), 'utf8'), 'hello from the cloud drive');
    for (const name of ['from-here.txt', 'hello.txt']) {
      const attrs = spawnSync('python3', ['-c', 'import os, sys; print("\\n".join(os.listxattr(sys.argv[1])))',
        path.join(folder, name)], { encoding: 'utf8' });
      assert.equal(attrs.status, 0, attrs.stderr);
      assert.deepEqual(attrs.stdout.split('\n').filter((n) => n.startsWith('user.keltrove')), [], name);
    }
    const stopped = await invoke('stop_webdav_drive');
    assert.equal(stopped.ok, true);
    assert.equal(run.child.exitCode, null, run.stderr);
  });
});
