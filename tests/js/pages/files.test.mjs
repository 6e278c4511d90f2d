// The embedded page set: its files, their markup hooks and the shared script.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BUILD_CONSTANTS, DIST_DIR, launchBrowser, openPage, substitute } from '../harness.mjs';

const PAGE_FILES = [
  'assets/core-CpHDeAaJ.js',
  'assets/main-CRCGmm0Q.js',
  'assets/main-D4XmckDZ.css',
  'assets/splash-CB6hn6u4.css',
  'assets/splash-CkoOupPB.js',
  'index.html',
  'splash.html',
];

async function listFiles(dir, prefix = '') {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...(await listFiles(path.join(dir, entry.name), rel)));
    else out.push(rel);
  }
  return out.sort();
}

const read = (rel) => readFile(path.join(DIST_DIR, rel), 'utf8');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('page set', () => {
  it('holds exactly the seven page files', async () => {
    assert.deepEqual(await listFiles(DIST_DIR), PAGE_FILES);
  });

  it('uses only the three build placeholders, and all of them get replaced', async () => {
    const known = new Set(Object.keys(BUILD_CONSTANTS));
    for (const rel of PAGE_FILES) {
      const text = await read(rel);
      for (const [placeholder] of text.matchAll(/__KT_[A-Z0-9_]+__/g)) {
        assert.ok(known.has(placeholder), `${rel}: unknown placeholder ${placeholder}`);
      }
      assert.doesNotMatch(substitute(text), /__KT_/, rel);
    }
  });

  it('page scripts import the shared script by its relative path', async () => {
    for (const rel of ['assets/splash-CkoOupPB.js', 'assets/main-CRCGmm0Q.js']) {
      const imports = [...(await read(rel)).matchAll(/^import .* from '([^']+)';$/gm)].map((m) => m[1]);
      assert.deepEqual(imports, ['./core-CpHDeAaJ.js'], rel);
    }
  });

  it('each page loads its script as a module, preloads the shared script and links its style sheet', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    try {
      for (const [file, script, style] of [
        ['splash.html', '/assets/splash-CkoOupPB.js', '/assets/splash-CB6hn6u4.css'],
        ['index.html', '/assets/main-CRCGmm0Q.js', '/assets/main-D4XmckDZ.css'],
      ]) {
        await page.setContent(substitute(await read(file)));
        const head = await page.evaluate(() => ({
          scripts: [...document.querySelectorAll('script')].map((s) => [s.getAttribute('type'), s.hasAttribute('crossorigin'), s.getAttribute('src')]),
          preloads: [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => [l.hasAttribute('crossorigin'), l.getAttribute('href')]),
          styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')),
          lang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: document.querySelector('meta[name="viewport"]')?.content,
          title: document.title,
        }));
        assert.deepEqual(head.scripts, [['module', true, script]], file);
        assert.deepEqual(head.preloads, [[true, '/assets/core-CpHDeAaJ.js']], file);
        assert.deepEqual(head.styles, [style], file);
        assert.equal(head.lang, 'de', file);
        assert.equal(head.charset, 'UTF-8', file);
        assert.equal(head.viewport, 'width=device-width, initial-scale=1.0', file);
        assert.equal(head.title, file === 'splash.html' ? 'Keltrove' : 'Keltrove Sync Center', file);
      }

      await page.setContent(substitute(await read('index.html')));
      assert.deepEqual(
        await page.evaluate(() => [...document.body.children].map((e) => [e.tagName, e.id, e.innerHTML])),
        [['DIV', 'app', '']],
      );
    } finally {
      await context.close();
    }
  });

  it('the start page carries its hooks in their first state', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    try {
      await page.setContent(substitute(await read('splash.html')));
      const markup = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const root = q('#splash');
        const center = q('main.splash-center');
        const mark = q('.logo-stack svg.logo-mark');
        const retry = q('#retry-btn');
        return {
          root: [root.tagName, root.className, root.hasAttribute('data-state')],
          decoration: [...document.querySelectorAll('.bg-grid, .orb')].map((e) => [e.className, e.getAttribute('aria-hidden')]),
          center: [center.getAttribute('role'), center.getAttribute('aria-live')],
          logo: [...q('.logo-stack').children].map((e) => e.getAttribute('class')),
          mark: [mark.getAttribute('width'), mark.getAttribute('height'), mark.getAttribute('viewBox')],
          gradient: [...document.querySelectorAll('#kt-grad stop')].map((s) => [s.getAttribute('offset'), s.getAttribute('stop-color')]),
          brand: q('h1.brand').textContent,
          sub: q('.brand-sub').textContent,
          status: [q('#status').className, !!q('#status .status-spinner .spinner-arc'), q('#status-text').textContent],
          detail: [q('#status-detail').hidden, q('#status-detail').textContent],
          retry: [retry.type, retry.hidden, retry.textContent.trim(), retry.querySelector('svg').getAttribute('width'), retry.querySelector('svg').getAttribute('height')],
          foot: [q('.splash-foot #conn-dot').className, q('.splash-foot #conn-text').textContent],
        };
      });
      assert.deepEqual(markup, {
        root: ['DIV', 'splash', false],
        decoration: [
          ['bg-grid', 'true'],
          ['orb orb-a', 'true'],
          ['orb orb-b', 'true'],
          ['orb orb-c', 'true'],
        ],
        center: ['status', 'polite'],
        logo: ['logo-glow', 'logo-ring', 'logo-mark'],
        mark: ['68', '68', '0 0 64 64'],
        gradient: [
          ['0', '#a78bfa'],
          ['0.55', '#7c3aed'],
          ['1', '#4f46e5'],
        ],
        brand: BUILD_CONSTANTS.__KT_PUBLIC_HOST__,
        sub: 'Zero-knowledge encrypted cloud',
        status: ['status', true, `Verbinde mit ${BUILD_CONSTANTS.__KT_PUBLIC_HOST__}…`],
        detail: [true, ''],
        retry: ['button', true, 'Erneut versuchen', '14', '14'],
        foot: ['dot dot-online', 'Initialisiere…'],
      });
    } finally {
      await context.close();
    }
  });
});

describe('shared script', () => {
  async function openBlank(options = {}) {
    const session = await openPage(browser, {
      ...options,
      serve: {
        files: {
          '/blank.html': '<!doctype html><meta charset="utf-8"><title>blank</title>',
          '/assets/core-CpHDeAaJ.js': await read('assets/core-CpHDeAaJ.js'),
          '/assets/extra.js': 'export const extra = 1;',
        },
      },
    });
    await session.goto('/blank.html');
    return session;
  }

  it('invokeCommand hands command, arguments and options to the bridge unchanged', async () => {
    const s = await openBlank({
      handlers: {
        echo: (args) => ({ got: args }),
        fails: () => {
          throw 'Drive lock failed.';
        },
      },
    });
    try {
      const result = await s.page.evaluate(async () => {
        const { invokeCommand } = await import('/assets/core-CpHDeAaJ.js');
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error, isText: typeof error === 'string' }));
        return {
          withArgs: await settle(invokeCommand('echo', { path: '/x', n: 1 }, { headers: { a: 'b' } })),
          noArgs: await settle(invokeCommand('echo')),
          fails: await settle(invokeCommand('fails', {})),
          log: window.__ktInvokeLog.map(({ command, args, options }) => ({ command, args, options: options ?? null })),
        };
      });
      assert.deepEqual(result, {
        withArgs: { value: { got: { path: '/x', n: 1 } } },
        noArgs: { value: { got: {} } },
        fails: { error: 'Drive lock failed.', isText: true },
        log: [
          { command: 'echo', args: { path: '/x', n: 1 }, options: { headers: { a: 'b' } } },
          { command: 'echo', args: {}, options: null },
          { command: 'fails', args: {}, options: null },
        ],
      });
    } finally {
      await s.close();
    }
  });

  it('invokeCommand rejects when there is no bridge', async () => {
    const s = await openBlank();
    try {
      const outcome = await s.page.evaluate(async () => {
        delete window.__TRELLIS_INTERNALS__;
        const { invokeCommand } = await import('/assets/core-CpHDeAaJ.js');
        return invokeCommand('get_preferences').then(() => 'resolved', () => 'rejected');
      });
      assert.equal(outcome, 'rejected');
    } finally {
      await s.close();
    }
  });

  it('fetches module preloads itself where the engine has no module preloading', async () => {
    const s = await openBlank();
    // The engine would preload the link by itself as a script; the fallback
    // shows up as a fetch.
    const fetched = [];
    s.page.on('request', (r) => {
      if (r.url().endsWith('/assets/extra.js')) fetched.push(r.resourceType());
    });
    try {
      await s.page.evaluate(async () => {
        const original = DOMTokenList.prototype.supports;
        DOMTokenList.prototype.supports = function supports(token) {
          return token === 'modulepreload' ? false : original.call(this, token);
        };
        await import('/assets/core-CpHDeAaJ.js');
        // Added after the script ran: the fallback watches for new links.
        const link = document.createElement('link');
        link.rel = 'modulepreload';
        link.href = '/assets/extra.js';
        document.head.append(link);
      });
      const deadline = Date.now() + 3000;
      while (!fetched.includes('fetch') && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.ok(fetched.includes('fetch'), JSON.stringify(fetched));
    } finally {
      await s.close();
    }
  });
});
