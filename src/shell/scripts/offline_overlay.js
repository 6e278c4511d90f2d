// Full-window notice while the service cannot be reached; it goes away by
// itself once the page's origin answers again. The page may drive it too
// through window.__ktOfflineOverlay.
(function () {
  "use strict";

  if (window.__ktOfflineOverlayInstalled) {
    return;
  }
  window.__ktOfflineOverlayInstalled = true;

  var SERVICE_HOST = "__KT_PUBLIC_HOST__";
  var PROBE_TIMEOUT_MS = 5000;
  var REPROBE_INTERVAL_MS = 3500;
  var WATCHDOG_INTERVAL_MS = 1500;
  var WATCHDOG_LIMIT_MS = 12000;

  var TEXTS = {
    de: {
      offline: "Keine Verbindung",
      offline_body:
        SERVICE_HOST +
        " ist gerade nicht erreichbar. Sobald die Verbindung steht, geht es automatisch weiter.",
      retry: "Jetzt erneut versuchen",
      reconnecting: "Verbindung wird wiederhergestellt\u2026",
    },
    en: {
      offline: "No connection",
      offline_body:
        SERVICE_HOST + " is not reachable right now. We will resume as soon as the connection is back.",
      retry: "Retry now",
      reconnecting: "Reconnecting\u2026",
    },
    es: {
      offline: "Sin conexi\u00f3n",
      offline_body:
        SERVICE_HOST +
        " no est\u00e1 disponible. Continuaremos autom\u00e1ticamente en cuanto vuelva la conexi\u00f3n.",
      retry: "Reintentar",
      reconnecting: "Reconectando\u2026",
    },
    pt: {
      offline: "Sem liga\u00e7\u00e3o",
      offline_body:
        SERVICE_HOST + " n\u00e3o est\u00e1 dispon\u00edvel. Vamos continuar assim que a liga\u00e7\u00e3o voltar.",
      retry: "Tentar novamente",
      reconnecting: "A reconectar\u2026",
    },
  };

  var STYLE = [
    ".kt-offline-root{position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;",
    "justify-content:center;overflow:hidden;user-select:none;-webkit-user-select:none;",
    "font-family:\"IBM Plex Sans\",\"Segoe UI Variable\",\"Segoe UI\",sans-serif;color:#ece8ff;",
    "background:radial-gradient(120% 90% at 50% 35%,#2a1257 0%,#150a30 48%,#07030f 100%);",
    "animation:kt-offline-fadein .25s ease-out both;}",
    ".kt-offline-root *{box-sizing:border-box;}",
    // Where the script could draw them (see drawOnce), the backdrop and the
    // grid are bitmaps, and the style sheet's own rendering steps aside.
    ".kt-offline-root.kt-drawn{background:#07030f;}",
    ".kt-offline-drawn{position:absolute;inset:0;width:100%;height:100%;pointer-events:none;}",
    ".kt-offline-grid.kt-drawn{background-image:none;opacity:1;}",
    ".kt-offline-mark.kt-drawn .badge{box-shadow:inset 0 0 0 1px rgba(167,139,250,.25);}",
    ".kt-offline-grid{position:absolute;inset:-64px;pointer-events:none;opacity:.35;",
    "background-image:linear-gradient(rgba(167,139,250,.12) 1px,transparent 1px),",
    "linear-gradient(90deg,rgba(167,139,250,.12) 1px,transparent 1px);background-size:32px 32px;",
    "animation:kt-offline-grid 28s linear infinite;}",
    // The orbs are discs blurred by 60px, the blur baked into gradients so
    // that the compositor only moves them, and their opacity (.55) multiplied
    // into the stops, so that nothing needs a composite of its own.
    ".kt-offline-orb{position:absolute;pointer-events:none;will-change:transform;}",
    ".kt-offline-orb::before{content:\"\";position:absolute;inset:-180px;}",
    ".kt-offline-orb-a{width:420px;height:420px;left:12%;top:8%;",
    "animation:kt-offline-orb-a 14s ease-in-out infinite alternate;}",
    ".kt-offline-orb-a::before{background:radial-gradient(circle 390px at 50% 50%, rgb(124 58 237/.5489) 0px, rgb(124 58 237/.5484) 19.5px, rgb(124 58 237/.5467) 39px, rgb(124 58 237/.5434) 58.5px, rgb(124 58 237/.5363) 78px, rgb(124 58 237/.5236) 97.5px, rgb(124 58 237/.5016) 117px, rgb(124 58 237/.4686) 136.5px, rgb(124 58 237/.4219) 156px, rgb(124 58 237/.3636) 175.5px, rgb(124 58 237/.2965) 195px, rgb(124 58 237/.2272) 214.5px, rgb(124 58 237/.1623) 234px, rgb(124 58 237/.1073) 253.5px, rgb(124 58 237/.0655) 273px, rgb(124 58 237/.0369) 292.5px, rgb(124 58 237/.0187) 312px, rgb(124 58 237/.0088) 331.5px, rgb(124 58 237/.0039) 351px, rgb(124 58 237/.0017) 370.5px, rgb(124 58 237/0) 390px);}",
    ".kt-offline-orb-b{width:360px;height:360px;right:10%;bottom:6%;",
    "animation:kt-offline-orb-b 18s ease-in-out infinite alternate;}",
    ".kt-offline-orb-b::before{background:radial-gradient(circle 360px at 50% 50%, rgb(79 70 229/.544) 0px, rgb(79 70 229/.5429) 18px, rgb(79 70 229/.5384) 36px, rgb(79 70 229/.5302) 54px, rgb(79 70 229/.5154) 72px, rgb(79 70 229/.4928) 90px, rgb(79 70 229/.4598) 108px, rgb(79 70 229/.4164) 126px, rgb(79 70 229/.3619) 144px, rgb(79 70 229/.3009) 162px, rgb(79 70 229/.2376) 180px, rgb(79 70 229/.1771) 198px, rgb(79 70 229/.1238) 216px, rgb(79 70 229/.0809) 234px, rgb(79 70 229/.049) 252px, rgb(79 70 229/.0281) 270px, rgb(79 70 229/.0149) 288px, rgb(79 70 229/.0072) 306px, rgb(79 70 229/.0033) 324px, rgb(79 70 229/.0011) 342px, rgb(79 70 229/0) 360px);}",
    ".kt-offline-center{position:relative;display:flex;flex-direction:column;align-items:center;",
    "max-width:440px;padding:0 24px;text-align:center;}",
    ".kt-offline-mark{position:relative;width:104px;height:104px;margin-bottom:26px;}",
    ".kt-offline-mark .glow{position:absolute;inset:-18px;border-radius:50%;",
    "background:radial-gradient(circle,rgba(139,92,246,.55) 0%,rgba(139,92,246,0) 70%);",
    "animation:kt-offline-pulse 2.4s ease-in-out infinite;}",
    ".kt-offline-mark .ring{position:absolute;inset:0;border-radius:50%;",
    "border:2px solid rgba(167,139,250,.18);border-top-color:#a78bfa;border-right-color:#7c3aed;",
    "animation:kt-offline-spin 3s linear infinite;}",
    ".kt-offline-mark .badge{position:absolute;inset:16px;border-radius:50%;display:flex;",
    "align-items:center;justify-content:center;background:rgba(20,10,44,.85);",
    "box-shadow:inset 0 0 0 1px rgba(167,139,250,.25),0 10px 30px rgba(15,5,40,.6);}",
    ".kt-offline-title{margin:0 0 10px;font-size:22px;font-weight:800;letter-spacing:-.01em;",
    "background:linear-gradient(90deg,#f5f3ff,#c4b5fd 55%,#a5b4fc);-webkit-background-clip:text;",
    "background-clip:text;color:transparent;}",
    ".kt-offline-body{margin:0 0 20px;font-size:13px;line-height:1.55;color:#a39cbf;}",
    ".kt-offline-pill{display:inline-flex;align-items:center;gap:8px;margin-bottom:22px;",
    "padding:6px 14px 6px 10px;border-radius:999px;font-size:12px;font-weight:600;color:#fecdd3;",
    "background:rgba(244,63,94,.12);border:1px solid rgba(251,113,133,.35);}",
    ".kt-offline-pill .arc{width:12px;height:12px;border-radius:50%;",
    "border:2px solid rgba(251,113,133,.25);border-top-color:#fb7185;",
    "animation:kt-offline-spin .85s linear infinite;}",
    ".kt-offline-retry{appearance:none;border:0;cursor:pointer;padding:10px 22px;border-radius:10px;",
    "font:inherit;font-size:13px;font-weight:700;color:#fff;",
    "background:linear-gradient(135deg,#8b5cf6,#6d28d9 60%,#4f46e5);",
    "box-shadow:0 8px 22px rgba(109,40,217,.45);transition:transform .15s ease,box-shadow .15s ease;}",
    ".kt-offline-retry:hover{transform:translateY(-1px);box-shadow:0 12px 28px rgba(109,40,217,.55);}",
    ".kt-offline-retry:active{transform:translateY(0);}",
    // Still while the document is hidden, and for users who ask for less motion.
    ".kt-offline-root[data-motion=paused] *{animation-play-state:paused !important;}",
    // The page beneath is covered while the notice shows: its own motion
    // holds still, so that it is not painted again under the notice.
    "html[data-kt-offline-overlay] body>:not(.kt-offline-root),",
    "html[data-kt-offline-overlay] body>:not(.kt-offline-root) *,",
    "html[data-kt-offline-overlay] body>:not(.kt-offline-root)::before,",
    "html[data-kt-offline-overlay] body>:not(.kt-offline-root)::after,",
    "html[data-kt-offline-overlay] body>:not(.kt-offline-root) *::before,",
    "html[data-kt-offline-overlay] body>:not(.kt-offline-root) *::after{animation-play-state:paused !important;}",
    "@media (prefers-reduced-motion:reduce){.kt-offline-grid,.kt-offline-orb,.kt-offline-mark .glow,",
    ".kt-offline-mark .ring{animation:none;}}",
    "@keyframes kt-offline-pulse{0%,100%{opacity:.55;transform:scale(.94);}50%{opacity:1;transform:scale(1.06);}}",
    "@keyframes kt-offline-spin{to{transform:rotate(360deg);}}",
    "@keyframes kt-offline-grid{from{transform:translate3d(0,0,0);}to{transform:translate3d(32px,32px,0);}}",
    "@keyframes kt-offline-orb-a{from{transform:translate3d(0,0,0);}to{transform:translate3d(80px,60px,0);}}",
    "@keyframes kt-offline-orb-b{from{transform:translate3d(0,0,0);}to{transform:translate3d(-70px,-50px,0);}}",
    "@keyframes kt-offline-fadein{from{opacity:0;}to{opacity:1;}}",
  ].join("");

  var MARKUP =
    '<div class="kt-offline-grid" aria-hidden="true"></div>' +
    '<div class="kt-offline-orb kt-offline-orb-a" aria-hidden="true"></div>' +
    '<div class="kt-offline-orb kt-offline-orb-b" aria-hidden="true"></div>' +
    '<div class="kt-offline-center">' +
    '<div class="kt-offline-mark"><div class="glow"></div><div class="ring"></div><div class="badge">' +
    '<svg width="42" height="42" viewBox="0 0 64 64" aria-hidden="true">' +
    '<defs><linearGradient id="kt-off-grad" x1="0" y1="0" x2="1" y2="1">' +
    '<stop offset="0%" stop-color="#a78bfa"/><stop offset="55%" stop-color="#7c3aed"/>' +
    '<stop offset="100%" stop-color="#4f46e5"/></linearGradient></defs>' +
    '<path fill="url(#kt-off-grad)" d="M32 4 54 12v18c0 14.4-9.4 26.2-22 30C19.4 56.2 10 44.4 10 30V12Z"/>' +
    '<g fill="#0b0118" opacity=".92">' +
    '<path d="M25 29v-4a7 7 0 0 1 14 0v4h-4v-4a3 3 0 0 0-6 0v4Z"/>' +
    '<rect x="21" y="29" width="22" height="17" rx="3"/>' +
    "</g>" +
    '<circle cx="32" cy="36.5" r="2.6" fill="url(#kt-off-grad)"/>' +
    '<rect x="30.9" y="37.5" width="2.2" height="5" rx="1.1" fill="url(#kt-off-grad)"/>' +
    "</svg></div></div>" +
    '<h1 class="kt-offline-title" id="kt-offline-title"></h1>' +
    '<p class="kt-offline-body" id="kt-offline-body"></p>' +
    '<div class="kt-offline-pill" id="kt-offline-pill"><span class="arc"></span>' +
    '<span id="kt-offline-pill-text"></span></div>' +
    '<button type="button" class="kt-offline-retry" id="kt-offline-retry"></button>' +
    "</div>";

  // The client's own page in place of a page of the service that could not be
  // loaded: about:blank, carrying the address that failed. It shows the
  // notice at once, waits for that address's origin and then loads it again.
  var failedAddress = (function () {
    var root = document.documentElement;
    var value = window.location.href === "about:blank" && root ? root.getAttribute("data-kt-failed-address") : null;
    try {
      var url = value ? new URL(value) : null;
      return url && (url.protocol === "http:" || url.protocol === "https:") ? url.href : null;
    } catch (_unparsable) {
      return null;
    }
  })();

  function chooseTexts() {
    var lang = document.documentElement && document.documentElement.getAttribute("lang");
    var code = String(lang || "").slice(0, 2).toLowerCase();
    return Object.prototype.hasOwnProperty.call(TEXTS, code) ? TEXTS[code] : TEXTS.de;
  }

  var visible = false;
  var style = document.createElement("style");
  style.id = "kt-offline-style";
  style.textContent = STYLE;
  document.documentElement.appendChild(style);

  var root = document.createElement("div");
  root.className = "kt-offline-root";
  root.setAttribute("role", "alertdialog");
  root.setAttribute("aria-live", "assertive");
  root.style.display = "none";
  root.innerHTML = MARKUP;

  function followVisibility() {
    if (document.hidden) {
      root.setAttribute("data-motion", "paused");
    } else {
      root.removeAttribute("data-motion");
    }
  }
  document.addEventListener("visibilitychange", followVisibility);
  followVisibility();

  // The backdrop and the grid are drawn once into canvases of the device's
  // pixels, and again when the window's size or pixel density changes: the
  // grid's thousands of gradient tiles, and the backdrop beneath, would
  // otherwise be painted anew each time the grid moves. The grid's opacity is
  // applied to the drawing as a whole, as the style sheet applies it.
  var GRID_STEP = 32;
  var GRID_LINE = "rgba(167,139,250,.12)";
  var GRID_OPACITY = 0.35;
  var BACKDROP = [[0, "#2a1257"], [0.48, "#150a30"], [1, "#07030f"]];

  // Sizes the canvas to the element's box, and `room` CSS pixels past it on
  // every side (none by default), in device pixels; returns its context, in
  // CSS pixels from the box's corner, and the box's size, or null when there
  // is nothing to draw into.
  function canvasFor(element, canvas, room) {
    var width = element.offsetWidth;
    var height = element.offsetHeight;
    var scale = window.devicePixelRatio || 1;
    var context = canvas.getContext && canvas.getContext("2d");
    if (!context || width === 0 || height === 0) {
      return null;
    }
    room = room || 0;
    if (room) {
      canvas.style.inset = -room + "px";
      canvas.style.width = width + 2 * room + "px";
      canvas.style.height = height + 2 * room + "px";
    }
    canvas.width = Math.round((width + 2 * room) * scale);
    canvas.height = Math.round((height + 2 * room) * scale);
    context.setTransform(scale, 0, 0, scale, room * scale, room * scale);
    return { context: context, width: width, height: height };
  }

  function drawGrid(grid, canvas) {
    var drawing = canvasFor(grid, canvas);
    if (!drawing) {
      return false;
    }
    var context = drawing.context;
    context.fillStyle = GRID_LINE;
    for (var x = 0; x < drawing.width; x += GRID_STEP) {
      context.fillRect(x, 0, 1, drawing.height);
    }
    for (var y = 0; y < drawing.height; y += GRID_STEP) {
      context.fillRect(0, y, drawing.width, 1);
    }
    context.globalCompositeOperation = "destination-in";
    context.fillStyle = "rgba(0,0,0," + GRID_OPACITY + ")";
    context.fillRect(0, 0, drawing.width, drawing.height);
    return true;
  }

  // radial-gradient(120% 90% at 50% 35%, ...) over the whole root.
  function drawBackdrop(stage, canvas) {
    var drawing = canvasFor(stage, canvas);
    if (!drawing) {
      return false;
    }
    var context = drawing.context;
    var rx = 1.2 * drawing.width;
    var ry = 0.9 * drawing.height;
    context.translate(0.5 * drawing.width, 0.35 * drawing.height);
    context.scale(rx, ry);
    var gradient = context.createRadialGradient(0, 0, 0, 0, 0, 1);
    for (var i = 0; i < BACKDROP.length; i += 1) {
      gradient.addColorStop(BACKDROP[i][0], BACKDROP[i][1]);
    }
    context.fillStyle = gradient;
    context.fillRect(-0.5 * drawing.width / rx, -0.35 * drawing.height / ry, drawing.width / rx, drawing.height / ry);
    return true;
  }

  // The badge's outer shadow, drawn under it: the ring and the glow repaint
  // the badge with each frame, and a blurred box shadow is blurred anew each
  // time. Like the style sheet's, it is cut away under the badge; a canvas
  // shadow blurs with half its shadowBlur as deviation, as a box shadow does
  // with half its blur radius, and does not follow the scale.
  var BADGE_INSET = 16;
  var BADGE_SHADOW = { colour: "rgba(15,5,40,.6)", dy: 10, blur: 30 };

  // The shadow's reach past the mark, on every side.
  var BADGE_ROOM = 1.5 * BADGE_SHADOW.blur + BADGE_SHADOW.dy;

  function drawBadgeShadow(mark, canvas) {
    var drawing = canvasFor(mark, canvas, BADGE_ROOM);
    if (!drawing) {
      return false;
    }
    var context = drawing.context;
    var scale = window.devicePixelRatio || 1;
    var centre = drawing.width / 2;
    var radius = centre - BADGE_INSET;
    context.shadowColor = BADGE_SHADOW.colour;
    context.shadowOffsetY = BADGE_SHADOW.dy * scale;
    context.shadowBlur = BADGE_SHADOW.blur * scale;
    context.fillStyle = "#000";
    context.beginPath();
    context.arc(centre, centre, radius, 0, 2 * Math.PI);
    context.fill();
    context.shadowColor = "transparent";
    context.globalCompositeOperation = "destination-out";
    context.fill();
    return true;
  }

  var drawings = [];

  // Draws into a canvas placed inside the element, before `before` (first by
  // default), and marks the element drawn; draw() says whether it could.
  function drawOnce(element, draw, before) {
    var canvas = document.createElement("canvas");
    canvas.className = "kt-offline-drawn";
    canvas.setAttribute("aria-hidden", "true");
    drawings.push(function () {
      if (draw(element, canvas)) {
        if (!canvas.isConnected) {
          element.insertBefore(canvas, before || element.firstChild);
        }
        element.classList.add("kt-drawn");
      }
    });
  }

  drawOnce(root, drawBackdrop);
  drawOnce(part(".kt-offline-grid"), drawGrid);
  // Over the glow and the ring, as the badge's own shadow would be.
  drawOnce(part(".kt-offline-mark"), drawBadgeShadow, part(".kt-offline-mark .badge"));

  var density = null;
  function redraw() {
    if (!visible) {
      return;
    }
    for (var i = 0; i < drawings.length; i += 1) {
      drawings[i]();
    }
    if (density) {
      density.removeEventListener("change", redraw);
    }
    density = window.matchMedia("(resolution: " + (window.devicePixelRatio || 1) + "dppx)");
    density.addEventListener("change", redraw);
  }
  var pendingRedraw = null;
  window.addEventListener("resize", function () {
    clearTimeout(pendingRedraw);
    pendingRedraw = setTimeout(redraw, 100);
  });

  // The notice's motion is shown on one clock, in coarse steps. Where the
  // engine paints in software, each frame costs the web process and the
  // window a fixed share of a core on top of what it repaints, and a frame in
  // which the grid or an orb moves repaints the whole window. The moving parts
  // are therefore held here and shown a few times a second, each time where
  // their own animation puts them: the same keyframes, periods and easing,
  // fewer positions. The pill's arc turns 8 times a second, the ring and the
  // glow 4 times, the grid and the orbs every other second (steps of 2 px on
  // the faint grid, of at most about 20 px on the orbs, 60 px soft), all on
  // the ticks of one timer, so that they land in the same frames. With
  // compositing, moving a layer costs little: the engine runs the arc, the
  // ring and the glow itself, and only the grid and the orbs are held in
  // steps. The clock stands still while nothing is shown.
  var TICK_MS = 125;
  var MOTION_GROUPS = [
    { parts: ".kt-offline-pill .arc", every: 1, software: true },
    { parts: ".kt-offline-mark .glow, .kt-offline-mark .ring", every: 2, software: true },
    { parts: ".kt-offline-grid, .kt-offline-orb", every: 16, software: false },
  ];
  var motionGroups = null;
  var motionStride = 1;
  var motionShown = 0;
  var motionSince = null;
  var motionTick = 0;
  var motionTimer = null;
  var motionOffsets = new WeakMap();

  // Shows the animations of the parts matching `selector` where their own
  // clocks put them.
  function showMotion(selector) {
    var moving = root.querySelectorAll(selector);
    for (var i = 0; i < moving.length; i += 1) {
      var animations = moving[i].getAnimations ? moving[i].getAnimations() : [];
      for (var j = 0; j < animations.length; j += 1) {
        var animation = animations[j];
        if (!motionOffsets.has(animation)) {
          motionOffsets.set(animation, (animation.currentTime || 0) - motionShown);
          animation.pause();
        }
        animation.currentTime = motionOffsets.get(animation) + motionShown;
      }
    }
  }

  function motionStep() {
    var now = performance.now();
    motionShown += now - motionSince;
    motionSince = now;
    for (var i = 0; i < motionGroups.length; i += 1) {
      if (motionTick % motionGroups[i].every === 0) {
        showMotion(motionGroups[i].parts);
      }
    }
    motionTick += motionStride;
  }

  function paintsInSoftware() {
    return document.documentElement.getAttribute("data-kt-painting") === "software";
  }

  function followMotion() {
    if (!visible || document.hidden) {
      clearInterval(motionTimer);
      motionTimer = null;
      motionSince = null;
    } else if (motionTimer === null) {
      if (motionGroups === null) {
        // The client marks the document before this script runs.
        var software = paintsInSoftware();
        motionGroups = MOTION_GROUPS.filter(function (group) {
          return software || !group.software;
        });
        motionStride = Math.min.apply(null, motionGroups.map(function (group) {
          return group.every;
        }));
      }
      motionSince = performance.now();
      motionTick = 0;
      motionStep();
      motionTimer = setInterval(motionStep, motionStride * TICK_MS);
    }
  }
  document.addEventListener("visibilitychange", followMotion);

  function part(selector) {
    return root.querySelector(selector);
  }

  function writeTexts(texts) {
    part("#kt-offline-title").textContent = texts.offline;
    part("#kt-offline-body").textContent = texts.offline_body;
    part("#kt-offline-pill-text").textContent = texts.reconnecting;
    part("#kt-offline-retry").textContent = texts.retry;
  }

  function attach() {
    if (root.isConnected) {
      return;
    }
    (document.body || document.documentElement).appendChild(root);
  }

  writeTexts(chooseTexts());
  if (document.body) {
    attach();
  } else {
    document.addEventListener("DOMContentLoaded", attach);
  }

  function show() {
    // The page may have set its language since the script ran.
    writeTexts(chooseTexts());
    attach();
    root.style.display = "flex";
    visible = true;
    // Tells the page beneath that it is covered (its motion may hold still).
    document.documentElement.setAttribute("data-kt-offline-overlay", "shown");
    redraw();
    followMotion();
  }

  function hide() {
    root.style.display = "none";
    visible = false;
    document.documentElement.removeAttribute("data-kt-offline-overlay");
    followMotion();
  }

  function isVisible() {
    return visible;
  }

  // Any HTTP answer, whatever its status, means the service is reachable.
  // From the page put in place of a failed one (of an opaque origin), the
  // failed address's origin is asked, and its answer stays opaque.
  function probe() {
    if (navigator.onLine === false) {
      return Promise.resolve(false);
    }
    var controller = new AbortController();
    var timer = setTimeout(function () {
      controller.abort();
    }, PROBE_TIMEOUT_MS);
    var request;
    try {
      request = fetch((failedAddress ? new URL(failedAddress).origin : window.location.origin) + "/", {
        method: "HEAD",
        mode: failedAddress ? "no-cors" : "cors",
        cache: "no-store",
        credentials: "omit",
        signal: controller.signal,
      });
    } catch (error) {
      request = Promise.reject(error);
    }
    return request.then(
      function () {
        clearTimeout(timer);
        return true;
      },
      function () {
        clearTimeout(timer);
        return false;
      }
    );
  }

  // In place of a failed page, that page is loaded again by its address
  // (a form's post is not sent again), replacing this one in the history.
  function resume() {
    if (failedAddress) {
      window.location.replace(failedAddress);
      return true;
    }
    return false;
  }

  function hideWhenReachable() {
    probe().then(function (reachable) {
      if (reachable && !resume()) {
        hide();
      }
    });
  }

  window.__ktOfflineOverlay = { show: show, hide: hide, isVisible: isVisible };

  window.addEventListener("offline", show);
  window.addEventListener("online", hideWhenReachable);

  root.addEventListener("click", function (event) {
    if (!event.target || event.target.id !== "kt-offline-retry") {
      return;
    }
    probe().then(function (reachable) {
      if (reachable && !resume()) {
        hide();
        window.location.reload();
      }
    });
  });

  setInterval(function () {
    if (visible) {
      hideWhenReachable();
    }
  }, REPROBE_INTERVAL_MS);

  // A document that never finishes loading and shows nothing but us is most
  // likely stuck on a dead connection.
  var startedAt = Date.now();
  var watchdog = setInterval(function () {
    if (visible) {
      return;
    }
    if (document.readyState === "complete") {
      clearInterval(watchdog);
      return;
    }
    if (Date.now() - startedAt > WATCHDOG_LIMIT_MS) {
      clearInterval(watchdog);
      var body = document.body;
      if (navigator.onLine === false || (body && body.childElementCount <= 1)) {
        show();
      }
    }
  }, WATCHDOG_INTERVAL_MS);

  if (navigator.onLine === false || failedAddress) {
    show();
  }
})();
