// Motion of the embedded pages and the offline overlay: the decoration only
// moves (no filter left to redo on every frame), holds still while the
// document is hidden, and stays still for users who ask for reduced motion,
// while a spinner that reports work under way keeps turning.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { deferred, launchBrowser, openPage, settle, waitFor } from '../harness.mjs';
import { atDocumentElement, desktopUrl, injectPageScripts, openScriptPage } from '../scripts/script_harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// What the client runs first in its pages where the engine paints without
// compositing.
const SOFTWARE_PAINTING = "document.documentElement.setAttribute('data-kt-painting', 'software');";

// Each page with the elements that move and the activity indicator that
// keeps turning under reduced motion. A selector may name a pseudo-element.
const PAGES = [
  {
    name: 'start page',
    open: async ({ software = false, clock = false } = {}) => {
      const session = await openPage(browser, { online: false, handlers: { get_preferences: {} }, clock });
      if (software) await session.page.addInitScript({ content: atDocumentElement(SOFTWARE_PAINTING) });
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
    open: async ({ software = false, clock = false } = {}) => {
      const pending = deferred();
      const session = await openPage(browser, { handlers: { get_preferences: () => pending.promise }, clock });
      if (software) await session.page.addInitScript({ content: atDocumentElement(SOFTWARE_PAINTING) });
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
    open: async ({ software = false, clock = false } = {}) => {
      const session = await openScriptPage(browser, {
        only: ['offline_overlay'],
        before: software ? SOFTWARE_PAINTING : undefined,
        clock,
        // The service stays down: an answered probe would take the overlay
        // away while a slow run still watches it.
        intercept: async (route) => {
          if (route.request().method() !== 'HEAD') return false;
          await route.abort('internetdisconnected');
          return true;
        },
      });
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

// The client's offline notice over the start page, as the client shows it
// on a machine without a network: the page beneath cannot be seen, so its
// motion holds still (otherwise both pages' motion is painted, one under the
// other) and moves on once the notice goes.
describe('the start page under the offline notice', () => {
  it('holds its own motion still while the notice covers it', async () => {
    const session = await openPage(browser, { online: false, handlers: { get_preferences: {} } });
    try {
      const { page } = session;
      await injectPageScripts(page, { only: ['offline_overlay'] });
      await session.goto('/splash');
      await waitFor(page, () => document.getElementById('splash').dataset.state === 'error');
      assert.equal(await page.evaluate(() => window.__ktOfflineOverlay.isVisible()), true);
      const beneath = PAGES[0].moving;
      const notice = PAGES[3].moving;
      const covered = await page.evaluate(() => document.documentElement.getAttribute('data-kt-offline-overlay'));
      assert.equal(covered, 'shown');
      assert.deepEqual(states(await motionOf(page, beneath)), all(beneath, 'paused'));
      assert.deepEqual(states(await motionOf(page, notice)), all(notice, 'running'));
      // The sampled decoration's clock stands still as well.
      await findAnimations(page);
      const slow = DRAWN[0].slow;
      const held = await clockOf(page, slow);
      await page.waitForTimeout(800);
      assert.deepEqual(await clockOf(page, slow), held, 'the clock stands still while covered');

      await page.evaluate(() => window.__ktOfflineOverlay.hide());
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-kt-offline-overlay')), false);
      assert.deepEqual(states(await motionOf(page, beneath)), all(beneath, 'running'));
      // Its next step, at most two seconds on.
      await waitFor(page, ([list, times]) => list.every((s, i) => window.__animationOf(s).currentTime > times[i]),
        [slow, held.map((m) => m.time)], { timeout: 20000, message: 'the clock moves on once the notice is gone' });

      // Shown again by the page, it covers the start page again.
      await page.evaluate(() => window.__ktOfflineOverlay.show());
      assert.deepEqual(states(await motionOf(page, beneath)), all(beneath, 'paused'));
      assert.deepEqual(session.errors, []);
    } finally {
      await session.close();
    }
  });
});

// The pages whose slow decoration is sampled a few times a second and whose
// still decoration is drawn once into canvases: the moving elements, the
// canvases' class, the class marking an element drawn, and how to open the
// page with the decoration still (reduced motion) for a screenshot.
const DRAWN = [
  {
    name: 'start page',
    open: PAGES[0].open,
    slow: ['.bg-grid', '.orb-a', '.orb-b', '.orb-c'],
    canvas: '.drawn-decoration',
    drawn: 'drawn',
    grid: '.bg-grid',
  },
  {
    name: 'offline overlay',
    open: PAGES[3].open,
    slow: ['.kt-offline-grid', '.kt-offline-orb-a', '.kt-offline-orb-b'],
    canvas: '.kt-offline-drawn',
    drawn: 'kt-drawn',
    grid: '.kt-offline-grid',
  },
];

// Gives the page `__animationOf(selector)`: the animation of the element a
// selector names, or of its pseudo-element ("#id::after").
function findAnimations(page) {
  return page.evaluate(() => {
    window.__animationOf = (selector) => {
      const [element, pseudo] = selector.split('::');
      const found = document.querySelector(element)?.getAnimations({ subtree: true })
        .filter((a) => (pseudo ? a.effect.pseudoElement === `::${pseudo}` : a.effect.target.matches(element)));
      return found?.length === 1 ? found[0] : null;
    };
  });
}

// Where each selector's animation stands, and whether the page drives it.
function clockOf(page, selectors) {
  return page.evaluate((list) => list.map((selector) => {
    const animation = window.__animationOf(selector);
    return animation ? { playState: animation.playState, time: animation.currentTime } : null;
  }), selectors);
}

// Count of pixels whose largest channel difference passes each threshold,
// between two PNG screenshots of the same size, decoded by the browser.
async function pixelDifference(page, a, b) {
  return page.evaluate(async ([first, second]) => {
    const decode = async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      return context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    };
    const [x, y] = await Promise.all([decode(first), decode(second)]);
    const over = { 2: 0, 8: 0, 32: 0 };
    let total = 0;
    for (let i = 0; i < x.length; i += 4) {
      const d = Math.max(Math.abs(x[i] - y[i]), Math.abs(x[i + 1] - y[i + 1]), Math.abs(x[i + 2] - y[i + 2]));
      total += d;
      for (const limit of Object.keys(over)) if (d > Number(limit)) over[limit] += 1;
    }
    return { pixels: x.length / 4, over, mean: total / (x.length / 4) };
  }, [a.toString('base64'), b.toString('base64')]);
}

// Moves the page's (fake) clock on by `ms` in steps of 25 ms and notes, for
// each selector, each step in which its animation showed a new time: the
// step's clock time (`at`, from the start) and the animation's time. Also
// counts the frames the page asked for meanwhile.
async function stepsOf(page, selectors, ms, stepMs = 25) {
  await page.evaluate(() => {
    window.__frameRequests = 0;
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      window.__frameRequests += 1;
      return request(callback);
    };
  });
  const times = () => page.evaluate((list) => list.map((s) => window.__animationOf(s)?.currentTime ?? null), selectors);
  let last = await times();
  const changes = selectors.map(() => []);
  for (let at = stepMs; at <= ms; at += stepMs) {
    await page.clock.runFor(stepMs);
    const now = await times();
    now.forEach((time, i) => {
      if (time !== last[i]) changes[i].push({ at, time });
    });
    last = now;
  }
  return { changes, frameRequests: await page.evaluate(() => window.__frameRequests) };
}

// Samples `every` ms apart on the page's clock, each moving the animation on
// by the time between them: the animation's own pace.
function assertSteps(changes, every, selector) {
  for (let i = 1; i < changes.length; i += 1) {
    const apart = changes[i].at - changes[i - 1].at;
    const moved = changes[i].time - changes[i - 1].time;
    assert.ok(Math.abs(apart - every) <= 25, `${selector} shown ${apart} ms after the one before`);
    assert.ok(Math.abs(moved - apart) <= 30, `${selector} moved on by ${moved} ms in ${apart} ms`);
  }
}

// Hidden, the animations' clocks stand still; shown again, they move on.
async function assertStillWhileHidden(page, selectors) {
  await setHidden(page, true);
  const hidden = await clockOf(page, selectors);
  await page.clock.runFor(3000);
  assert.deepEqual(await clockOf(page, selectors), hidden, 'the clock stands still while hidden');
  await setHidden(page, false);
  await page.clock.runFor(2100);
  const shown = await clockOf(page, selectors);
  shown.forEach((m, i) => {
    const moved = m.time - hidden[i].time;
    assert.ok(moved > 0 && moved <= 2100, `${selectors[i]} moved on by ${moved} ms after 2100 ms shown`);
  });
}

describe('decoration drawn once and held in steps', () => {
  for (const p of DRAWN) {
    it(`${p.name}: slow decoration held in steps every other second, still while hidden`, async () => {
      const session = await p.open({ clock: true });
      try {
        const { page } = session;
        await findAnimations(page);
        await page.clock.runFor(500);
        await waitFor(page, (list) => list.every((s) => window.__animationOf(s)?.playState === 'paused'), p.slow);
        const seen = await stepsOf(page, p.slow, 8000);
        p.slow.forEach((selector, i) => {
          // Every 2000 ms of the page's clock, by as much as the time shown.
          assert.ok(Math.abs(seen.changes[i].length - 4) <= 1, `${selector} shown at ${seen.changes[i].map((c) => c.at)}`);
          assertSteps(seen.changes[i], 2000, selector);
        });
        await assertStillWhileHidden(page, p.slow);
        assert.deepEqual(session.errors, []);
      } finally {
        await session.close();
      }
    });

    it(`${p.name}: drawn decoration looks as the style sheet draws it`, async () => {
      const session = await p.open();
      try {
        const { page } = session;
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await waitFor(page, (c) => document.querySelectorAll(c).length > 0, p.canvas);
        await settle(300);
        const still = { animations: 'disabled', caret: 'hide' };
        // The activity spinners keep turning under reduced motion; hold them.
        await page.addStyleTag({ content: '.spinner-arc, .kt-offline-pill .arc { animation: none !important; }' });
        const drawn = await page.screenshot(still);
        const count = await page.evaluate(([canvas, mark]) => {
          const all = document.querySelectorAll(canvas);
          for (const c of all) c.remove();
          for (const e of document.querySelectorAll(`.${mark}`)) e.classList.remove(mark);
          return all.length;
        }, [p.canvas, p.drawn]);
        assert.ok(count >= 2, `${count} drawings`);
        await settle(100);
        const styled = await page.screenshot(still);
        const diff = await pixelDifference(page, drawn, styled);
        // The same picture, but for rounding (a level here and there) and the
        // antialiased edges of the logo's thin ring.
        assert.ok(diff.mean < 0.5, `mean difference ${diff.mean}`);
        assert.ok(diff.over[2] < diff.pixels / 200, `${diff.over[2]} of ${diff.pixels} pixels differ by more than 2`);
        assert.ok(diff.over[8] < diff.pixels / 1000, `${diff.over[8]} of ${diff.pixels} pixels differ by more than 8`);
        assert.ok(diff.over[32] < 400, `${diff.over[32]} pixels differ by more than 32`);
      } finally {
        await session.close();
      }
    });

    it(`${p.name}: drawings follow the window's size`, async () => {
      const session = await p.open();
      try {
        const { page } = session;
        const size = () => page.evaluate(([grid, canvas]) => {
          const element = document.querySelector(grid);
          const drawing = element.querySelector(canvas);
          return [drawing.width, drawing.height, element.offsetWidth, element.offsetHeight];
        }, [p.grid, p.canvas]);
        await waitFor(page, ([grid, canvas]) => document.querySelector(grid).querySelector(canvas) !== null, [p.grid, p.canvas]);
        const [w0, h0, gw0, gh0] = await size();
        assert.deepEqual([w0, h0], [gw0, gh0]);
        const viewport = page.viewportSize();
        await page.setViewportSize({ width: viewport.width - 200, height: viewport.height - 100 });
        await waitFor(page, ([grid, canvas, width]) => document.querySelector(grid).querySelector(canvas).width !== width,
          [p.grid, p.canvas, w0]);
        const [w1, h1, gw1, gh1] = await size();
        assert.deepEqual([w1, h1], [gw1, gh1]);
        assert.deepEqual([w1, h1], [w0 - 200, h0 - 100]);
      } finally {
        await session.close();
      }
    });
  }
});

// The pages where the engine paints in software: every moving part is held
// by the page and shown on the ticks of one clock, the spinners 8 times a
// second, the rest of the fast decoration (turning rings, glows, pulses) 4
// times and the slow decoration every other second, all in the same frames.
const SAMPLED = [
  {
    name: 'start page, connecting',
    open: PAGES[1].open,
    spin: ['.spinner-arc'],
    fast: ['.logo-glow', '.logo-ring', '#conn-dot::after'],
    slow: ['.bg-grid', '.orb-a', '.orb-b', '.orb-c'],
  },
  {
    name: 'offline overlay',
    open: PAGES[3].open,
    spin: ['.kt-offline-pill .arc'],
    fast: ['.kt-offline-mark .glow', '.kt-offline-mark .ring'],
    slow: ['.kt-offline-grid', '.kt-offline-orb-a', '.kt-offline-orb-b'],
  },
];

describe('one clock in coarse steps where the engine paints in software', () => {
  for (const p of SAMPLED) {
    it(`${p.name}: spinners 8 times a second, the rest 4 times and every other second, in the same frames`, async () => {
      const session = await p.open({ software: true, clock: true });
      try {
        const { page } = session;
        const all = [...p.spin, ...p.fast, ...p.slow];
        await findAnimations(page);
        await page.clock.runFor(500);
        await waitFor(page, (list) => list.every((s) => window.__animationOf(s)?.playState === 'paused'), all);
        const seen = await stepsOf(page, all, 4000);
        const rates = [[p.spin, 125, 32], [p.fast, 250, 16], [p.slow, 2000, 2]];
        for (const [list, every, count] of rates) {
          for (const selector of list) {
            const changes = seen.changes[all.indexOf(selector)];
            assert.ok(Math.abs(changes.length - count) <= 1,
              `${selector} shown ${changes.length} times in 4000 ms: at ${changes.map((c) => c.at)}`);
            assertSteps(changes, every, selector);
          }
        }
        // Whatever moves, moves in a spinner's frame: the frames of the page
        // are those of its fastest part.
        const frames = new Set(seen.changes[0].map((c) => c.at));
        all.forEach((selector, i) => {
          const apart = seen.changes[i].filter((c) => !frames.has(c.at)).map((c) => c.at);
          assert.deepEqual(apart, [], `${selector} shown apart from the spinner`);
        });
        const shownAt = new Set(seen.changes.flat().map((c) => c.at));
        assert.ok(shownAt.size <= 33, `${shownAt.size} frames with something new in 4000 ms`);
        // Nothing is drawn in frames of the page's own asking.
        assert.equal(seen.frameRequests, 0, `${seen.frameRequests} frames asked for`);

        await assertStillWhileHidden(page, [...p.spin, ...p.fast]);
        assert.deepEqual(session.errors, []);
      } finally {
        await session.close();
      }
    });

    it(`${p.name}: left to the engine where it composites`, async () => {
      const session = await p.open();
      try {
        const fast = [...p.spin, ...p.fast];
        await findAnimations(session.page);
        await waitFor(session.page, (list) => list.every((s) => window.__animationOf(s) !== null), fast);
        await settle(300);
        const clock = await clockOf(session.page, fast);
        assert.deepEqual(clock.map((m) => m?.playState), fast.map(() => 'running'));
      } finally {
        await session.close();
      }
    });
  }
});
