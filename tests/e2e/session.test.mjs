// One run of the client from its start page to the service's dashboard: the
// probe, the hand-over with the desktop query flags, and what the page gets
// back from the bridge, the argument reader and the access check.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { startService } from './server.mjs';
import {
  FOREIGN_PORT, ORIGIN, PORT, WAIT, announceSkip, colourCount, freshHome, launch, meanColour, motifHints, poll,
  privateDisplay, saveLog, screenSize, screenshot, skipReason, topLevelWindows,
} from './harness.mjs';

const RUNTIME_INFO =
  '{"version":"1.1.3","platform":"windows","buildUnix":1794158534,"arch":"x86_64","packageFormat":"nsis"}';
const USER_AGENT = 'KeltroveDesktopWebview/1.1.3';
const DESKTOP_QUERY = 'desktop_client=1&client_shell=webview';

const skip = skipReason();
if (skip) announceSkip(skip);

describe('a client session on the service', { skip: skip ?? false }, () => {
  let service;
  let foreign;
  let home;
  let run;
  let probe;
  let startPage;
  let dashboard;
  let display;

  before(async () => {
    display = await privateDisplay();
    service = await startService('service', PORT);
    foreign = await startService('foreign', FOREIGN_PORT);
    home = freshHome('session');
    // The start page stays up until its probe is answered; held as long as
    // painting may take on a busy machine. A probe the page gives up on
    // (after its own time-out) only shows the start page's retry state.
    const gate = service.holdProbe(WAIT.start);
    run = launch(home);
    probe = await service.waitForRequest((r) => r.path === '/', WAIT.start, 'the origin probe');
    // The probe comes from the start page's script once it runs; its text and
    // gradients paint some time after. Look until they show.
    try {
      startPage = await poll(() => {
        const file = screenshot('start-page.png');
        return colourCount(file) > 500 ? file : undefined;
      }, WAIT.start, 'the start page to paint');
    } catch {
      // The assertions below say what the screen showed.
      startPage = screenshot('start-page.png');
    }
    gate.release();
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('session-client.log', run);
    }
    await service?.close();
    await foreign?.close();
    home?.cleanup();
    await display?.close();
  });

  it('shows the start page in a frameless window of the fixed size', () => {
    // A blank or black screen has a handful of colours; the start page's
    // gradients and text have thousands.
    assert.ok(colourCount(startPage) > 500, `screenshot ${startPage} looks blank`);
    // The page is dark; the Xvfb root around the window is black.
    const centre = meanColour(startPage, '200x200+700+400');
    assert.ok(centre.some((c) => c > 8), `the centre of ${startPage} is black: ${centre}`);
    const windows = topLevelWindows('Keltrove');
    if (windows === null) return;  // xwininfo not installed: the picture has to do
    assert.equal(windows.length, 1, JSON.stringify(windows));
    const [main] = windows;
    assert.equal(main.mapState, 'IsViewable');
    // No compositing manager under Xvfb, so no shadow margin: the X window is
    // the content area, centred on the screen.
    assert.deepEqual([main.width, main.height], [1480, 920]);
    const [screenWidth, screenHeight] = screenSize();
    assert.deepEqual([main.x, main.y], [(screenWidth - 1480) / 2, (screenHeight - 920) / 2]);
    // Decorations off: the Motif hints' decorations flag (bit 1) set, no decorations.
    const hints = motifHints(main.id);
    if (hints !== null) {
      assert.ok((hints[0] & 2) !== 0 && hints[2] === 0, `decorations not off: ${hints}`);
    }
  });

  it('probes the origin with the desktop user agent', () => {
    assert.ok(['HEAD', 'GET'].includes(probe.method), probe.method);
    assert.equal(probe.headers['user-agent'], USER_AGENT);
  });

  it('moves the window to the dashboard with the desktop query flags', async () => {
    const request = await service.waitForRequest((r) => r.path === '/dashboard/files', WAIT.step,
      'the dashboard request');
    assert.equal(request.url, `/dashboard/files?${DESKTOP_QUERY}`);
    assert.equal(request.headers['user-agent'], USER_AGENT);
    dashboard = await service.waitForReport((r) => r.kind === 'dashboard', WAIT.step, "the dashboard's report");
    assert.equal(dashboard.href, `${ORIGIN}/dashboard/files?${DESKTOP_QUERY}`);
  });

  it('gives the dashboard both bridges, the platform mark and the user agent', () => {
    assert.ok(dashboard, 'no dashboard report');
    assert.equal(dashboard.hasWindowBridge, true);
    assert.equal(dashboard.hasNativeBridge, true);
    assert.equal(dashboard.platformAttribute, 'windows');
    assert.equal(dashboard.platformGlobal, 'windows');
    assert.equal(dashboard.userAgent, USER_AGENT);
  });

  it('answers get_runtime_info through the bridge with exactly the build constants', () => {
    assert.deepEqual(dashboard.runtimeInfo, { ok: true, value: RUNTIME_INFO });
  });

  it('rejects a call with a missing argument with the argument reader\'s text', () => {
    assert.deepEqual(dashboard.argumentError, {
      ok: false,
      value: JSON.stringify(
        'invalid args `accountKey` for command `get_sync_secret`: command get_sync_secret missing required key accountKey'),
    });
  });

  it('refuses a command the granted origin holds no grant for', () => {
    assert.deepEqual(dashboard.ungrantedCommand, {
      ok: false,
      value: JSON.stringify('Command plugin:dialog|open not allowed by ACL'),
    });
  });

  it('runs none of its scripts in a subframe', () => {
    assert.deepEqual(dashboard.frame, {
      kind: 'frame', hasInternals: false, hasWindowBridge: false, hasNativeBridge: false, platformAttribute: null,
    });
  });

  it('refuses every command to a page of another origin in the main window', async () => {
    // The navigation policy lets the main window leave for another origin;
    // the framework's invoke function is there, the grant is not.
    const target = `http://127.0.0.1:${FOREIGN_PORT}/foreign.html`;
    await service.act({ type: 'navigate', url: target });
    const report = await foreign.waitForReport((r) => r.kind === 'foreign', WAIT.step, "the foreign page's report");
    assert.ok(report.href.startsWith(target), report.href);
    assert.equal(report.hasInternals, true);
    assert.equal(report.hasNativeBridge, false);
    assert.deepEqual(report.runtimeInfo, {
      ok: false, value: JSON.stringify('Command get_runtime_info not allowed by ACL'),
    });
    assert.deepEqual(report.windowState, {
      ok: false, value: JSON.stringify('Command get_main_window_state not allowed by ACL'),
    });
  });

  it('is still running', () => {
    assert.equal(run.child.exitCode, null, run.stderr);
  });
});
