// Launches beside a running client: a second launch hands over and ends,
// the running client shows its window again; the command-line mode ends
// with status 0 without a window, also while a client runs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, freshHome, launch, poll, privateBus, privateDisplay, saveLog, screenshot, skipReason,
  startTrayHost, topLevelWindows, mainWindowState, waitForWindowState,
} from './harness.mjs';

const UNREGISTER = '--unregister-cloud-drive';

const skip = skipReason();
if (skip) announceSkip(skip);

let display;
before(async () => {
  if (!skip) display = await privateDisplay();
});
after(async () => {
  await display?.close();
});

describe('the command-line mode alone', { skip: skip ?? false }, () => {
  let service;
  let home;

  before(async () => {
    service = await startService('service', PORT);
    home = freshHome('unregister');
  });

  after(async () => {
    await service?.close();
    home?.cleanup();
  });

  it(`${UNREGISTER} ends with status 0 without a window or a page`, async () => {
    const run = launch(home, [UNREGISTER]);
    try {
      const { code, signal } = await run.waitExit();
      assert.equal(signal, null, run.stderr);
      assert.equal(code, 0, run.stderr);
    } finally {
      await run.kill();
    }
    assert.deepEqual(topLevelWindows('Keltrove') ?? [], []);
    // No start page ran: the origin was never probed.
    assert.deepEqual(service.requests.map((r) => r.url), []);
  });
});

describe('a second launch beside a running client', { skip: skip ?? false }, () => {
  let service;
  let home;
  let first;
  let bus;
  let trayHost;

  before(async () => {
    service = await startService('service', PORT);
    // Hiding to the tray needs a tray host that shows the icon.
    bus = await privateBus();
    trayHost = await startTrayHost(bus.address);
    home = freshHome('instance');
    home.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    first = launch(home);
    await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the first client's dashboard");
  });

  after(async () => {
    if (first) {
      await first.kill();
      saveLog('instance-client.log', first);
    }
    await service?.close();
    await trayHost?.close();
    await bus?.close();
    home?.cleanup();
  });

  it('hides the main window to the tray on the page\'s close button', async () => {
    await poll(() => (trayHost.registrations.length > 0 ? true : undefined), WAIT.step,
      'the tray icon to register with the host');
    await waitForWindowState('IsViewable');
    const result = await service.act({ type: 'bridge', bridge: 'keltroveDesktopBridge', method: 'closeWindow' });
    assert.deepEqual(result, { ok: true, value: 'null' });
    await waitForWindowState('IsUnMapped');
    await service.waitForReport((r) => r.kind === 'visibility' && r.state === 'hidden', WAIT.step,
      'the page to become hidden');
    assert.equal(first.child.exitCode, null, first.stderr);
  });

  it(`${UNREGISTER} beside it ends with status 0 and leaves the window hidden`, async () => {
    const run = launch(home, [UNREGISTER]);
    try {
      const { code } = await run.waitExit();
      assert.equal(code, 0, run.stderr);
    } finally {
      await run.kill();
    }
    // A command runs on the UI thread after whatever a hand-over had asked
    // of the window there, so once it answers the window would be showing.
    const answered = await service.act({ type: 'bridge', bridge: 'keltroveDesktopBridge', method: 'getWindowState' });
    assert.equal(answered.ok, true, JSON.stringify(answered));
    const state = mainWindowState();
    if (state !== undefined) assert.equal(state, 'IsUnMapped');
    assert.equal(service.reports.filter((r) => r.kind === 'visibility' && r.state === 'visible').length, 0);
  });

  it('ends the second launch with status 0 and shows the first one\'s window', async () => {
    const probes = service.requests.filter((r) => r.path === '/').length;
    const second = launch(home);
    try {
      const { code, signal } = await second.waitExit();
      assert.equal(signal, null, second.stderr);
      assert.equal(code, 0, second.stderr);
    } finally {
      await second.kill();
    }
    await service.waitForReport((r) => r.kind === 'visibility' && r.state === 'visible', WAIT.step,
      'the page to become visible again');
    await waitForWindowState('IsViewable');
    screenshot('second-launch.png');
    // The second launch opened no start page of its own.
    assert.equal(service.requests.filter((r) => r.path === '/').length, probes);
    assert.equal(first.child.exitCode, null, first.stderr);
    // The page is still the one the first client loaded, and it answers.
    assert.deepEqual(await service.act({ type: 'visibility' }), { ok: true, value: '"visible"' });
  });
});
