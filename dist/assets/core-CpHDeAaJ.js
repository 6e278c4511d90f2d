// Module preload fallback: engines without <link rel="modulepreload"> get the
// preloads fetched by hand, including links added after start. Engines that
// support it natively (ours does) return before doing anything.
(function preloadModules() {
  const relList = document.createElement('link').relList;
  if (relList && relList.supports && relList.supports('modulepreload')) {
    return;
  }
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
    preload(link);
  }
  new MutationObserver((mutations) => {
    for (const mutation of mutations) {
      if (mutation.type !== 'childList') {
        continue;
      }
      for (const node of mutation.addedNodes) {
        if (node.tagName === 'LINK' && node.rel === 'modulepreload') {
          preload(node);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });

  function fetchOptions(link) {
    const options = {};
    if (link.integrity) options.integrity = link.integrity;
    if (link.referrerPolicy) options.referrerPolicy = link.referrerPolicy;
    if (link.crossOrigin === 'use-credentials') {
      options.credentials = 'include';
    } else if (link.crossOrigin === 'anonymous') {
      options.credentials = 'omit';
    } else {
      options.credentials = 'same-origin';
    }
    return options;
  }

  function preload(link) {
    if (link.ktPreloaded) {
      return;
    }
    link.ktPreloaded = true;
    fetch(link.href, fetchOptions(link)).catch(() => {});
  }
})();

// Motion holds still while the document is hidden: the engine hides it when
// the window is hidden to the tray or minimised. The style sheets pause every
// animation on this mark.
(function pauseMotionWhileHidden() {
  const root = document.documentElement;
  const follow = () => {
    if (document.hidden) {
      root.dataset.motion = 'paused';
    } else {
      delete root.dataset.motion;
    }
  };
  document.addEventListener('visibilitychange', follow);
  follow();
})();

// Decoration shown on one clock, in coarse steps. Where the engine paints in
// software, each frame costs the web process and the window a fixed share of
// a core on top of what it repaints, and a frame in which the grid or an orb
// moves repaints the whole window. Marked elements are therefore held by the
// page and shown a few times a second, each time where their own CSS
// animation puts them at that moment: the same keyframes, periods and easing,
// fewer positions.
//
// - [data-spin-motion], the spinners: 8 times a second;
// - [data-fast-motion], the logo ring, the glow and the connection dot's
//   pulse: 4 times a second;
// - [data-slow-motion], the grid's drift and the orbs' sway: every other
//   second, steps of 4 px on the faint grid and of at most about 25 px on
//   the orbs, whose edges are 80 px soft.
//
// All are shown on the ticks of one timer, so that they land in the same
// frames: 8 frames a second while a spinner turns, 4 otherwise. With
// compositing (no mark), moving a layer costs little: the engine runs the
// spinners and the fast decoration itself, and only the slow decoration is
// held in steps.
//
// The clock stands still while the document is hidden, and while the
// client's offline notice covers the whole page (it marks the root element
// and holds the page's own animations beneath it still).
(function sampleMotion() {
  const root = document.documentElement;
  const coveredMark = 'data-kt-offline-overlay';
  const motionHidden = () => document.hidden || root.hasAttribute(coveredMark);
  const TICK_MS = 125;
  const software = root.dataset.ktPainting === 'software';
  // Each group is shown on every `every`-th tick.
  const groups = [
    { selector: '[data-spin-motion]', every: 1, held: software },
    { selector: '[data-fast-motion]', every: 2, held: software },
    { selector: '[data-slow-motion]', every: 16, held: true },
  ].filter((group) => group.held);
  // Without a mark only the slow decoration is held: wake for it alone.
  const stride = Math.min(...groups.map((group) => group.every));
  const offsets = new WeakMap();
  let shown = 0; // milliseconds of motion shown so far
  let since = null;
  let tick = 0;
  let timer = null;
  // Shows the animations of the elements matching `selector`, and their
  // pseudo-elements', where their own clocks put them.
  const show = (selector) => {
    for (const element of document.querySelectorAll(selector)) {
      for (const animation of element.getAnimations({ subtree: true })) {
        if (!offsets.has(animation)) {
          offsets.set(animation, (animation.currentTime ?? 0) - shown);
          animation.pause();
        }
        animation.currentTime = offsets.get(animation) + shown;
      }
    }
  };
  const step = () => {
    const now = performance.now();
    shown += now - since;
    since = now;
    for (const group of groups) {
      if (tick % group.every === 0) show(group.selector);
    }
    tick += stride;
  };
  const follow = () => {
    if (motionHidden()) {
      clearInterval(timer);
      timer = null;
      since = null;
    } else if (timer === null) {
      since = performance.now();
      tick = 0;
      step();
      timer = setInterval(step, stride * TICK_MS);
    }
  };
  document.addEventListener('visibilitychange', follow);
  new MutationObserver(follow).observe(root, { attributes: true, attributeFilter: [coveredMark] });
  follow();
})();

// The one way the embedded pages reach native commands. Deliberately thin:
// the reply and the rejection value (the command's error text) pass through
// untouched, so each page decides what the user sees.
export async function invokeCommand(command, args = {}, options) {
  return window.__TRELLIS_INTERNALS__.invoke(command, args, options);
}
