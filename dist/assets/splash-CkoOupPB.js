import { invokeCommand } from './core-CpHDeAaJ.js';

const PUBLIC_ORIGIN = '__KT_PUBLIC_ORIGIN__';
const PUBLIC_HOST = '__KT_PUBLIC_HOST__';

const PROBE_TIMEOUT_MS = 6000;
const FADE_LEAD_MS = 220;
const FIRST_RETRY_MS = 1200;
const ONLINE_RETRY_MS = 800;
const MAX_RETRY_MS = 8000;
const RETRY_GROWTH = 1.4;

function textTable(host) {
  return {
    de: {
      connecting: `Verbinde mit ${host}\u2026`,
      ready: 'Verbunden \u2014 Anwendung wird geladen\u2026',
      offline: 'Keine Verbindung zum Internet',
      unreachable: `${host} ist gerade nicht erreichbar`,
      retryHint: 'Wir versuchen es automatisch erneut. Du kannst es auch jetzt manuell anstoßen.',
      retry: 'Erneut versuchen',
      connOnline: `Online \u00b7 ${host}`,
      connOffline: 'Offline',
      connReady: 'Bereit',
    },
    en: {
      connecting: `Connecting to ${host}\u2026`,
      ready: 'Connected \u2014 loading app\u2026',
      offline: 'No internet connection',
      unreachable: `${host} is not reachable right now`,
      retryHint: 'We will retry automatically. You can also retry manually now.',
      retry: 'Retry now',
      connOnline: `Online \u00b7 ${host}`,
      connOffline: 'Offline',
      connReady: 'Ready',
    },
    es: {
      connecting: `Conectando con ${host}\u2026`,
      ready: 'Conectado \u2014 cargando la aplicación\u2026',
      offline: 'Sin conexión a Internet',
      unreachable: `${host} no está disponible`,
      retryHint: 'Volveremos a intentarlo automáticamente. También puedes intentarlo ahora.',
      retry: 'Reintentar',
      connOnline: `En línea \u00b7 ${host}`,
      connOffline: 'Sin conexión',
      connReady: 'Listo',
    },
    pt: {
      connecting: `A ligar a ${host}\u2026`,
      ready: 'Ligado \u2014 a carregar a aplicação\u2026',
      offline: 'Sem ligação à Internet',
      unreachable: `${host} não está disponível`,
      retryHint: 'Vamos tentar novamente automaticamente. Também podes tentar agora.',
      retry: 'Tentar novamente',
      connOnline: `Online \u00b7 ${host}`,
      connOffline: 'Sem ligação',
      connReady: 'Pronto',
    },
  };
}

const TEXTS = textTable(PUBLIC_HOST);

const root = document.getElementById('splash');
const brandEl = document.querySelector('.brand');
const statusTextEl = document.getElementById('status-text');
const statusDetailEl = document.getElementById('status-detail');
const retryBtn = document.getElementById('retry-btn');
const retryLabelEl = retryBtn.querySelector('.retry-label');
const connDot = document.getElementById('conn-dot');
const connText = document.getElementById('conn-text');

let serviceOrigin = PUBLIC_ORIGIN;
let texts = TEXTS.de;
let attemptRunning = false;
let leaving = false;
let retryDelayMs = FIRST_RETRY_MS;
let retryTimer = null;

function pickLanguage(locale) {
  const code = (locale === undefined || locale === null || locale === '' ? 'de' : String(locale))
    .toLowerCase()
    .slice(0, 2);
  return Object.hasOwn(TEXTS, code) ? TEXTS[code] : TEXTS.de;
}

// The host name with the dot before its last label set apart, so the
// top-level domain reads as an accent.
function renderBrand(host) {
  const cut = host.lastIndexOf('.');
  if (cut <= 0 || cut === host.length - 1) {
    brandEl.textContent = host;
    return;
  }
  const dot = document.createElement('span');
  dot.className = 'brand-dot';
  dot.textContent = '.';
  brandEl.replaceChildren(host.slice(0, cut), dot, host.slice(cut + 1));
}

function setStatus(text, detail) {
  statusTextEl.textContent = text;
  if (detail) {
    statusDetailEl.textContent = detail;
    statusDetailEl.hidden = false;
  } else {
    statusDetailEl.textContent = '';
    statusDetailEl.hidden = true;
  }
}

function setConnection(kind) {
  connDot.classList.remove('dot-online', 'dot-offline', 'dot-ready');
  if (kind === 'ready') {
    connDot.classList.add('dot-ready');
    connText.textContent = texts.connReady;
  } else if (kind === 'offline') {
    connDot.classList.add('dot-offline');
    connText.textContent = texts.connOffline;
  } else {
    connDot.classList.add('dot-online');
    connText.textContent = texts.connOnline;
  }
}

function showRetry(visible) {
  retryBtn.hidden = !visible;
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Any response, whatever its status, means the origin answers; under
// "no-cors" the response is opaque anyway.
async function probeOrigin(url) {
  if (!navigator.onLine) {
    return 'offline';
  }
  const controller = new AbortController();
  const abortTimer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch(url, {
      method: 'HEAD',
      mode: 'no-cors',
      cache: 'no-store',
      redirect: 'follow',
      signal: controller.signal,
    });
    return 'reachable';
  } catch {
    return 'unreachable';
  } finally {
    clearTimeout(abortTimer);
  }
}

function cancelRetry() {
  if (retryTimer !== null) {
    clearTimeout(retryTimer);
    retryTimer = null;
  }
}

function scheduleRetry() {
  cancelRetry();
  retryTimer = setTimeout(() => {
    retryTimer = null;
    retryDelayMs = Math.min(retryDelayMs * RETRY_GROWTH, MAX_RETRY_MS);
    attemptConnection();
  }, retryDelayMs);
}

function showFailure(offline) {
  root.dataset.state = 'error';
  setStatus(offline ? texts.offline : texts.unreachable, texts.retryHint);
  showRetry(true);
}

async function attemptConnection() {
  if (leaving || attemptRunning) {
    return;
  }
  attemptRunning = true;
  root.dataset.state = 'connecting';
  setStatus(texts.connecting);
  showRetry(false);
  setConnection(navigator.onLine ? 'online' : 'offline');

  const result = await probeOrigin(serviceOrigin);
  if (leaving) {
    attemptRunning = false;
    return;
  }

  if (result === 'reachable') {
    root.dataset.state = 'ready';
    setStatus(texts.ready);
    setConnection('ready');
    leaving = true;
    root.classList.add('fading');
    // Hand over while the fade still runs, so the web app's first paint
    // follows the fade without a dark pause.
    await delay(FADE_LEAD_MS);
    try {
      await invokeCommand('begin_main_session');
      attemptRunning = false;
    } catch {
      leaving = false;
      root.classList.remove('fading');
      showFailure(false);
      attemptRunning = false;
      scheduleRetry();
    }
    return;
  }

  const offline = result === 'offline' || !navigator.onLine;
  showFailure(offline);
  setConnection(offline ? 'offline' : 'online');
  attemptRunning = false;
  scheduleRetry();
}

retryBtn.addEventListener('click', () => {
  cancelRetry();
  retryDelayMs = FIRST_RETRY_MS;
  attemptConnection();
});

window.addEventListener('online', () => {
  cancelRetry();
  retryDelayMs = ONLINE_RETRY_MS;
  attemptConnection();
});

window.addEventListener('offline', () => {
  if (leaving) {
    return;
  }
  root.dataset.state = 'error';
  setStatus(texts.offline, texts.retryHint);
  setConnection('offline');
  showRetry(true);
});

// The grid, mask and all, is drawn once into a canvas of the device's
// pixels and then only moved: masking the whole window anew each time it
// moves costs more than anything else on the page where the engine paints in
// software. Drawn again when the window's size or pixel density changes; the
// style sheet's own grid stays where no canvas can be drawn.
const GRID_STEP = 56;
const GRID_LINE = 'rgba(167, 139, 250, 0.07)';
const GRID_MASK = [[0, 'rgba(0, 0, 0, 1)'], [0.45, 'rgba(0, 0, 0, 0.55)'], [0.78, 'rgba(0, 0, 0, 0)']];

// Fills the whole of a width x height drawing with
// radial-gradient(ellipse at atX atY, stops): the ellipse reaches the
// farthest corner, with the aspect ratio farthest-side would give, so its
// radii are the distances to the farthest sides times the square root of two.
function fillEllipseGradient(context, width, height, atX, atY, stops) {
  const cx = width * atX;
  const cy = height * atY;
  const rx = Math.SQRT2 * Math.max(cx, width - cx);
  const ry = Math.SQRT2 * Math.max(cy, height - cy);
  context.save();
  context.translate(cx, cy);
  context.scale(rx, ry);
  const gradient = context.createRadialGradient(0, 0, 0, 0, 0, 1);
  for (const [at, colour] of stops) gradient.addColorStop(at, colour);
  context.fillStyle = gradient;
  context.fillRect(-cx / rx, -cy / ry, width / rx, height / ry);
  context.restore();
}

// Sizes the canvas to the element's box in device pixels and returns its
// context, scaled to CSS pixels, with the box's size; null when there is
// nothing to draw into.
function canvasFor(element, canvas) {
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  const scale = window.devicePixelRatio || 1;
  const context = canvas.getContext('2d');
  if (!context || width === 0 || height === 0) {
    return null;
  }
  canvas.width = Math.round(width * scale);
  canvas.height = Math.round(height * scale);
  context.setTransform(scale, 0, 0, scale, 0, 0);
  return { context, width, height };
}

function drawGrid(grid, canvas) {
  const drawing = canvasFor(grid, canvas);
  if (!drawing) {
    return false;
  }
  const { context, width, height } = drawing;
  context.fillStyle = GRID_LINE;
  for (let x = 0; x < width; x += GRID_STEP) context.fillRect(x, 0, 1, height);
  for (let y = 0; y < height; y += GRID_STEP) context.fillRect(0, y, width, 1);
  context.globalCompositeOperation = 'destination-in';
  fillEllipseGradient(context, width, height, 0.5, 0.45, GRID_MASK);
  return true;
}

// The stage's own backdrop, under everything that moves: every repaint of the
// grid or the logo ring paints it again beneath them.
const BACKDROP = [[0, '#1a0b35'], [0.58, '#0a0418'], [1, '#07060f']];

function drawBackdrop(stage, canvas) {
  const drawing = canvasFor(stage, canvas);
  if (!drawing) {
    return false;
  }
  canvas.classList.add('backdrop-drawn');
  fillEllipseGradient(drawing.context, drawing.width, drawing.height, 0.5, 0.38, BACKDROP);
  return true;
}

// The logo ring likewise: its conic gradient, and the mask that cuts the disc
// down to a ring, are drawn once, so each frame of its turn only rotates a
// bitmap. The stops name their neighbour's colour where the style sheet says
// "transparent", as its premultiplied interpolation does.
const RING_WIDTH = 1.5;
const RING_STOPS = [
  [0, 'rgba(167, 139, 250, 0)'],
  [90 / 360, 'rgba(167, 139, 250, 0.9)'],
  [200 / 360, 'rgba(167, 139, 250, 0)'],
  [200 / 360, 'rgba(79, 70, 229, 0)'],
  [300 / 360, 'rgba(79, 70, 229, 0.55)'],
  [1, 'rgba(79, 70, 229, 0)'],
];

function drawRing(ring, canvas) {
  const drawing = canvasFor(ring, canvas);
  if (!drawing || typeof drawing.context.createConicGradient !== 'function') {
    return false;
  }
  const { context, width } = drawing;
  const centre = width / 2;
  // "from 0deg" starts at the top; a canvas angle starts at the right.
  const turn = context.createConicGradient(-Math.PI / 2, centre, centre);
  for (const [at, colour] of RING_STOPS) turn.addColorStop(at, colour);
  context.fillStyle = turn;
  context.beginPath();
  context.arc(centre, centre, centre, 0, 2 * Math.PI);
  context.arc(centre, centre, centre - RING_WIDTH, 0, 2 * Math.PI, true);
  context.fill();
  return true;
}

// The logo with its drop shadow, drawn once as well: the ring turns over it,
// and each frame of the turn would otherwise filter the logo anew. The
// filter's drop-shadow(0 10px 24px) blurs with a deviation of 24px; a canvas
// shadow blurs with half its shadowBlur, which does not follow the scale.
const LOGO_SHADOW = { colour: 'rgba(124, 58, 237, 0.45)', dy: 10, deviation: 24 };
const LOGO_ROOM = 3 * LOGO_SHADOW.deviation + LOGO_SHADOW.dy; // the shadow's reach past the logo

function drawLogoOnce() {
  const mark = document.querySelector('.logo-mark');
  if (!mark) {
    return;
  }
  const source = URL.createObjectURL(
    new Blob([new XMLSerializer().serializeToString(mark)], { type: 'image/svg+xml' }),
  );
  const image = new Image();
  image.src = source;
  image.decode().then(() => {
    drawnOnce('.logo-stack', (stack, canvas) => {
      const size = mark.getBoundingClientRect().width;
      const scale = window.devicePixelRatio || 1;
      const context = canvas.getContext('2d');
      if (!context || size === 0) {
        return false;
      }
      const box = size + 2 * LOGO_ROOM;
      canvas.classList.add('logo-drawn');
      canvas.style.width = `${box}px`;
      canvas.style.height = `${box}px`;
      canvas.width = Math.round(box * scale);
      canvas.height = Math.round(box * scale);
      // The logo goes onto a bitmap with the shadow's room around it first:
      // the engine cuts a shadow off at the edges of the image it draws.
      const logo = document.createElement('canvas');
      logo.width = canvas.width;
      logo.height = canvas.height;
      const logoContext = logo.getContext('2d');
      if (!logoContext) {
        return false;
      }
      logoContext.setTransform(scale, 0, 0, scale, 0, 0);
      logoContext.drawImage(image, LOGO_ROOM, LOGO_ROOM, size, size);
      context.shadowColor = LOGO_SHADOW.colour;
      context.shadowOffsetY = LOGO_SHADOW.dy * scale;
      context.shadowBlur = 2 * LOGO_SHADOW.deviation * scale;
      context.drawImage(logo, 0, 0);
      return true;
    });
  }, () => {}).finally(() => URL.revokeObjectURL(source));
}

// Draws `draw(element, canvas)` into a canvas inside the element, again when
// the window's size or pixel density changes, and marks the element "drawn"
// so that the style sheet's own rendering steps aside.
const drawings = [];
let density = null;
let pendingRedraw = null;

// A move to a screen of another pixel density redraws too.
function watchDensity() {
  density?.removeEventListener('change', redrawAll);
  density = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
  density.addEventListener('change', redrawAll);
}

function redrawAll() {
  for (const redraw of drawings) redraw();
  watchDensity();
}

window.addEventListener('resize', () => {
  clearTimeout(pendingRedraw);
  pendingRedraw = setTimeout(redrawAll, 100);
});

function drawnOnce(selector, draw) {
  const element = document.querySelector(selector);
  if (!element) {
    return;
  }
  const canvas = document.createElement('canvas');
  canvas.className = 'drawn-decoration';
  const redraw = () => {
    if (draw(element, canvas)) {
      if (!canvas.isConnected) element.append(canvas);
      element.classList.add('drawn');
    }
  };
  drawings.push(redraw);
  redraw();
  if (density === null) watchDensity();
}

async function start() {
  drawnOnce('.splash', drawBackdrop);
  drawnOnce('.bg-grid', drawGrid);
  drawnOnce('.logo-ring', drawRing);
  drawLogoOnce();
  renderBrand(PUBLIC_HOST);
  try {
    const preferences = await invokeCommand('get_preferences');
    if (preferences && typeof preferences === 'object') {
      const base = preferences.web_base_url;
      if (typeof base === 'string' && base !== '') {
        serviceOrigin = base.replace(/\/+$/, '');
      }
      texts = pickLanguage(preferences.preferred_locale);
      // The document speaks the chosen language, and so does the offline
      // notice that may cover it.
      document.documentElement.lang = Object.keys(TEXTS).find((code) => TEXTS[code] === texts);
    }
  } catch {
    // Defaults stay: German texts and the public origin.
  }
  retryLabelEl.textContent = texts.retry;
  setConnection(navigator.onLine ? 'online' : 'offline');
  attemptConnection();
}

start();
