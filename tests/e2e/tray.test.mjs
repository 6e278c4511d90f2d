// Closing the main window on a desktop without a tray host (a default GNOME
// session): a hidden window could not be brought back and the client could
// not be quit, so closing quits, and the next start opens the window again.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, freshHome, launch, poll, privateBus, privateDisplay, saveLog, skipReason,
  topLevelWindows,
} from './harness.mjs';

const skip = skipReason();
if (skip) announceSkip(skip);

describe('closing the main window without a tray host', { skip: skip ?? false }, () => {
  let display;
  let bus;
  let service;
  let home;
  const runs = [];

  before(async () => {
    display = await privateDisplay();
    bus = await privateBus();
    service = await startService('service', PORT);
    home = freshHome('no-tray');
    home.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    runs.push(launch(home));
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the client's dashboard");
  });

  after(async () => {
    for (const [i, run] of runs.entries()) {
      await run.kill();
      saveLog(`no-tray-client-${i + 1}.log`, run);
    }
    await service?.close();
    await bus?.close();
    home?.cleanup();
    await display?.close();
  });

  it('quits the client with status 0 on the page\'s close button', async () => {
    const [run] = runs;
    // The reply may or may not reach the page before the process ends.
    service.act({ type: 'bridge', bridge: 'keltroveDesktopBridge', method: 'closeWindow' }, 5000)
      .catch(() => {});
    const { code, signal } = await run.waitExit();
    assert.equal(signal, null, run.stderr);
    assert.equal(code, 0, run.stderr);
    assert.deepEqual(topLevelWindows('Keltrove') ?? [], []);
  });

  it('opens the window again on the next start', async () => {
    service.reports.length = 0;
    runs.push(launch(home));
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the second client's dashboard");
    if (topLevelWindows('Keltrove') !== null) {
      await poll(() => {
        const windows = topLevelWindows('Keltrove');
        return windows.length === 1 && windows[0].mapState === 'IsViewable' ? true : undefined;
      }, WAIT.step, 'the main window to show');
    }
    assert.equal(runs[1].child.exitCode, null, runs[1].stderr);
  });
});
