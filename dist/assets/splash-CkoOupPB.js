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

async function start() {
  renderBrand(PUBLIC_HOST);
  try {
    const preferences = await invokeCommand('get_preferences');
    if (preferences && typeof preferences === 'object') {
      const base = preferences.web_base_url;
      if (typeof base === 'string' && base !== '') {
        serviceOrigin = base.replace(/\/+$/, '');
      }
      texts = pickLanguage(preferences.preferred_locale);
    }
  } catch {
    // Defaults stay: German texts and the public origin.
  }
  retryLabelEl.textContent = texts.retry;
  setConnection(navigator.onLine ? 'online' : 'offline');
  attemptConnection();
}

start();
