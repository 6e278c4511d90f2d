// Closing the main window on a desktop without a tray host (a default GNOME
// session): the window must stay reachable, so it is minimised, not hidden.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, freshHome, launch, privateBus, privateDisplay, saveLog, skipReason, topLevelWindows,
} from './harness.mjs';

const skip = skipReason();
if (skip) announceSkip(skip);

describe('closing the main window without a tray host', { skip: skip ?? false }, () => {
  let display;
  let bus;
  let service;
  let home;
  let run;

  before(async () => {
    display = await privateDisplay();
    bus = await privateBus();
    service = await startService('service', PORT);
    home = freshHome('no-tray');
    home.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    run = launch(home);
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the client's dashboard");
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('no-tray-client.log', run);
    }
    await service?.close();
    await bus?.close();
    home?.cleanup();
    await display?.close();
  });

  it('keeps the window on the screen and in the taskbar', async () => {
    const result = await service.act({ type: 'bridge', bridge: 'keltroveDesktopBridge', method: 'closeWindow' });
    assert.deepEqual(result, { ok: true, value: 'null' });
    // Answered by the page after the close ran on the UI thread. Xvfb has no
    // window manager to carry out the minimise, so the window stays mapped.
    assert.deepEqual(await service.act({ type: 'visibility' }), { ok: true, value: '"visible"' });
    const windows = topLevelWindows('Keltrove');
    if (windows !== null) {
      assert.equal(windows.length, 1, JSON.stringify(windows));
      assert.equal(windows[0].mapState, 'IsViewable');
    }
    assert.equal(service.reports.filter((r) => r.kind === 'visibility' && r.state === 'hidden').length, 0);
    assert.equal(run.child.exitCode, null, run.stderr);
  });
});
