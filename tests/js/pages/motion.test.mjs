// Motion of the embedded pages and the offline overlay: the decoration only
// moves (no filter left to redo on every frame), holds still while the
// document is hidden, and stays still for users who ask for reduced motion,
// while a spinner that reports work under way keeps turning.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { deferred, launchBrowser, openPage, waitFor } from '../harness.mjs';
import { desktopUrl, openScriptPage } from '../scripts/script_harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Each page with the elements that move and the activity indicator that
// keeps turning under reduced motion. A selector may name a pseudo-element.
const PAGES = [
  {
    name: 'start page',
    open: async () => {
      const session = await openPage(browser, { online: false, handlers: { get_preferences: {} } });
      await session.goto('/splash');
      await waitFor(session.page, () => document.getElementById('splash').dataset.state === 'error');
      return session;
    },
    moving: ['.bg-grid', '.orb-a', '.orb-b', '.orb-c', '.logo-glow', '.logo-ring', '.spinner-arc'],
    decoration: ['.bg-grid', '.orb-a', '.orb-b', '.orb-c', '.logo-glow', '.logo-ring'],
    activity: ['.spinner-arc'],
  },
  {
    name: 'start page, connection dot',
    open: async () => {
      const pending = deferred();
      const session = await openPage(browser, { handlers: { get_preferences: () => pending.promise } });
      await session.goto('/splash');
      await waitFor(session.page, () => document.getElementById('conn-dot').classList.contains('dot-online'));
      return session;
    },
    moving: ['#conn-dot::after'],
    decoration: ['#conn-dot::after'],
    activity: [],
  },
  {
    name: 'settings page',
    open: async () => {
      // The start-at-logon state never arrives, so its busy mark keeps blinking.
      const pending = deferred();
      const session = await openPage(browser, {
        handlers: { get_preferences: {}, get_autostart_enabled: () => pending.promise },
      });
      await session.goto('/');
      await waitFor(session.page, () => document.querySelector('.detail-state[data-kind="busy"]') !== null);
      return session;
    },
    moving: ['.detail-state::before'],
    decoration: ['.detail-state::before'],
    activity: [],
  },
  {
    name: 'offline overlay',
    open: async () => {
      const session = await openScriptPage(browser, { only: ['offline_overlay'] });
      await session.page.goto(desktopUrl('/dashboard/files'));
      await session.page.evaluate(() => window.__ktOfflineOverlay.show());
      return session;
    },
    moving: ['.kt-offline-grid', '.kt-offline-orb-a', '.kt-offline-orb-b', '.kt-offline-mark .glow',
      '.kt-offline-mark .ring', '.kt-offline-pill .arc'],
    decoration: ['.kt-offline-grid', '.kt-offline-orb-a', '.kt-offline-orb-b', '.kt-offline-mark .glow',
      '.kt-offline-mark .ring'],
    activity: ['.kt-offline-pill .arc'],
  },
];

// Computed animation name, play state and filter of each selector.
function motionOf(page, selectors) {
  return page.evaluate((list) => Object.fromEntries(list.map((selector) => {
    const [element, pseudo] = selector.split('::');
    const node = document.querySelector(element);
    if (!node) return [selector, null];
    const style = getComputedStyle(node, pseudo ? `::${pseudo}` : null);
    return [selector, { name: style.animationName, state: style.animationPlayState, filter: style.filter }];
  })), selectors);
}

// What the engine does when the window is hidden to the tray or minimised.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

const states = (motion) => Object.fromEntries(Object.entries(motion).map(([k, v]) => [k, v && v.state]));
const all = (selectors, value) => Object.fromEntries(selectors.map((s) => [s, value]));

describe('motion of the embedded pages', () => {
  for (const p of PAGES) {
    it(`${p.name}: moves without filters and holds still while hidden`, async () => {
      const session = await p.open();
      try {
        const visible = await motionOf(session.page, p.moving);
        for (const [selector, m] of Object.entries(visible)) {
          assert.ok(m, `${selector} is on the page`);
          assert.notEqual(m.name, 'none', `${selector} is animated`);
          assert.equal(m.filter, 'none', `${selector} carries no filter`);
        }
        assert.deepEqual(states(visible), all(p.moving, 'running'));

        await setHidden(session.page, true);
        assert.deepEqual(states(await motionOf(session.page, p.moving)), all(p.moving, 'paused'));

        await setHidden(session.page, false);
        assert.deepEqual(states(await motionOf(session.page, p.moving)), all(p.moving, 'running'));
        assert.deepEqual(session.errors, []);
      } finally {
        await session.close();
      }
    });

    it(`${p.name}: reduced motion stills the decoration only`, async () => {
      const session = await p.open();
      try {
        await session.page.emulateMedia({ reducedMotion: 'reduce' });
        const motion = await motionOf(session.page, [...p.decoration, ...p.activity]);
        for (const selector of p.decoration) assert.equal(motion[selector].name, 'none', selector);
        for (const selector of p.activity) assert.notEqual(motion[selector].name, 'none', selector);
      } finally {
        await session.close();
      }
    });
  }

  it('start page: the third orb keeps its place under reduced motion', async () => {
    // Its centring lives in the animation's transform; still, it must stay centred.
    const session = await PAGES[0].open();
    try {
      const centre = () => session.page.evaluate(() => {
        const orb = document.querySelector('.orb-c').getBoundingClientRect();
        return [Math.round(orb.left + orb.width / 2), Math.round(orb.top + orb.height / 2)];
      });
      await session.page.emulateMedia({ reducedMotion: 'reduce' });
      const still = await centre();
      const box = await session.page.evaluate(() => {
        const parent = document.getElementById('splash').getBoundingClientRect();
        return [Math.round(parent.width * 0.58), Math.round(parent.height * 0.52)];
      });
      assert.deepEqual(still, box);
    } finally {
      await session.close();
    }
  });
});
