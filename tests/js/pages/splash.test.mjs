// Start page: language, probe, retry schedule, hand-over to the web app.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  BUILD_CONSTANTS,
  PageError,
  deferred,
  launchBrowser,
  openPage,
  screenshot,
  settle,
  waitFor,
} from '../harness.mjs';

const SERVICE = BUILD_CONSTANTS.__KT_PUBLIC_ORIGIN__;
const HOST = BUILD_CONSTANTS.__KT_PUBLIC_HOST__;

// Written out in full so a wrong letter in the page shows up here.
const EXPECTED = {
  de: {
    connecting: `Verbinde mit ${HOST}…`,
    ready: 'Verbunden — Anwendung wird geladen…',
    offline: 'Keine Verbindung zum Internet',
    unreachable: `${HOST} ist gerade nicht erreichbar`,
    retryHint: 'Wir versuchen es automatisch erneut. Du kannst es auch jetzt manuell anstoßen.',
    retry: 'Erneut versuchen',
    connOnline: `Online · ${HOST}`,
    connOffline: 'Offline',
    connReady: 'Bereit',
  },
  en: {
    connecting: `Connecting to ${HOST}…`,
    ready: 'Connected — loading app…',
    offline: 'No internet connection',
    unreachable: `${HOST} is not reachable right now`,
    retryHint: 'We will retry automatically. You can also retry manually now.',
    retry: 'Retry now',
    connOnline: `Online · ${HOST}`,
    connOffline: 'Offline',
    connReady: 'Ready',
  },
  es: {
    connecting: `Conectando con ${HOST}…`,
    ready: 'Conectado — cargando la aplicación…',
    offline: 'Sin conexión a Internet',
    unreachable: `${HOST} no está disponible`,
    retryHint: 'Volveremos a intentarlo automáticamente. También puedes intentarlo ahora.',
    retry: 'Reintentar',
    connOnline: `En línea · ${HOST}`,
    connOffline: 'Sin conexión',
    connReady: 'Listo',
  },
  pt: {
    connecting: `A ligar a ${HOST}…`,
    ready: 'Ligado — a carregar a aplicação…',
    offline: 'Sem ligação à Internet',
    unreachable: `${HOST} não está disponível`,
    retryHint: 'Vamos tentar novamente automaticamente. Também podes tentar agora.',
    retry: 'Tentar novamente',
    connOnline: `Online · ${HOST}`,
    connOffline: 'Sem ligação',
    connReady: 'Pronto',
  },
};

const FIRST_WAITS = [1200, 1680, 2352, 3292.8, 4609.92, 6453.888, 8000, 8000, 8000];
const ONLINE_WAITS = [800, 1120, 1568, 2195.2, 3073.28, 4302.592, 6023.6288, 8000, 8000];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the start page with a paused clock. The service answers according
// to `service.mode`: "reach" (status `service.status`), "fail" (network
// error) or "hang" (never answers).
async function openSplash({ preferences = {}, online = true, mode = 'fail', handlers = {}, locale, beforeGoto } = {}) {
  const session = await openPage(browser, {
    clock: true,
    online,
    recordFetches: true,
    locale,
    handlers: {
      get_preferences: preferences,
      begin_main_session: true,
      ...handlers,
    },
  });
  const service = { mode, status: 204, hits: [] };
  await session.page.route(`${SERVICE}/**`, async (route) => {
    service.hits.push({ method: route.request().method(), url: route.request().url() });
    if (service.mode === 'reach') {
      await route.fulfill({ status: service.status, body: '' });
    } else if (service.mode === 'fail') {
      await route.abort('connectionrefused');
    }
    // "hang": leave the request open; the page's own abort ends it.
  });
  session.service = service;
  if (beforeGoto) await beforeGoto(session);
  // A page always serves its own start page; `/splash` maps to it.
  await session.goto('/splash');
  return session;
}

function view(page) {
  return page.evaluate(() => {
    const root = document.getElementById('splash');
    const detail = document.getElementById('status-detail');
    const retry = document.getElementById('retry-btn');
    const dot = document.getElementById('conn-dot');
    return {
      state: root.dataset.state ?? null,
      fading: root.classList.contains('fading'),
      status: document.getElementById('status-text').textContent,
      detail: detail.hidden ? null : detail.textContent,
      retryShown: !retry.hidden,
      retryLabel: retry.textContent.trim(),
      dot: ['dot-online', 'dot-offline', 'dot-ready'].filter((c) => dot.classList.contains(c)),
      conn: document.getElementById('conn-text').textContent,
      lang: document.documentElement.lang,
    };
  });
}

const stateIs = (page, state) =>
  waitFor(page, (s) => document.getElementById('splash').dataset.state === s, state, { message: `state ${state}` });

const fetchCount = (page) => page.evaluate(() => window.__ktFetchLog.length);

async function waitForFetches(page, count) {
  await waitFor(page, (n) => window.__ktFetchLog.length >= n, count, { message: `${count} probes` });
}

// The attempt that follows a failed one must start exactly `wait` ms later:
// not one millisecond early, and by the next millisecond past it.
async function expectNextAttemptAfter(session, wait) {
  const { page } = session;
  const before = await fetchCount(page);
  await page.clock.runFor(Math.floor(wait) - 1);
  await settle(20);
  assert.equal(await fetchCount(page), before, `no attempt before ${wait} ms`);
  await page.clock.runFor(2);
  await waitForFetches(page, before + 1);
}

describe('start page texts', () => {
  for (const [code, texts] of Object.entries(EXPECTED)) {
    it(`shows every state in ${code}`, async () => {
      const s = await openSplash({ preferences: { preferred_locale: code }, mode: 'hang' });
      try {
        await stateIs(s.page, 'connecting');
        let v = await view(s.page);
        assert.equal(v.status, texts.connecting);
        assert.equal(v.detail, null);
        assert.equal(v.retryShown, false);
        assert.deepEqual(v.dot, ['dot-online']);
        assert.equal(v.conn, texts.connOnline);

        await s.page.clock.runFor(6000);
        await stateIs(s.page, 'error');
        v = await view(s.page);
        assert.equal(v.status, texts.unreachable);
        assert.equal(v.detail, texts.retryHint);
        assert.equal(v.retryShown, true);
        assert.equal(v.retryLabel, texts.retry);
        assert.deepEqual(v.dot, ['dot-online']);
        assert.equal(v.conn, texts.connOnline);

        await s.online.set(s.page, false);
        v = await view(s.page);
        assert.equal(v.status, texts.offline);
        assert.equal(v.detail, texts.retryHint);
        assert.deepEqual(v.dot, ['dot-offline']);
        assert.equal(v.conn, texts.connOffline);

        s.service.mode = 'reach';
        s.invoke.set('begin_main_session', () => new Promise(() => {}));
        await s.online.set(s.page, true);
        await stateIs(s.page, 'ready');
        v = await view(s.page);
        assert.equal(v.status, texts.ready);
        assert.equal(v.detail, null);
        assert.equal(v.retryShown, false);
        assert.deepEqual(v.dot, ['dot-ready']);
        assert.equal(v.conn, texts.connReady);
        assert.equal(v.lang, code, 'the document speaks the chosen language');
        assert.equal(await s.page.title(), 'Keltrove');
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  }

  it('picks the language from the first two letters of preferred_locale', async () => {
    const cases = [
      { name: 'EN-us', preferences: { preferred_locale: 'EN-us' }, expect: 'en' },
      { name: 'pt-BR', preferences: { preferred_locale: 'pt-BR' }, expect: 'pt' },
      { name: 'Es', preferences: { preferred_locale: 'Es' }, expect: 'es' },
      { name: 'fr', preferences: { preferred_locale: 'fr' }, expect: 'de' },
      { name: 'empty', preferences: { preferred_locale: '' }, expect: 'de' },
      { name: 'absent', preferences: {}, expect: 'de' },
      { name: 'e', preferences: { preferred_locale: 'e' }, expect: 'de' },
      { name: 'reply no object', preferences: 'en', expect: 'de' },
      {
        name: 'rejected',
        handlers: {
          get_preferences: () => {
            throw 'Preferences lock failed.';
          },
        },
        expect: 'de',
      },
    ];
    for (const c of cases) {
      const s = await openSplash({ preferences: c.preferences, handlers: c.handlers, locale: 'en-US' });
      try {
        await stateIs(s.page, 'error');
        const v = await view(s.page);
        assert.equal(v.status, EXPECTED[c.expect].unreachable, c.name);
        assert.equal(v.detail, EXPECTED[c.expect].retryHint, c.name);
        assert.equal(v.lang, c.expect, c.name);
      } finally {
        await s.close();
      }
    }
  });

  it('draws the host with its last dot set apart', async () => {
    const s = await openSplash({ mode: 'hang' });
    try {
      const brand = await s.page.evaluate(() => {
        const h1 = document.querySelector('h1.brand');
        return { text: h1.textContent, dots: [...h1.querySelectorAll('.brand-dot')].map((e) => e.textContent) };
      });
      assert.deepEqual(brand, { text: HOST, dots: ['.'] });
      const sub = await s.page.textContent('.brand-sub');
      assert.equal(sub, 'Zero-knowledge encrypted cloud');
      await screenshot(s.page, 'splash-connecting', { animations: 'disabled' });
    } finally {
      await s.close();
    }
  });
});

describe('probe', () => {
  it('sends one HEAD request, opaque and uncached, to the stored origin', async () => {
    const s = await openSplash({
      preferences: { web_base_url: `${SERVICE}///`, preferred_locale: 'en' },
      mode: 'reach',
      handlers: { begin_main_session: () => new Promise(() => {}) },
    });
    try {
      await stateIs(s.page, 'ready');
      const [probe, ...rest] = await s.fetches.entries(s.page);
      assert.deepEqual(rest, []);
      assert.deepEqual(
        { url: probe.url, method: probe.method, mode: probe.mode, cache: probe.cache, redirect: probe.redirect, hasSignal: probe.hasSignal },
        { url: `${SERVICE}/`, method: 'HEAD', mode: 'no-cors', cache: 'no-store', redirect: 'follow', hasSignal: true },
      );
      assert.deepEqual(s.service.hits, [{ method: 'HEAD', url: `${SERVICE}/` }]);
    } finally {
      await s.close();
    }
  });

  it('probes the public origin when the preferences cannot be read', async () => {
    const s = await openSplash({
      mode: 'reach',
      handlers: {
        get_preferences: () => {
          throw 'Preferences lock failed.';
        },
      },
    });
    try {
      await stateIs(s.page, 'ready');
      assert.deepEqual(s.service.hits, [{ method: 'HEAD', url: `${SERVICE}/` }]);
    } finally {
      await s.close();
    }
  });

  it('counts any HTTP status as reachable', async () => {
    for (const status of [200, 404, 500, 503]) {
      const s = await openSplash({ mode: 'reach' });
      s.service.status = status;
      try {
        await stateIs(s.page, 'ready');
      } finally {
        await s.close();
      }
    }
  });

  it('gives up on a silent service after 6000 ms', async () => {
    const s = await openSplash({ preferences: { preferred_locale: 'en' }, mode: 'hang' });
    try {
      await stateIs(s.page, 'connecting');
      const failed = new Promise((resolve) => s.page.on('requestfailed', (r) => resolve(r.failure()?.errorText)));
      await s.page.clock.runFor(5999);
      await settle(50);
      assert.equal((await view(s.page)).state, 'connecting');
      await s.page.clock.runFor(1);
      await stateIs(s.page, 'error');
      assert.equal((await view(s.page)).status, EXPECTED.en.unreachable);
      assert.match(await failed, /ABORTED/);
    } finally {
      await s.close();
    }
  });
});

describe('retry schedule', () => {
  it('waits 1200 ms, growing by 1.4 up to 8000 ms, while the service fails', async () => {
    const s = await openSplash({
      beforeGoto: ({ page }) =>
        page.addInitScript(() => {
          const original = window.setTimeout;
          window.__ktDelays = [];
          window.setTimeout = function recorded(fn, ms, ...rest) {
            window.__ktDelays.push(ms);
            return original.call(this, fn, ms, ...rest);
          };
        }),
    });
    try {
      await stateIs(s.page, 'error');
      for (const wait of FIRST_WAITS) {
        await expectNextAttemptAfter(s, wait);
        await stateIs(s.page, 'error');
      }
      // Each wait as handed to the timer, unrounded; the 6000 ms timers are
      // the probes' own abort timers.
      const delays = await s.page.evaluate(() => window.__ktDelays.filter((d) => d !== 6000));
      const expected = [...FIRST_WAITS, 8000];
      assert.equal(delays.length, expected.length, JSON.stringify(delays));
      delays.forEach((d, i) => assert.ok(Math.abs(d - expected[i]) < 1e-6, `wait ${i}: ${d}`));
      assert.equal(s.service.hits.length, FIRST_WAITS.length + 1);
    } finally {
      await s.close();
    }
  });

  it('does nothing but wait while the system is offline, then retries at once when it comes online', async () => {
    const s = await openSplash({ online: false, preferences: { preferred_locale: 'en' } });
    try {
      await stateIs(s.page, 'error');
      let v = await view(s.page);
      assert.equal(v.status, EXPECTED.en.offline);
      assert.equal(v.detail, EXPECTED.en.retryHint);
      assert.deepEqual(v.dot, ['dot-offline']);
      assert.equal(v.retryShown, true);

      // Three scheduled attempts, none of which sends anything.
      for (const wait of [1200, 1680, 2352]) {
        await s.page.clock.runFor(wait);
        await stateIs(s.page, 'error');
      }
      assert.equal(await fetchCount(s.page), 0);
      assert.deepEqual(s.service.hits, []);
      assert.equal((await view(s.page)).status, EXPECTED.en.offline);

      // Online: an attempt at once; the waits restart from 800 ms.
      await s.online.set(s.page, true);
      await waitForFetches(s.page, 1);
      await stateIs(s.page, 'error');
      v = await view(s.page);
      assert.equal(v.status, EXPECTED.en.unreachable);
      assert.deepEqual(v.dot, ['dot-online']);
      for (const wait of ONLINE_WAITS) {
        await expectNextAttemptAfter(s, wait);
        await stateIs(s.page, 'error');
      }
    } finally {
      await s.close();
    }
  });

  it('retry button starts an attempt now and resets the wait, but never a second one in parallel', async () => {
    const s = await openSplash({ mode: 'hang' });
    const clickRetry = () => s.page.evaluate(() => document.getElementById('retry-btn').click());
    try {
      await stateIs(s.page, 'connecting');
      await s.page.clock.runFor(6000); // first probe times out
      await stateIs(s.page, 'error');
      await s.page.clock.runFor(1200); // second attempt, next wait would be 1680
      await waitForFetches(s.page, 2);

      await clickRetry(); // while the second probe still runs
      await settle(50);
      assert.equal(await fetchCount(s.page), 2, 'no parallel probe');
      await s.page.clock.runFor(6000);
      await stateIs(s.page, 'error');
      s.service.mode = 'fail';
      await expectNextAttemptAfter(s, 1200);
      await stateIs(s.page, 'error');
      await expectNextAttemptAfter(s, 1680);
      await stateIs(s.page, 'error');

      // From the error state: an attempt at once, then 1200 ms again.
      await clickRetry();
      await waitForFetches(s.page, 5);
      await stateIs(s.page, 'error');
      await expectNextAttemptAfter(s, 1200);
    } finally {
      await s.close();
    }
  });

  it('"offline" during an attempt shows the offline state but neither stops it nor moves the timer', async () => {
    const s = await openSplash({ mode: 'hang', preferences: { preferred_locale: 'en' } });
    try {
      await stateIs(s.page, 'connecting');
      await s.online.set(s.page, false);
      const v = await view(s.page);
      assert.equal(v.state, 'error');
      assert.equal(v.status, EXPECTED.en.offline);
      assert.equal(v.retryShown, true);
      // The probe under way runs out and its failure is the offline one.
      await s.page.clock.runFor(6000);
      await waitFor(s.page, () => !document.getElementById('retry-btn').hidden);
      assert.equal((await view(s.page)).status, EXPECTED.en.offline);
      assert.equal(s.service.hits.length, 1);
    } finally {
      await s.close();
    }
  });
});

describe('hand-over', () => {
  it('fades, then calls begin_main_session 220 ms later, then stays put', async () => {
    const s = await openSplash({ mode: 'reach', preferences: { preferred_locale: 'en' } });
    try {
      await stateIs(s.page, 'ready');
      const v = await view(s.page);
      assert.equal(v.fading, true);
      const fade = await s.page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('splash'));
        return { property: style.transitionProperty, duration: style.transitionDuration, timing: style.transitionTimingFunction };
      });
      assert.deepEqual(fade, { property: 'opacity', duration: '0.4s', timing: 'ease' });

      await s.page.clock.runFor(219);
      await settle(30);
      assert.deepEqual(s.invoke.commands(), ['get_preferences']);
      await s.page.clock.runFor(1);
      await waitFor(s.page, () => window.__ktInvokeLog.some((c) => c.command === 'begin_main_session'));
      const [probe] = await s.fetches.entries(s.page);
      const begin = await s.page.evaluate(() => window.__ktInvokeLog.find((c) => c.command === 'begin_main_session'));
      assert.equal(begin.at - probe.at, 220);
      assert.deepEqual(begin.args, {});

      // Success: nothing more happens, whatever the events.
      await s.online.set(s.page, false);
      await s.online.set(s.page, true);
      await s.page.clock.runFor(30000);
      await settle(30);
      const later = await view(s.page);
      assert.equal(later.state, 'ready');
      assert.equal(later.status, EXPECTED.en.ready);
      assert.equal(s.service.hits.length, 1);
      assert.equal(s.invoke.callsOf('begin_main_session').length, 1);
    } finally {
      await s.close();
    }
  });

  it('ignores "offline" during the fade', async () => {
    const s = await openSplash({ mode: 'reach', preferences: { preferred_locale: 'en' } });
    try {
      await stateIs(s.page, 'ready');
      await s.online.set(s.page, false);
      const v = await view(s.page);
      assert.equal(v.state, 'ready');
      assert.equal(v.status, EXPECTED.en.ready);
      assert.deepEqual(v.dot, ['dot-ready']);
      assert.equal(v.retryShown, false);
      assert.equal(v.fading, true);
      await s.page.clock.runFor(220);
      await waitFor(s.page, () => window.__ktInvokeLog.some((c) => c.command === 'begin_main_session'));
    } finally {
      await s.close();
    }
  });

  it('a rejected begin_main_session shows the unreachable state, not its text, and retries', async () => {
    for (const rejection of ['Main window not available.', new PageError('Desktop routes must stay on the configured Keltrove origin.')]) {
      const s = await openSplash({
        mode: 'reach',
        preferences: { preferred_locale: 'en' },
        handlers: {
          begin_main_session: () => {
            throw rejection;
          },
        },
      });
      try {
        await stateIs(s.page, 'ready');
        await s.page.clock.runFor(220);
        await stateIs(s.page, 'error');
        const v = await view(s.page);
        assert.equal(v.fading, false);
        assert.equal(v.status, EXPECTED.en.unreachable);
        assert.equal(v.detail, EXPECTED.en.retryHint);
        assert.equal(v.retryShown, true);
        assert.deepEqual(v.dot, ['dot-ready'], 'indicator keeps showing ready');
        const body = await s.page.textContent('body');
        assert.ok(!body.includes('Main window') && !body.includes('Desktop routes'), 'native text never shown');

        // Next attempt after the current wait; it may hand over again.
        s.service.mode = 'fail';
        await expectNextAttemptAfter(s, 1200);
        await stateIs(s.page, 'error');
        await expectNextAttemptAfter(s, 1680);
      } finally {
        await s.close();
      }
    }
  });

  it('hands over after a rejection once the service is back', async () => {
    const attempt = deferred();
    let calls = 0;
    const s = await openSplash({
      mode: 'reach',
      handlers: {
        begin_main_session: () => {
          calls += 1;
          if (calls === 1) throw 'Main window not available.';
          attempt.resolve();
          return true;
        },
      },
    });
    try {
      await stateIs(s.page, 'ready');
      await s.page.clock.runFor(220);
      await stateIs(s.page, 'error');
      await s.page.clock.runFor(1200);
      await stateIs(s.page, 'ready');
      await s.page.clock.runFor(220);
      await attempt.promise;
      assert.equal((await view(s.page)).fading, true);
    } finally {
      await s.close();
    }
  });
});

describe('look', () => {
  // 683x384 is a 1366x768 screen at twice the size. In the error state, the
  // tallest, every line of the centre block is inside the window and clear
  // of the footer, in each language.
  it('the centre block stays clear of the footer in a short window', async () => {
    const cases = [];
    for (const viewport of [{ width: 683, height: 384 }, { width: 1200, height: 800 }]) {
      for (const locale of Object.keys(EXPECTED)) cases.push({ viewport, locale });
    }
    for (const { viewport, locale } of cases) {
      const s = await openSplash({ preferences: { preferred_locale: locale } });
      try {
        await s.page.setViewportSize(viewport);
        await stateIs(s.page, 'error');
        const boxes = await s.page.evaluate(() => {
          const box = (selector) => {
            const r = document.querySelector(selector).getBoundingClientRect();
            return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
          };
          return {
            window: { width: window.innerWidth, height: window.innerHeight },
            foot: box('.splash-foot > #conn-text'),
            parts: ['.logo-stack', '.brand', '.brand-sub', '#status', '#status-detail', '#retry-btn'].map((sel) => ({
              sel,
              ...box(sel),
            })),
          };
        });
        const where = `${locale} at ${viewport.width}x${viewport.height}`;
        for (const part of boxes.parts) {
          assert.ok(part.top >= 0 && part.bottom <= boxes.window.height, `${part.sel} leaves the window (${where})`);
          assert.ok(part.left >= 0 && part.right <= boxes.window.width, `${part.sel} leaves the window (${where})`);
          assert.ok(part.bottom <= boxes.foot.top, `${part.sel} reaches the footer: ${part.bottom} > ${boxes.foot.top} (${where})`);
        }
        assert.ok(boxes.foot.bottom <= boxes.window.height, `the footer leaves the window (${where})`);
      } finally {
        await s.close();
      }
    }
  });

  it('error state screenshot', async () => {
    const s = await openSplash({ preferences: { preferred_locale: 'en' } });
    try {
      await stateIs(s.page, 'error');
      // Headless frames do not always advance the colour transitions; show
      // their end state.
      await screenshot(s.page, 'splash-error', { animations: 'disabled' });
    } finally {
      await s.close();
    }
  });
});
