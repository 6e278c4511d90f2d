// Closing the main window on a desktop without a tray host (a default GNOME
// session): a hidden window could not be brought back and the client could
// not be quit, so closing quits, and the next start opens the window again.
// The same holds where a watcher is on the bus but no host shows its items,
// and a window hidden to the tray comes back when the host or the watcher
// goes away.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, freshHome, launch, poll, privateBus, privateDisplay, saveLog, skipReason,
  startTrayHost, topLevelWindows, mainWindowState, waitForWindowState,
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

// A client on a bus of its own with the stand-in tray host started with
// `hostArgs`, up to its dashboard and its icon's registration.
function clientWithTrayHost(label, hostArgs) {
  const setup = { runs: [] };
  before(async () => {
    setup.display = await privateDisplay();
    setup.bus = await privateBus();
    setup.host = await startTrayHost(setup.bus.address, hostArgs);
    setup.service = await startService('service', PORT);
    setup.home = freshHome(label);
    setup.home.env.DBUS_SESSION_BUS_ADDRESS = setup.bus.address;
    setup.run = launch(setup.home);
    await setup.service.waitForReport((r) => r.kind === 'dashboard', WAIT.start, "the client's dashboard");
    await poll(() => (setup.host.registrations.length > 0 ? true : undefined), WAIT.step,
      'the tray icon to register with the watcher');
  });
  after(async () => {
    if (setup.run) {
      await setup.run.kill();
      saveLog(`${label}-client.log`, setup.run);
    }
    await setup.service?.close();
    await setup.host?.close();
    await setup.bus?.close();
    setup.home?.cleanup();
    await setup.display?.close();
  });
  return setup;
}

function closeWindow(service) {
  return service.act({ type: 'bridge', bridge: 'keltroveDesktopBridge', method: 'closeWindow' });
}

async function hideToTheTray(setup) {
  setup.service.reports.length = 0;
  assert.deepEqual(await closeWindow(setup.service), { ok: true, value: 'null' });
  await setup.service.waitForReport((r) => r.kind === 'visibility' && r.state === 'hidden', WAIT.step,
    'the page to become hidden');
  await waitForWindowState('IsUnMapped');
  setup.service.reports.length = 0;
}

async function waitForTheWindowBack(setup) {
  await setup.service.waitForReport((r) => r.kind === 'visibility' && r.state === 'visible', WAIT.step,
    'the page to become visible again');
  await waitForWindowState('IsViewable');
  assert.equal(setup.run.child.exitCode, null, setup.run.stderr);
}

describe('closing the main window with a watcher but no tray host', { skip: skip ?? false }, () => {
  const setup = clientWithTrayHost('no-host', ['--no-host']);

  it('quits the client with status 0', async () => {
    closeWindow(setup.service).catch(() => {});
    const { code, signal } = await setup.run.waitExit();
    assert.equal(signal, null, setup.run.stderr);
    assert.equal(code, 0, setup.run.stderr);
  });
});

describe('a window hidden to the tray when the icon stops being shown', { skip: skip ?? false }, () => {
  const setup = clientWithTrayHost('host-leaves', []);

  it('comes back when the tray host unregisters', async () => {
    await hideToTheTray(setup);
    await setup.host.command('host off');
    await waitForTheWindowBack(setup);
  });

  it('comes back when the watcher leaves the bus', async () => {
    await setup.host.command('host on');
    await hideToTheTray(setup);
    await setup.host.close();
    await waitForTheWindowBack(setup);
  });
});

describe('a watcher that does not say whether a host is there', { skip: skip ?? false }, () => {
  const setup = clientWithTrayHost('no-property', ['--no-property']);

  it('still counts as showing the icon: closing hides to the tray', async () => {
    await hideToTheTray(setup);
    assert.equal(setup.run.child.exitCode, null, setup.run.stderr);
  });
});
