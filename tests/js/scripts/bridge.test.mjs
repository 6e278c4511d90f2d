// The platform and bridge scripts in a real browser: desktop redirect, frame
// context, bridge objects and their commands, link and form decoration.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { launchBrowser } from "../harness.mjs";
import { CLIENT_SHELL, DESKTOP_QUERY, ORIGIN, desktopUrl, html, openScriptPage } from "./script_harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openPage = (options) => openScriptPage(browser, options);

async function bridges(page) {
  return page.evaluate(() => ({
    window: "keltroveDesktopBridge" in window ? typeof window.keltroveDesktopBridge : "absent",
    native: "__ktDesktopNativeBridge" in window ? typeof window.__ktDesktopNativeBridge : "absent",
  }));
}

const WINDOW_METHODS = [
  ["minimizeWindow", [], "minimize_main_window", {}],
  ["toggleMaximizeWindow", [], "toggle_main_maximize", {}],
  ["closeWindow", [], "close_main_window", {}],
  ["getWindowState", [], "get_main_window_state", {}],
];

const PAYLOAD = { accountKey: "acc-1", localFolder: "C:\\Sync", direction: "both" };
const NATIVE_METHODS = [
  ...WINDOW_METHODS,
  ["getPreferences", [], "get_preferences", {}],
  ["savePreferences", [{ web_base_url: ORIGIN }], "save_preferences", { preferences: { web_base_url: ORIGIN } }],
  ["getSyncSecret", ["acc-1"], "get_sync_secret", { accountKey: "acc-1" }],
  ["setSyncSecret", ["acc-1", "s3cr3t"], "set_sync_secret", { accountKey: "acc-1", secret: "s3cr3t" }],
  ["deleteSyncSecret", ["acc-1"], "delete_sync_secret", { accountKey: "acc-1" }],
  ["consumeLegacySyncSecret", [], "consume_legacy_sync_secret", {}],
  ["pickFolder", [], "pick_folder", {}],
  ["startSync", [PAYLOAD], "start_sync_runtime", { payload: PAYLOAD }],
  ["stopSync", [], "stop_sync_runtime", {}],
  ["getSyncConnection", [], "get_sync_connection", {}],
  ["removeSyncConnection", [], "remove_sync_connection", {}],
  ["syncNow", [{ direction: "down" }], "sync_now_runtime", { payload: { direction: "down" } }],
  ["syncNow", [], "sync_now_runtime", { payload: {} }],
  ["prepareDownloadTarget", ["a.txt", "D:\\Down"], "prepare_download_target", { fileName: "a.txt", directory: "D:\\Down" }],
  ["prepareDownloadTarget", ["a.txt"], "prepare_download_target", { fileName: "a.txt", directory: null }],
  ["prepareUpdateTarget", ["setup.exe"], "prepare_update_target", { fileName: "setup.exe" }],
  ["writeDownloadChunk", ["C:\\t\\a", "AAEC", true], "write_download_chunk", { path: "C:\\t\\a", dataBase64: "AAEC", append: true }],
  ["abortDownloadFile", ["C:\\t\\a"], "abort_download_file", { path: "C:\\t\\a" }],
  ["openDownloadsFolder", ["C:\\t\\a"], "open_downloads_folder", { path: "C:\\t\\a" }],
  ["setMainWindowProgress", ["normal", 42], "set_main_window_progress", { status: "normal", progress: 42 }],
  ["showSystemNotification", ["Hi", "There"], "show_system_notification", { title: "Hi", body: "There" }],
  ["getRuntimeInfo", [], "get_runtime_info", {}],
  ["getAutostartEnabled", [], "get_autostart_enabled", {}],
  ["setAutostartEnabled", [false], "set_autostart_enabled", { enabled: false }],
  ["installDownloadedUpdate", ["C:\\u.exe"], "install_downloaded_update", { path: "C:\\u.exe" }],
  ["installDownloadedUpdateAndQuit", ["C:\\u.exe"], "install_downloaded_update_and_quit", { path: "C:\\u.exe" }],
  ["quitApp", [], "quit_app", {}],
  ["restartApp", [], "restart_app", {}],
  ["navigateMainWindow", ["/dashboard/upload"], "navigate_main_window", { route: "/dashboard/upload" }],
  ["startDrive", [{ accountKey: "acc-1", umkBase64: "dW1r" }], "start_webdav_drive", { payload: { accountKey: "acc-1", umkBase64: "dW1r" } }],
  ["stopDrive", [], "stop_webdav_drive", {}],
  ["getDriveStatus", [], "get_webdav_drive_status", {}],
  ["mountDrive", [], "mount_webdav_drive", {}],
  ["mountNetworkDrive", [], "mount_webdav_network_drive", {}],
  ["removeCloudDrive", [], "remove_cloud_drive", {}],
];

describe("desktop redirect", () => {
  test("a dashboard page replaces itself once with the desktop flags and gets both bridges", async () => {
    const { context, page, documents } = await openPage({
      pages: {
        "/dashboard/files": html({
          head: `<script>window.__first = [document.documentElement.getAttribute("data-kt-desktop-platform"),
            window.__ktDesktopPlatform, typeof window.keltroveDesktopBridge];</script>`,
        }),
      },
    });
    await page.goto(`${ORIGIN}/dashboard/files`);
    await page.waitForURL(desktopUrl("/dashboard/files"));
    await page.waitForLoadState("load");
    assert.deepEqual(documents(), ["GET /dashboard/files", `GET /dashboard/files?${DESKTOP_QUERY}`]);
    // The platform marks and the bridge exist before the page's own first script.
    assert.deepEqual(await page.evaluate(() => window.__first), ["windows", "windows", "object"]);
    assert.deepEqual(await bridges(page), { window: "object", native: "object" });
    await context.close();
  });

  // path and query as loaded -> the address the page ends up on
  const CASES = [
    ["/dashboard/files?a=1&desktop_client=0&b=2", `/dashboard/files?a=1&desktop_client=1&b=2&client_shell=${CLIENT_SHELL}`],
    ["/dashboard/files?client_shell=other&desktop_client=1", `/dashboard/files?client_shell=${CLIENT_SHELL}&desktop_client=1`],
    [`/dashboard/files?client_shell=${CLIENT_SHELL}&desktop_client=1`, null],
    [`/dashboard?${DESKTOP_QUERY}&desktop_client=1`, `/dashboard?${DESKTOP_QUERY}`],
    ["/dashboard/files?q=a%20b", `/dashboard/files?q=a+b&${DESKTOP_QUERY}`],
    ["/settings", `/settings?${DESKTOP_QUERY}`],
    ["/shared", `/shared?${DESKTOP_QUERY}`],
    ["/share/abc", null],
    ["/u/x/y", null],
    ["/embed", null],
    ["/dashboard/files?desktop_frame=TRUE", null],
    ["/dashboard/files?desktop_dialog=yes", null],
    ["/dashboard/files?desktop_frame=on&desktop_frame=0", null],
    // The page-side rule does not trim, so this one is decorated.
    ["/dashboard/files?desktop_frame=%20on", `/dashboard/files?desktop_frame=+on&${DESKTOP_QUERY}`],
  ];
  for (const [start, end] of CASES) {
    test(`${start} ${end ? "ends on " + end : "is left alone"}`, async () => {
      const { context, page, documents } = await openPage();
      await page.goto(ORIGIN + start);
      if (end) {
        await page.waitForURL(ORIGIN + end);
      }
      await page.waitForLoadState("load");
      // Give a second replacement the chance to show up.
      await page.waitForTimeout(150);
      assert.equal(page.url(), ORIGIN + (end ?? start));
      assert.deepEqual(documents(), end ? [`GET ${start}`, `GET ${end}`] : [`GET ${start}`]);
      await context.close();
    });
  }
});

describe("bridge objects", () => {
  // address that needs no redirect -> [window bridge, full bridge]
  const CASES = [
    [`/dashboard?${DESKTOP_QUERY}`, ["object", "object"]],
    [`/dashboard/files/deep?${DESKTOP_QUERY}`, ["object", "object"]],
    [`/dashboardx?${DESKTOP_QUERY}`, ["object", "absent"]],
    [`/settings?${DESKTOP_QUERY}`, ["object", "absent"]],
    ["/share/abc", ["object", "absent"]],
    ["/dashboard/files?desktop_frame=1", ["absent", "absent"]],
    ["/dashboard/files?desktop_dialog=1", ["absent", "absent"]],
    ["/dashboard/files?desktop_frame=TRUE", ["object", "object"]],
    ["/dashboard/files?desktop_dialog=yes", ["object", "object"]],
  ];
  for (const [path, [windowBridge, nativeBridge]] of CASES) {
    test(`${path}: window bridge ${windowBridge}, full bridge ${nativeBridge}`, async () => {
      // Where the bridges are withheld, globals left by anyone else go too.
      const stale = windowBridge === "absent";
      const { context, page, documents } = await openPage({
        before: stale ? `window.keltroveDesktopBridge = "stale"; window.__ktDesktopNativeBridge = "stale";` : undefined,
      });
      await page.goto(ORIGIN + path);
      assert.deepEqual(await bridges(page), { window: windowBridge, native: nativeBridge });
      assert.deepEqual(documents(), [`GET ${path}`]);
      await context.close();
    });
  }

  test("a global that cannot be deleted is set to undefined on a frame-context page", async () => {
    const { context, page } = await openPage({
      before: `Object.defineProperty(window, "keltroveDesktopBridge", { value: "stale", writable: true, configurable: false });`,
    });
    await page.goto(`${ORIGIN}/dashboard/files?desktop_frame=1`);
    assert.equal(await page.evaluate(() => "keltroveDesktopBridge" in window), true);
    assert.equal(await page.evaluate(() => window.keltroveDesktopBridge), undefined);
    assert.equal(await page.evaluate(() => "__ktDesktopNativeBridge" in window), false);
    await context.close();
  });

  test("a frame below the page gets neither bridge, the page keeps both", async () => {
    const inner = `/dashboard/files?${DESKTOP_QUERY}`;
    const { context, page } = await openPage({
      pages: { "/dashboard/host": html({ body: `<iframe src="${inner}"></iframe>` }) },
    });
    await page.goto(desktopUrl("/dashboard/host"));
    await page.waitForLoadState("load");
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.equal(frame.url(), ORIGIN + inner);
    assert.deepEqual(await bridges(frame), { window: "absent", native: "absent" });
    assert.deepEqual(await bridges(page), { window: "object", native: "object" });
    await context.close();
  });

  test("the bridges are decided per document, not per in-page route", async () => {
    const { context, page } = await openPage();
    await page.goto(desktopUrl("/settings"));
    await page.evaluate(() => history.pushState(null, "", "/dashboard/files"));
    assert.deepEqual(await bridges(page), { window: "object", native: "absent" });
    await page.goto(desktopUrl("/dashboard/files"));
    await page.evaluate(() => history.pushState(null, "", "/settings?desktop_frame=1"));
    assert.deepEqual(await bridges(page), { window: "object", native: "object" });
    await context.close();
  });

  test("the full bridge is a hidden, replaceable property holding exactly its 37 methods", async () => {
    const { context, page } = await openPage();
    await page.goto(desktopUrl("/dashboard/files"));
    const shape = await page.evaluate(() => {
      const d = Object.getOwnPropertyDescriptor(window, "__ktDesktopNativeBridge");
      return {
        enumerable: d.enumerable,
        configurable: d.configurable,
        writable: d.writable,
        listed: Object.keys(window).includes("__ktDesktopNativeBridge"),
        native: Object.keys(d.value).sort(),
        window: Object.keys(window.keltroveDesktopBridge).sort(),
        windowListed: Object.keys(window).includes("keltroveDesktopBridge"),
      };
    });
    const nativeNames = [...new Set(NATIVE_METHODS.map(([name]) => name))].sort();
    assert.equal(nativeNames.length, 37);
    assert.deepEqual(shape, {
      enumerable: false,
      configurable: true,
      writable: true,
      listed: false,
      native: nativeNames,
      window: WINDOW_METHODS.map(([name]) => name).sort(),
      windowListed: true,
    });
    await context.close();
  });

  test("every method invokes its command with its argument object", async () => {
    const handlers = Object.fromEntries(NATIVE_METHODS.map(([, , command]) => [command, `ok:${command}`]));
    const { context, page, invoke } = await openPage({ handlers });
    await page.goto(desktopUrl("/dashboard/files"));
    const values = await page.evaluate(async (table) => {
      const out = [];
      for (const [name, args] of table) out.push(await window.__ktDesktopNativeBridge[name](...args));
      return out;
    }, NATIVE_METHODS.map(([name, args]) => [name, args]));
    assert.deepEqual(values, NATIVE_METHODS.map(([, , command]) => `ok:${command}`));
    assert.deepEqual(
      invoke.calls.map(({ command, args }) => [command, args]),
      NATIVE_METHODS.map(([, , command, args]) => [command, args])
    );

    invoke.calls.length = 0;
    await page.evaluate(async (names) => {
      for (const name of names) await window.keltroveDesktopBridge[name]();
    }, WINDOW_METHODS.map(([name]) => name));
    assert.deepEqual(
      invoke.calls.map(({ command, args }) => [command, args]),
      WINDOW_METHODS.map(([, , command, args]) => [command, args])
    );
    await context.close();
  });

  test("invoke is found in the framework's globals in order, anew at every call", async () => {
    const { context, page } = await openPage();
    await page.goto(desktopUrl("/dashboard/files"));
    const seen = await page.evaluate(async () => {
      const call = () => window.keltroveDesktopBridge.getWindowState().then((v) => v, (e) => "rejected: " + e.message);
      const answer = (who) => () => Promise.resolve(who);
      const out = [await call()];
      window.__TRELLIS_INVOKE__ = answer("top-level");
      out.push(await call());
      window.__TRELLIS__ = { core: { invoke: answer("core") } };
      out.push(await call());
      window.__TRELLIS_INTERNALS__ = { invoke: "not a function" };
      out.push(await call());
      window.__TRELLIS_INTERNALS__ = { invoke: answer("internal") };
      out.push(await call());
      delete window.__TRELLIS_INTERNALS__;
      window.__TRELLIS__ = { core: {} };
      out.push(await call());
      return out;
    });
    assert.deepEqual(seen, [
      "rejected: Trellis bridge is not available.",
      "top-level",
      "core",
      "core",
      "internal",
      "top-level",
    ]);
    await context.close();
  });

  test("a command's failure rejects the method with its text", async () => {
    const { context, page } = await openPage({
      handlers: {
        minimize_main_window: () => {
          throw "Main window not available.";
        },
      },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    const outcome = await page.evaluate(() => window.keltroveDesktopBridge.minimizeWindow().then(() => "resolved", (e) => e));
    assert.equal(outcome, "Main window not available.");
    await context.close();
  });

  test("without the framework every method rejects with the fixed error", async () => {
    const { context, page } = await openPage();
    await page.goto(desktopUrl("/dashboard/files"));
    const outcomes = await page.evaluate(async (table) => {
      const bridge = window.__ktDesktopNativeBridge;
      const out = {};
      for (const [name, args] of table) {
        out[name] = await bridge[name](...args).then(
          () => "resolved",
          (e) => `${e instanceof Error}:${e.message}`
        );
      }
      return out;
    }, NATIVE_METHODS.map(([name, args]) => [name, args]));
    for (const [name] of NATIVE_METHODS) {
      assert.equal(outcomes[name], "true:Trellis bridge is not available.", name);
    }
    await context.close();
  });
});

describe("link decoration", () => {
  // raw href -> href after the click (null: untouched)
  const LINKS = [
    ["#files", null],
    ["mailto:help@keltrove.example", null],
    ["javascript:void(0)", null],
    ["/dashboard/upload", desktopUrl("/dashboard/upload")],
    ["settings?tab=2", desktopUrl("/dashboard/settings", "tab=2")],
    ["/dashboard/x?desktop_client=0#top", `${ORIGIN}/dashboard/x?desktop_client=1&client_shell=${CLIENT_SHELL}#top`],
    ["https://other.example/x?y=1", "https://other.example/x?y=1"],
    ["//other.example/x", "https://other.example/x"],
    ["/share/abc", `${ORIGIN}/share/abc`],
    ["/dashboard/x?desktop_dialog=Yes", `${ORIGIN}/dashboard/x?desktop_dialog=Yes`],
    ["http://localhost:8000/dashboard", desktopUrl("/dashboard")],
    ["http://[::1]:8000/share/x", `${ORIGIN}/share/x`],
    ["http://localhost:8001/dashboard", "http://localhost:8001/dashboard"],
    ["http://[::1", "http://[::1"],
  ];

  test("a click rewrites the link it lands in, before the navigation reads it", async () => {
    const anchors = LINKS.map(([href], i) => `<a id="l${i}" href="${href.replace(/"/g, "&quot;")}"><span>link ${i}</span></a>`).join(" ");
    const { context, page } = await openPage({
      pages: {
        "/dashboard/files": html({
          body: `${anchors}<a id="nohref">plain</a><script>window.addEventListener("click", (e) => e.preventDefault());</script>`,
        }),
      },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    for (let i = 0; i < LINKS.length; i += 1) {
      // Click the inner span: the nearest link around the target counts.
      await page.click(`#l${i} span`);
    }
    const after = await page.evaluate((n) => Array.from({ length: n }, (_, i) => document.getElementById(`l${i}`).getAttribute("href")), LINKS.length);
    LINKS.forEach(([raw, expected], i) => assert.equal(after[i], expected ?? raw, raw));
    await context.close();
  });

  test("a same-origin blob: link keeps its address", async () => {
    const { context, page } = await openPage({
      pages: {
        "/dashboard/files": html({
          body: `<a id="blob">file</a><script>
            document.getElementById("blob").href = URL.createObjectURL(new Blob(["x"]));
            window.addEventListener("click", (e) => e.preventDefault());</script>`,
        }),
      },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    const before = await page.getAttribute("#blob", "href");
    assert.match(before, /^blob:https:\/\/app\.keltrove\.example\//);
    await page.click("#blob");
    assert.equal(await page.getAttribute("#blob", "href"), before);
    await context.close();
  });

  test("following a relative link lands on the decorated address in one step", async () => {
    const { context, page, documents } = await openPage({
      pages: { "/dashboard/files": html({ body: `<a id="go" href="upload">upload</a>` }) },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    await Promise.all([page.waitForURL(desktopUrl("/dashboard/upload")), page.click("#go")]);
    await page.waitForLoadState("load");
    assert.deepEqual(documents(), [`GET /dashboard/files?${DESKTOP_QUERY}`, `GET /dashboard/upload?${DESKTOP_QUERY}`]);
    await context.close();
  });
});

describe("form decoration", () => {
  // action attribute (null: none), fields already in the form ->
  // action attribute afterwards, hidden desktop fields [desktop_client, client_shell]
  const FORMS = [
    [null, "", null, ["1", CLIENT_SHELL]],
    [null, `<input name="client_shell" value="other">`, null, ["1", "other"]],
    [null, `<input name="desktop_client" value="0"><input name="client_shell" value="x">`, null, ["0", "x"]],
    ["/dashboard/search", "", desktopUrl("/dashboard/search"), ["1", CLIENT_SHELL]],
    ["?desktop_frame=1", "", `${ORIGIN}/dashboard/files?desktop_frame=1`, ["1", CLIENT_SHELL]],
    ["https://other.example/post", "", "https://other.example/post", [null, null]],
    ["/share/x", "", `${ORIGIN}/share/x`, [null, null]],
    ["http://localhost:8000/dashboard/s", "", desktopUrl("/dashboard/s"), ["1", CLIENT_SHELL]],
  ];

  test("a submission is given the desktop flags unless it leaves the desktop", async () => {
    const forms = FORMS.map(([action, fields], i) => `<form id="f${i}"${action === null ? "" : ` action="${action}"`}>${fields}</form>`).join("");
    const { context, page } = await openPage({
      pages: {
        "/dashboard/files": html({
          body: `${forms}<script>window.addEventListener("submit", (e) => e.preventDefault());</script>`,
        }),
      },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    const results = await page.evaluate((n) => {
      const out = [];
      for (let i = 0; i < n; i += 1) {
        const form = document.getElementById(`f${i}`);
        form.requestSubmit();
        const value = (name) => {
          const all = form.querySelectorAll(`input[name="${name}"]`);
          return all.length === 1 ? all[0].value : all.length === 0 ? null : `${all.length} fields`;
        };
        out.push([form.getAttribute("action"), [value("desktop_client"), value("client_shell")]]);
      }
      return out;
    }, FORMS.length);
    FORMS.forEach(([action, , expectedAction, expectedFields], i) => {
      assert.deepEqual(results[i], [expectedAction, expectedFields], `action ${action}`);
    });
    await context.close();
  });

  test("a GET form submitted on a dashboard page arrives with the flags", async () => {
    const { context, page, documents } = await openPage({
      pages: {
        "/dashboard/files": html({ body: `<form action="/dashboard/search"><input name="q" value="a b"><button id="go">go</button></form>` }),
      },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    await Promise.all([page.waitForURL(/\/dashboard\/search/), page.click("#go")]);
    await page.waitForLoadState("load");
    assert.equal(page.url(), `${ORIGIN}/dashboard/search?q=a+b&${DESKTOP_QUERY}`);
    assert.equal(documents().length, 2);
    await context.close();
  });

  test("an unresolvable action is submitted undecorated", async () => {
    const { context, page, errors } = await openPage({
      pages: {
        "/dashboard/files": html({
          body: `<form id="f" action="http://[::1"></form><script>window.addEventListener("submit", (e) => e.preventDefault());</script>`,
        }),
      },
    });
    await page.goto(desktopUrl("/dashboard/files"));
    const state = await page.evaluate(() => {
      const form = document.getElementById("f");
      form.requestSubmit();
      return [form.getAttribute("action"), form.querySelectorAll("input").length];
    });
    assert.deepEqual(state, ["http://[::1", 0]);
    assert.equal(errors.length, 1);
    await context.close();
  });
});
