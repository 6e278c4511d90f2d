// The offline overlay script in a real browser: structure, languages,
// offline/online handling, the reachability probe, retry and the watchdog.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { launchBrowser, screenshot, settle, waitFor } from "../harness.mjs";
import { FETCH_OUTCOMES, HOST, ORIGIN, desktopUrl, html, openScriptPage, scriptSource } from "./script_harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PAGE = desktopUrl("/dashboard/files");

const TEXTS = {
  de: {
    title: "Keine Verbindung",
    body: `${HOST} ist gerade nicht erreichbar. Sobald die Verbindung steht, geht es automatisch weiter.`,
    pill: "Verbindung wird wiederhergestellt\u2026",
    retry: "Jetzt erneut versuchen",
  },
  en: {
    title: "No connection",
    body: `${HOST} is not reachable right now. We will resume as soon as the connection is back.`,
    pill: "Reconnecting\u2026",
    retry: "Retry now",
  },
  es: {
    title: "Sin conexión",
    body: `${HOST} no está disponible. Continuaremos automáticamente en cuanto vuelva la conexión.`,
    pill: "Reconectando\u2026",
    retry: "Reintentar",
  },
  pt: {
    title: "Sem ligação",
    body: `${HOST} não está disponível. Vamos continuar assim que a ligação voltar.`,
    pill: "A reconectar\u2026",
    retry: "Tentar novamente",
  },
};

// How the probe requests are answered: "ok" (200), "error" (503), "down"
// (network error) or "hang" (never answered).
function probeSwitch(initial = "ok") {
  const state = { mode: initial, heads: 0 };
  state.intercept = async (route, url) => {
    if (route.request().method() !== "HEAD") {
      return false;
    }
    state.heads += 1;
    assert.equal(url.href, `${ORIGIN}/`);
    if (state.mode === "hang") {
      return true;
    }
    if (state.mode === "down") {
      await route.abort("internetdisconnected");
    } else {
      await route.fulfill({ status: state.mode === "ok" ? 200 : 503, body: "" });
    }
    return true;
  };
  return state;
}

const overlayState = (page) =>
  page.evaluate(() => {
    const root = document.querySelector(".kt-offline-root");
    return {
      flag: window.__ktOfflineOverlay.isVisible(),
      display: root && root.style.display,
      attached: Boolean(root && root.isConnected),
    };
  });

const SHOWN = { flag: true, display: "flex", attached: true };
const HIDDEN = { flag: false, display: "none", attached: true };

const texts = (page) =>
  page.evaluate(() => ({
    title: document.getElementById("kt-offline-title").textContent,
    body: document.getElementById("kt-offline-body").textContent,
    pill: document.getElementById("kt-offline-pill-text").textContent,
    retry: document.getElementById("kt-offline-retry").textContent,
  }));

describe("overlay document", () => {
  test("installs hidden, once per document, with its fixed structure", async () => {
    // A second copy of the script in the same document must not install again.
    const { context, page } = await openScriptPage(browser, { before: scriptSource("offline_overlay") });
    await page.goto(PAGE);
    const shape = await page.evaluate(() => {
      const roots = document.querySelectorAll(".kt-offline-root");
      const root = roots[0];
      const style = document.getElementById("kt-offline-style");
      const svg = root.querySelector(".kt-offline-mark .badge svg");
      return {
        installed: window.__ktOfflineOverlayInstalled,
        api: Object.keys(window.__ktOfflineOverlay).sort(),
        roots: roots.length,
        styles: document.querySelectorAll("#kt-offline-style").length,
        styleParent: style.parentElement === document.documentElement,
        rootParent: root.parentElement === document.body,
        role: root.getAttribute("role"),
        live: root.getAttribute("aria-live"),
        display: root.style.display,
        children: Array.from(root.children, (c) => [c.className, c.getAttribute("aria-hidden")]),
        center: Array.from(root.querySelector(".kt-offline-center").children, (c) => `${c.tagName}.${c.className}#${c.id}`),
        mark: Array.from(root.querySelector(".kt-offline-mark").children, (c) => c.className),
        svg: [svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("viewBox"), svg.getAttribute("aria-hidden")],
        stops: Array.from(svg.querySelectorAll("#kt-off-grad stop"), (s) => [s.getAttribute("offset"), s.getAttribute("stop-color")]),
        pill: Array.from(root.querySelector("#kt-offline-pill").children, (c) => c.className || `#${c.id}`),
        button: root.querySelector("#kt-offline-retry").type,
        keyframes: Array.from(style.sheet.cssRules)
          .filter((r) => r instanceof CSSKeyframesRule)
          .map((r) => r.name)
          .sort(),
      };
    });
    assert.deepEqual(shape, {
      installed: true,
      api: ["hide", "isVisible", "show"],
      roots: 1,
      styles: 1,
      styleParent: true,
      rootParent: true,
      role: "alertdialog",
      live: "assertive",
      display: "none",
      children: [
        ["kt-offline-grid", "true"],
        ["kt-offline-orb kt-offline-orb-a", "true"],
        ["kt-offline-orb kt-offline-orb-b", "true"],
        ["kt-offline-center", null],
      ],
      center: [
        "DIV.kt-offline-mark#",
        "H1.kt-offline-title#kt-offline-title",
        "P.kt-offline-body#kt-offline-body",
        "DIV.kt-offline-pill#kt-offline-pill",
        "BUTTON.kt-offline-retry#kt-offline-retry",
      ],
      mark: ["glow", "ring", "badge"],
      svg: ["42", "42", "0 0 64 64", "true"],
      stops: [
        ["0%", "#a78bfa"],
        ["55%", "#7c3aed"],
        ["100%", "#4f46e5"],
      ],
      pill: ["arc", "#kt-offline-pill-text"],
      button: "button",
      keyframes: [
        "kt-offline-fadein",
        "kt-offline-grid",
        "kt-offline-orb-a",
        "kt-offline-orb-b",
        "kt-offline-pulse",
        "kt-offline-spin",
      ],
    });
    await context.close();
  });

  test("covers the whole window above everything when shown", async () => {
    const { context, page } = await openScriptPage(browser, {
      pages: { "/dashboard/files": html({ lang: "de", body: `<div style="position:fixed;inset:0;z-index:99999">app</div>` }) },
      clock: true,
    });
    await page.goto(PAGE);
    await page.evaluate(() => window.__ktOfflineOverlay.show());
    const box = await page.evaluate(() => {
      const root = document.querySelector(".kt-offline-root");
      const r = root.getBoundingClientRect();
      const cs = getComputedStyle(root);
      return {
        rect: [r.left, r.top, r.width, r.height],
        zIndex: cs.zIndex,
        position: cs.position,
        onTop: document.elementFromPoint(5, 5).closest(".kt-offline-root") === root,
      };
    });
    assert.deepEqual(box, { rect: [0, 0, 1200, 800], zIndex: "2147483647", position: "fixed", onTop: true });
    await screenshot(page, "offline-overlay", { animations: "disabled" });
    await page.evaluate(() => window.__ktOfflineOverlay.hide());
    assert.deepEqual(await overlayState(page), HIDDEN);
    await context.close();
  });
});

describe("the page beneath", () => {
  test("is marked covered while the overlay shows, and its own animations hold still", async () => {
    const spinner = `<style>@keyframes app-spin{to{transform:rotate(360deg);}}
      .app-spin,.app-spin::after{animation:app-spin 1s linear infinite;}.app-spin::after{content:"";}</style>
      <main><div class="app-spin"><span class="app-spin"></span></div></main>`;
    const { context, page } = await openScriptPage(browser, {
      pages: { "/dashboard/files": html({ lang: "de", body: spinner }) },
    });
    await page.goto(PAGE);
    const look = () => page.evaluate(() => ({
      mark: document.documentElement.getAttribute("data-kt-offline-overlay"),
      page: [...document.querySelectorAll(".app-spin")].map((e) => getComputedStyle(e).animationPlayState)
        .concat(getComputedStyle(document.querySelector("div.app-spin"), "::after").animationPlayState),
      overlay: getComputedStyle(document.querySelector(".kt-offline-mark .ring")).animationPlayState,
    }));
    const running = { mark: null, page: ["running", "running", "running"], overlay: "running" };
    assert.deepEqual(await look(), running);
    await page.evaluate(() => window.__ktOfflineOverlay.show());
    assert.deepEqual(await look(), { mark: "shown", page: ["paused", "paused", "paused"], overlay: "running" });
    await page.evaluate(() => window.__ktOfflineOverlay.hide());
    assert.deepEqual(await look(), running);
    await context.close();
  });
});

describe("overlay texts", () => {
  // lang attribute (null: none) -> language of the texts
  const LANGS = [
    ["de", "de"],
    ["en", "en"],
    ["EN-us", "en"],
    ["es-MX", "es"],
    ["pt-BR", "pt"],
    ["pt", "pt"],
    ["fr", "de"],
    ["e", "de"],
    ["", "de"],
    [null, "de"],
  ];

  test("follow the page's language at each show, German otherwise", async () => {
    const { context, page } = await openScriptPage(browser);
    await page.goto(PAGE);
    for (const [lang, expected] of LANGS) {
      const shown = await page.evaluate((l) => {
        if (l === null) document.documentElement.removeAttribute("lang");
        else document.documentElement.setAttribute("lang", l);
        window.__ktOfflineOverlay.show();
        return {
          title: document.getElementById("kt-offline-title").textContent,
          body: document.getElementById("kt-offline-body").textContent,
          pill: document.getElementById("kt-offline-pill-text").textContent,
          retry: document.getElementById("kt-offline-retry").textContent,
        };
      }, lang);
      assert.deepEqual(shown, TEXTS[expected], `lang ${lang}`);
    }
    // The ellipsis is the one character U+2026.
    assert.equal([...(await texts(page)).pill].at(-1).codePointAt(0), 0x2026);
    await context.close();
  });
});

describe("offline and online", () => {
  test("a page loaded offline shows at once; back online, the probe hides it", async () => {
    const probes = probeSwitch("ok");
    const { context, page } = await openScriptPage(browser, {
      pages: { "/dashboard/files": html({ lang: "pt-BR" }) },
      intercept: probes.intercept,
      before: FETCH_OUTCOMES,
    });
    await context.setOffline(true);
    await page.goto(PAGE);
    assert.deepEqual(await overlayState(page), SHOWN);
    assert.deepEqual(await texts(page), TEXTS.pt);

    await context.setOffline(false);
    await waitFor(page, () => !window.__ktOfflineOverlay.isVisible(), undefined, { message: "overlay hidden" });
    assert.deepEqual(await overlayState(page), HIDDEN);
    const [probe] = await page.evaluate(() => window.__ktProbeLog);
    assert.deepEqual(
      { url: probe.url, method: probe.method, cache: probe.cache, credentials: probe.credentials, outcome: probe.outcome },
      { url: `${ORIGIN}/`, method: "HEAD", cache: "no-store", credentials: "omit", outcome: "response 200" }
    );
    await context.close();
  });

  test("the probe sends no cookies", async () => {
    const probes = probeSwitch("ok");
    let cookie = "unset";
    const { context, page } = await openScriptPage(browser, {
      intercept: async (route, url) => {
        if (route.request().method() === "HEAD") {
          cookie = (await route.request().allHeaders()).cookie ?? null;
        }
        return probes.intercept(route, url);
      },
    });
    await context.addCookies([{ name: "session", value: "s3cr3t", url: ORIGIN }]);
    await page.goto(PAGE);
    await page.evaluate(() => window.__ktOfflineOverlay.show());
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await waitFor(page, () => !window.__ktOfflineOverlay.isVisible(), undefined, { message: "overlay hidden" });
    assert.equal(cookie, null);
    await context.close();
  });

  test("going offline shows it; while offline the re-probes send nothing", async () => {
    const probes = probeSwitch("ok");
    const { context, page } = await openScriptPage(browser, { intercept: probes.intercept, clock: true });
    await page.goto(PAGE);
    assert.deepEqual(await overlayState(page), HIDDEN);
    await context.setOffline(true);
    await waitFor(page, () => window.__ktOfflineOverlay.isVisible(), undefined, { message: "overlay shown" });
    await page.clock.runFor(3500 * 3);
    await settle();
    assert.equal(probes.heads, 0);
    assert.deepEqual(await overlayState(page), SHOWN);
    await context.close();
  });

  test("an error status counts as reachable; a dead origin keeps it up until the next re-probe answers", async () => {
    const probes = probeSwitch("down");
    const { context, page } = await openScriptPage(browser, { intercept: probes.intercept, clock: true, before: FETCH_OUTCOMES });
    await page.goto(PAGE);
    await context.setOffline(true);
    await waitFor(page, () => window.__ktOfflineOverlay.isVisible(), undefined, { message: "overlay shown" });
    await context.setOffline(false);
    await waitFor(page, () => window.__ktProbeLog.length === 1 && window.__ktProbeLog[0].outcome, undefined, { message: "first probe" });
    assert.deepEqual(await overlayState(page), SHOWN);

    probes.mode = "error";
    await page.clock.runFor(3500);
    await waitFor(page, () => !window.__ktOfflineOverlay.isVisible(), undefined, { message: "overlay hidden" });
    const outcomes = await page.evaluate(() => window.__ktProbeLog.map((p) => p.outcome));
    assert.deepEqual(outcomes, ["TypeError", "response 503"]);
    // Hidden, the overlay stops probing.
    await page.clock.runFor(3500 * 2);
    await settle();
    assert.equal(probes.heads, 2);
    await context.close();
  });

  test("a probe that gets no answer is aborted after 5 s", async () => {
    const probes = probeSwitch("hang");
    const { context, page, clockStart } = await openScriptPage(browser, { intercept: probes.intercept, clock: true, before: FETCH_OUTCOMES });
    await page.goto(PAGE);
    await page.evaluate(() => {
      window.__ktOfflineOverlay.show();
      window.dispatchEvent(new Event("online"));
    });
    await waitFor(page, () => window.__ktProbeLog.length === 1, undefined, { message: "probe sent" });
    await page.clock.runFor(4999);
    await settle();
    const pending = await page.evaluate(() => window.__ktProbeLog[0]);
    assert.equal(pending.outcome, undefined);
    await page.clock.runFor(1);
    const aborted = await waitFor(page, () => window.__ktProbeLog[0].outcome && window.__ktProbeLog[0], undefined, { message: "probe ended" });
    assert.equal(aborted.outcome, "AbortError");
    assert.equal(aborted.end - aborted.start, 5000);
    assert.equal(aborted.start, clockStart);
    assert.deepEqual(await overlayState(page), SHOWN);

    // The next re-probe gets an answer: the overlay goes.
    probes.mode = "ok";
    await page.clock.runFor(3500);
    await waitFor(page, () => !window.__ktOfflineOverlay.isVisible(), undefined, { message: "overlay hidden" });
    await context.close();
  });

  test("retry hides and reloads only when the origin answers", async () => {
    const probes = probeSwitch("down");
    const { context, page, documents } = await openScriptPage(browser, {
      intercept: probes.intercept,
      before: FETCH_OUTCOMES,
      clock: true,
    });
    await page.goto(PAGE);
    await page.evaluate(() => {
      window.__marker = true;
      window.__ktOfflineOverlay.show();
    });
    // Clicks elsewhere on the overlay do not probe.
    await page.click("#kt-offline-title");
    await page.click("#kt-offline-retry");
    await waitFor(page, () => window.__ktProbeLog.length === 1 && window.__ktProbeLog[0].outcome, undefined, { message: "probe" });
    await settle();
    assert.deepEqual(await overlayState(page), SHOWN);
    assert.equal(await page.evaluate(() => window.__marker), true);
    assert.equal(documents().length, 1);

    probes.mode = "ok";
    await Promise.all([page.waitForEvent("load"), page.click("#kt-offline-retry")]);
    assert.equal(await page.evaluate(() => window.__marker), undefined);
    assert.deepEqual(documents(), [`GET ${PAGE.slice(ORIGIN.length)}`, `GET ${PAGE.slice(ORIGIN.length)}`]);
    assert.deepEqual(await overlayState(page), HIDDEN);
    assert.equal(probes.heads, 2);
    await context.close();
  });
});

describe("watchdog", () => {
  // A stylesheet that never arrives keeps the document from completing.
  const STUCK_HEAD = `<link rel="stylesheet" href="/never.css">`;
  const hangStyles = async (route, url) => url.pathname === "/never.css";

  test("a page stuck loading with nothing in its body shows the overlay after 12 s", async () => {
    const { context, page } = await openScriptPage(browser, {
      pages: { "/dashboard/files": html({ head: STUCK_HEAD, body: "" }) },
      intercept: hangStyles,
      clock: true,
    });
    await page.goto(PAGE, { waitUntil: "domcontentloaded" });
    assert.deepEqual(
      await page.evaluate(() => [document.readyState, document.body.childElementCount]),
      ["interactive", 1]
    );
    await page.clock.runFor(12000);
    assert.deepEqual(await overlayState(page), HIDDEN);
    await page.clock.runFor(1500);
    assert.deepEqual(await overlayState(page), SHOWN);
    await context.close();
  });

  test("a slow page with content, and a finished empty page, never get it", async () => {
    for (const [name, options] of [
      ["slow with content", { pages: { "/dashboard/files": html({ head: STUCK_HEAD, body: "<p>files</p>" }) }, intercept: hangStyles }],
      ["finished, empty", { pages: { "/dashboard/files": html({ body: "" }) } }],
    ]) {
      const { context, page } = await openScriptPage(browser, { ...options, clock: true });
      await page.goto(PAGE, { waitUntil: "domcontentloaded" });
      await page.clock.runFor(15000);
      assert.deepEqual(await overlayState(page), HIDDEN, name);
      // Once the watchdog has given up it stays quiet, whatever happens.
      await page.evaluate(() => document.querySelectorAll("p").forEach((p) => p.remove()));
      await page.clock.runFor(15000);
      assert.deepEqual(await overlayState(page), HIDDEN, name);
      await context.close();
    }
  });
});
