// Keeps the service's pages in desktop mode (the two query flags on the
// address, on links and on form submissions) and gives top-level pages the
// bridge objects through which the web application calls the client.
// Which origins may actually run a command is decided natively, not here.
(function () {
  "use strict";

  var CLIENT_SHELL = "__KT_CLIENT_SHELL__";
  var PUBLIC_ROUTES = ["/share", "/folder", "/u", "/upload-link", "/embed"];
  var FRAME_FLAG_VALUES = ["1", "true", "yes", "on"];
  var MISSING_BRIDGE = "Trellis bridge is not available.";

  // Looked up at every call: the framework may install its globals after us.
  function invoke(command, args) {
    if (args === undefined) {
      args = {};
    }
    var internals = window.__TRELLIS_INTERNALS__;
    if (internals && typeof internals.invoke === "function") {
      return internals.invoke(command, args);
    }
    var core = window.__TRELLIS__ && window.__TRELLIS__.core;
    if (core && typeof core.invoke === "function") {
      return core.invoke(command, args);
    }
    if (typeof window.__TRELLIS_INVOKE__ === "function") {
      return window.__TRELLIS_INVOKE__(command, args);
    }
    return Promise.reject(new Error(MISSING_BRIDGE));
  }

  function hostIsLoopback(hostname) {
    var host = String(hostname || "").trim();
    if (host.charAt(0) === "[") {
      host = host.slice(1);
    }
    if (host.charAt(host.length - 1) === "]") {
      host = host.slice(0, -1);
    }
    host = host.toLowerCase();
    return host === "localhost" || host === "::1" || host.indexOf("127.") === 0;
  }

  function usesPublicBrowserExperience(url) {
    var path = url.pathname;
    for (var i = 0; i < PUBLIC_ROUTES.length; i += 1) {
      var route = PUBLIC_ROUTES[i];
      if (path === route || path.indexOf(route + "/") === 0) {
        return true;
      }
    }
    return false;
  }

  function flagIsTrue(value) {
    return value !== null && FRAME_FLAG_VALUES.indexOf(value.toLowerCase()) !== -1;
  }

  function usesDesktopFrameContext(url) {
    return (
      flagIsTrue(url.searchParams.get("desktop_frame")) ||
      flagIsTrue(url.searchParams.get("desktop_dialog"))
    );
  }

  function isLegacyDesktopOrigin(url) {
    return (
      hostIsLoopback(url.hostname) &&
      url.port === "8000" &&
      !hostIsLoopback(window.location.hostname)
    );
  }

  function normalizeDesktopUrl(input) {
    var url = new URL(input || window.location.href, window.location.href);
    if (isLegacyDesktopOrigin(url)) {
      // Port separately: the host setter keeps the old port when the new
      // host text has none.
      url.protocol = window.location.protocol;
      url.hostname = window.location.hostname;
      url.port = window.location.port;
    }
    return url;
  }

  // The page's own scheme: http(s) on the service, the framework's scheme on
  // the embedded pages. A same-origin blob: URL has a scheme of its own.
  function usesPageScheme(url) {
    return url.protocol === window.location.protocol;
  }

  // An error page, like any about:blank document, has an opaque origin
  // ("null"): none of its addresses is the service's, and redirecting it
  // would only put a blank page where the error page was.
  function isOpaqueDocument() {
    return window.location.origin === "null";
  }

  function setDesktopFlags(url) {
    url.searchParams.set("desktop_client", "1");
    url.searchParams.set("client_shell", CLIENT_SHELL);
  }

  function ensureDesktopFlags(input) {
    try {
      var url = normalizeDesktopUrl(input);
      // Only addresses in the page's own scheme are decorated: a same-origin
      // blob: URL, for one, would no longer resolve with a query appended.
      if (
        isOpaqueDocument() ||
        !usesPageScheme(url) ||
        url.origin !== window.location.origin ||
        usesPublicBrowserExperience(url) ||
        usesDesktopFrameContext(url)
      ) {
        return url.href;
      }
      setDesktopFlags(url);
      return url.href;
    } catch (_unresolvable) {
      return input;
    }
  }

  function isTopLevelDesktopPage() {
    try {
      return window.top === window.self;
    } catch (_crossOrigin) {
      return false;
    }
  }

  // Stricter than the redirect rule on purpose: only "1" opts a page out of
  // the bridges.
  function isDesktopFrameContext() {
    try {
      var url = normalizeDesktopUrl(window.location.href);
      return (
        url.searchParams.get("desktop_frame") === "1" ||
        url.searchParams.get("desktop_dialog") === "1"
      );
    } catch (_unresolvable) {
      return false;
    }
  }

  function isDashboardDesktopSurface() {
    try {
      var path = normalizeDesktopUrl(window.location.href).pathname;
      return path === "/dashboard" || path.indexOf("/dashboard/") === 0;
    } catch (_unresolvable) {
      return false;
    }
  }

  function ensureCurrentDesktopRoute() {
    if (isOpaqueDocument()) {
      return;
    }
    try {
      var here = window.location.href;
      var current = normalizeDesktopUrl(here);
      if (
        current.origin !== window.location.origin ||
        usesPublicBrowserExperience(current) ||
        usesDesktopFrameContext(current)
      ) {
        if (current.href !== here) {
          window.location.replace(current.href);
        }
        return;
      }
      var decorated = new URL(current.href);
      setDesktopFlags(decorated);
      if (decorated.href !== current.href) {
        window.location.replace(decorated.href);
      }
    } catch (_ignored) {
      // The native navigation hooks enforce the same rule.
    }
  }

  function decorateLinkOnClick(event) {
    var target = event.target;
    if (!target || target.nodeType !== 1) {
      return;
    }
    var anchor = target.closest("a[href]");
    if (!anchor) {
      return;
    }
    var raw = anchor.getAttribute("href");
    if (
      !raw ||
      raw.indexOf("#") === 0 ||
      raw.indexOf("mailto:") === 0 ||
      raw.indexOf("javascript:") === 0
    ) {
      return;
    }
    anchor.setAttribute("href", ensureDesktopFlags(raw));
  }

  function appendHiddenField(form, name, value) {
    if (form.querySelector('input[name="' + name + '"]')) {
      return;
    }
    var input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }

  // A GET submission replaces the action's query, hence the hidden fields.
  function decorateFormOnSubmit(event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement)) {
      return;
    }
    var action = form.getAttribute("action") || "";
    var target = normalizeDesktopUrl(action);
    var decorate =
      !isOpaqueDocument() &&
      target.origin === window.location.origin &&
      !usesPublicBrowserExperience(target);
    if (action) {
      form.setAttribute("action", decorate ? ensureDesktopFlags(action) : target.href);
    }
    if (!decorate) {
      return;
    }
    appendHiddenField(form, "desktop_client", "1");
    appendHiddenField(form, "client_shell", CLIENT_SHELL);
  }

  function removeGlobal(name) {
    try {
      delete window[name];
    } catch (_notConfigurable) {
      try {
        window[name] = undefined;
      } catch (_readOnly) {
        // Nothing more can be done about a frozen global.
      }
    }
  }

  var windowBridge = {
    minimizeWindow: function () {
      return invoke("minimize_main_window", {});
    },
    toggleMaximizeWindow: function () {
      return invoke("toggle_main_maximize", {});
    },
    closeWindow: function () {
      return invoke("close_main_window", {});
    },
    getWindowState: function () {
      return invoke("get_main_window_state", {});
    },
  };

  var nativeBridge = {
    minimizeWindow: windowBridge.minimizeWindow,
    toggleMaximizeWindow: windowBridge.toggleMaximizeWindow,
    closeWindow: windowBridge.closeWindow,
    getWindowState: windowBridge.getWindowState,
    getPreferences: function () {
      return invoke("get_preferences", {});
    },
    savePreferences: function (preferences) {
      return invoke("save_preferences", { preferences: preferences });
    },
    getSyncSecret: function (accountKey) {
      return invoke("get_sync_secret", { accountKey: accountKey });
    },
    setSyncSecret: function (accountKey, secret) {
      return invoke("set_sync_secret", { accountKey: accountKey, secret: secret });
    },
    deleteSyncSecret: function (accountKey) {
      return invoke("delete_sync_secret", { accountKey: accountKey });
    },
    consumeLegacySyncSecret: function () {
      return invoke("consume_legacy_sync_secret", {});
    },
    pickFolder: function () {
      return invoke("pick_folder", {});
    },
    startSync: function (payload) {
      return invoke("start_sync_runtime", { payload: payload });
    },
    stopSync: function () {
      return invoke("stop_sync_runtime", {});
    },
    getSyncConnection: function () {
      return invoke("get_sync_connection", {});
    },
    removeSyncConnection: function () {
      return invoke("remove_sync_connection", {});
    },
    syncNow: function (payload) {
      return invoke("sync_now_runtime", { payload: payload == null ? {} : payload });
    },
    prepareDownloadTarget: function (fileName, directory) {
      return invoke("prepare_download_target", {
        fileName: fileName,
        directory: directory == null ? null : directory,
      });
    },
    prepareUpdateTarget: function (fileName) {
      return invoke("prepare_update_target", { fileName: fileName });
    },
    writeDownloadChunk: function (path, dataBase64, append) {
      return invoke("write_download_chunk", {
        path: path,
        dataBase64: dataBase64,
        append: append,
      });
    },
    abortDownloadFile: function (path) {
      return invoke("abort_download_file", { path: path });
    },
    openDownloadsFolder: function (path) {
      return invoke("open_downloads_folder", { path: path });
    },
    setMainWindowProgress: function (status, progress) {
      return invoke("set_main_window_progress", { status: status, progress: progress });
    },
    showSystemNotification: function (title, body) {
      return invoke("show_system_notification", { title: title, body: body });
    },
    getRuntimeInfo: function () {
      return invoke("get_runtime_info", {});
    },
    getAutostartEnabled: function () {
      return invoke("get_autostart_enabled", {});
    },
    setAutostartEnabled: function (enabled) {
      return invoke("set_autostart_enabled", { enabled: enabled });
    },
    installDownloadedUpdate: function (path) {
      return invoke("install_downloaded_update", { path: path });
    },
    installDownloadedUpdateAndQuit: function (path) {
      return invoke("install_downloaded_update_and_quit", { path: path });
    },
    quitApp: function () {
      return invoke("quit_app", {});
    },
    restartApp: function () {
      return invoke("restart_app", {});
    },
    navigateMainWindow: function (route) {
      return invoke("navigate_main_window", { route: route });
    },
    startDrive: function (payload) {
      return invoke("start_webdav_drive", { payload: payload });
    },
    stopDrive: function () {
      return invoke("stop_webdav_drive", {});
    },
    getDriveStatus: function () {
      return invoke("get_webdav_drive_status", {});
    },
    mountDrive: function () {
      return invoke("mount_webdav_drive", {});
    },
    mountNetworkDrive: function () {
      return invoke("mount_webdav_network_drive", {});
    },
    removeCloudDrive: function () {
      return invoke("remove_cloud_drive", {});
    },
  };

  ensureCurrentDesktopRoute();
  document.addEventListener("click", decorateLinkOnClick, true);
  document.addEventListener("submit", decorateFormOnSubmit, true);

  // Decided once per document; in-page route changes keep what they got.
  if (isTopLevelDesktopPage() && !isDesktopFrameContext()) {
    window.keltroveDesktopBridge = windowBridge;
    if (isDashboardDesktopSurface()) {
      Object.defineProperty(window, "__ktDesktopNativeBridge", {
        value: nativeBridge,
        configurable: true,
        writable: true,
        enumerable: false,
      });
    }
  } else {
    removeGlobal("keltroveDesktopBridge");
    removeGlobal("__ktDesktopNativeBridge");
  }
})();
