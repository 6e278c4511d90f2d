// An update from the service's page in the real window: the page prepares an
// update target, writes the installer in chunks and installs it; the client
// checks it against the service's release manifest, hands it over to a
// detached cmd.exe (a recording stand-in here) and ends.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startService } from './server.mjs';
import { PORT, WAIT, announceSkip, freshHome, launch, poll, privateDisplay, saveLog, skipReason } from './harness.mjs';

const INSTALLER = Buffer.from('MZ' + 'keltrove installer payload '.repeat(2000));
const CHUNK = 16384;
const USER_AGENT = 'KeltroveDesktopWebview/1.1.3';

const skip = skipReason();
if (skip) announceSkip(skip);

describe('an update installed from the service page', { skip: skip ?? false }, () => {
  let service;
  let home;
  let run;
  let display;
  let system;
  let manifestRequest;
  let exited;

  before(async () => {
    display = await privateDisplay();
    service = await startService('service', PORT);
    home = freshHome('update');
    system = path.join(home.root, 'system');
    fs.mkdirSync(system);
    // Records its arguments and parent; the launcher is not run here.
    fs.writeFileSync(path.join(system, 'cmd.exe'),
      '#!/bin/sh\n{ for a in "$@"; do printf \'%s\\n\' "$a"; done; echo "ppid $PPID"; } > "$(dirname "$0")/record.tmp"\n' +
      'mv "$(dirname "$0")/record.tmp" "$(dirname "$0")/record"\n', { mode: 0o755 });
    home.env.KELTROVE_SYSTEM_DIR = system;

    const sha256 = crypto.createHash('sha256').update(INSTALLER).digest('hex');
    service.extraRoutes = (req, res, url) => {
      if (url.pathname !== '/desktop-client/manifest') return false;
      manifestRequest = { url: req.url, headers: req.headers };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        version: '1.2.0',
        artifacts: [
          { name: 'Keltrove-1.2.0.dmg', platform: 'macos', sha256 },
          { name: ' Keltrove-Setup-1.2.0.exe ', platform: 'windows', sha256: sha256.toUpperCase(), size: INSTALLER.length },
        ],
      }));
      return true;
    };
    run = launch(home);
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the dashboard's report");
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('update-client.log', run);
    }
    await service?.close();
    home?.cleanup();
    await display?.close();
  });

  const updates = () => path.join(home.appdata, 'keltrove-desktop-client', 'updates');
  let prepared;

  it('prepares a target in the updates folder and takes the installer in chunks', async () => {
    const reply = await service.act({ type: 'invoke', cmd: 'prepare_update_target', args: { fileName: 'download.exe' } });
    assert.equal(reply.ok, true, reply.value);
    prepared = JSON.parse(reply.value);
    assert.equal(prepared, path.join(updates(), 'download.exe'));
    for (let at = 0; at < INSTALLER.length; at += CHUNK) {
      const chunk = INSTALLER.subarray(at, at + CHUNK).toString('base64');
      const written = await service.act({ type: 'invoke', cmd: 'write_download_chunk',
                                          args: { path: prepared, dataBase64: chunk, append: at > 0 } });
      assert.deepEqual(written, { ok: true, value: 'null' });
    }
    assert.ok(fs.readFileSync(prepared).equals(INSTALLER));
  });

  it('installs against the manifest, hands over to cmd.exe and ends with status 0', async () => {
    assert.ok(prepared, 'nothing prepared');
    // The client ends right after it replies, so the reply may never come back.
    service.act({ type: 'invoke', cmd: 'install_downloaded_update_and_quit', args: { path: prepared } }, WAIT.step)
      .catch(() => {});
    exited = await run.waitExit(WAIT.exit);
    assert.deepEqual(exited, { code: 0, signal: null });

    assert.equal(manifestRequest.url, '/desktop-client/manifest?platform=windows&arch=x86_64&format=nsis');
    assert.equal(manifestRequest.headers.accept, 'application/json');
    assert.equal(manifestRequest.headers['user-agent'], USER_AGENT);

    const pid = run.child.pid;
    const installer = path.join(updates(), 'Keltrove-Setup-1.2.0.exe');
    assert.ok(fs.readFileSync(installer).equals(INSTALLER), 'the installer was not moved to its published name');
    assert.equal(fs.existsSync(prepared), false);
    const names = fs.readdirSync(updates()).sort();
    assert.deepEqual(names, ['Keltrove-Setup-1.2.0.exe', `apply-update-${pid}.cmd`, `apply-update-${pid}.marker`,
                             `apply-update-${pid}.ps1`]);
    const script = fs.readFileSync(path.join(updates(), `apply-update-${pid}.ps1`), 'utf8');
    assert.ok(script.startsWith(`\uFEFF$pidToWait = ${pid}\n$installer = '${installer}'\n`), script.slice(0, 200));
    const marker = fs.readFileSync(path.join(updates(), `apply-update-${pid}.marker`), 'utf8');
    assert.equal(marker.split('\n')[2], `installer=${installer}`);

    const record = await poll(() => {
      try {
        return fs.readFileSync(path.join(system, 'record'), 'utf8');
      } catch {
        return undefined;
      }
    }, WAIT.step, 'the recording cmd.exe to run');
    const [flag, launcher, parent] = record.trim().split('\n');
    assert.equal(flag, '/c');
    assert.equal(launcher, path.join(updates(), `apply-update-${pid}.cmd`));
    assert.notEqual(parent, `ppid ${pid}`);
  });
});
