// The service stops answering while its page is shown and the page is
// loaded again: the window shows the offline notice (never a blank page),
// and once the service answers again the page comes back by itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { startService } from './server.mjs';
import {
  PORT, WAIT, announceSkip, colourCount, freshHome, launch, meanColour, poll, privateDisplay, saveLog, screenshot,
  skipReason, windowManager,
} from './harness.mjs';

const skip = skipReason();
if (skip) announceSkip(skip);

// The notice is dark violet; the service's test page is a light beige.
function looksLikeTheNotice(file) {
  const [r, g, b] = meanColour(file, '300x200+650+400');
  return b > g + 20 && r > g && r + g + b < 300;
}

describe('the service stops answering while its page is shown', { skip: skip ?? false }, () => {
  let display;
  let wm;
  let service;
  let home;
  let run;
  let failedAddress;
  let notice;

  before(async () => {
    display = await privateDisplay();
    wm = await windowManager();
    service = await startService('service', PORT);
    home = freshHome('offline');
    run = launch(home);
    const dashboard = await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start,
      "the client's dashboard");
    failedAddress = dashboard.href;
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('offline-client.log', run);
    }
    await service?.close();
    home?.cleanup();
    await wm?.close();
    await display?.close();
  });

  it('shows the offline notice once the page is loaded again', async () => {
    assert.deepEqual(await service.act({ type: 'reloadWhenDown' }), { ok: true, value: 'null' });
    await service.close();
    service = null;
    // The page notices the silence and reloads; the notice paints some time
    // after. Look until it shows.
    try {
      notice = await poll(() => {
        const file = screenshot('offline-notice.png');
        return colourCount(file) > 200 && looksLikeTheNotice(file) ? file : undefined;
      }, WAIT.step, 'the offline notice to paint');
    } catch {
      notice = screenshot('offline-notice.png');
    }
    const colours = colourCount(notice);
    assert.ok(colours > 200, `screenshot ${notice} is nearly one flat colour (${colours} colours)`);
    assert.ok(looksLikeTheNotice(notice), `the centre of ${notice} is not the notice: ${meanColour(notice,
      '300x200+650+400')}`);
    assert.equal(run.child.exitCode, null, run.stderr);
  });

  it('logs the failure once, without its address', async () => {
    const failures = () => run.stderr.split('\n').filter((line) => line.includes('could not be loaded'));
    await poll(() => (failures().length > 0 ? true : undefined), WAIT.step, 'the warning in the log');
    const lines = failures();
    assert.equal(lines.length, 1, run.stderr);
    assert.ok(!lines[0].includes(String(PORT)), lines[0]);
  });

  it('brings the page back by itself once the service answers', async () => {
    service = await startService('service', PORT);
    const back = await service.waitForReport((r) => r.kind === 'dashboard', WAIT.start,
      'the dashboard to come back');
    assert.equal(back.href, failedAddress);
    assert.equal(back.hasNativeBridge, true);
    assert.equal(run.child.exitCode, null, run.stderr);
  });
});
