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

// Decoration shown on its own clock. Slow decoration (a drift or sway of a
// few pixels a second) moves by a fraction of a pixel per frame, yet each
// frame repaints all it covers, most of the window; where the engine paints
// in software that is most of a core. Marked elements are therefore shown a
// few times a second, each time where their own animation puts them: the same
// curves, periods and easing, drawn at positions a fraction of a pixel apart
// on soft or faint decoration.
//
// Where the engine paints in software (the client marks the document), every
// frame of anything that moves costs the web process a fixed share of a core
// on top of what it paints, so the fast decoration (the turning rings, the
// pulses, the spinner) is shown thirty times a second, on every other frame of
// a 60 Hz display, on the same curves. With compositing it is left to the
// engine.
//
// The clock stands still while the document is hidden.
(function sampleMotion() {
  const SLOW_PER_SECOND = 4;
  const FAST_PER_SECOND = 30;
  // After a fast sample the next frame is asked for only once the display's
  // next frame has gone by, so that it lands on the one after: every other
  // frame at 60 Hz, and no frame asked for that has nothing new to show.
  const FAST_WAIT_MS = (0.6 * 1000) / FAST_PER_SECOND;
  const software = document.documentElement.dataset.ktPainting === 'software';
  const offsets = new WeakMap();
  let shown = 0; // milliseconds of motion shown so far
  let since = null;
  let slowTimer = null;
  let fastTimer = null;
  let fastFrame = null;
  // Shows the animations of the elements matching `selector`, and their
  // pseudo-elements', where their own clocks put them; returns how many.
  const show = (selector) => {
    const now = performance.now();
    if (since !== null) shown += now - since;
    since = now;
    let count = 0;
    for (const element of document.querySelectorAll(selector)) {
      for (const animation of element.getAnimations({ subtree: true })) {
        if (!offsets.has(animation)) {
          offsets.set(animation, (animation.currentTime ?? 0) - shown);
          animation.pause();
        }
        animation.currentTime = offsets.get(animation) + shown;
        count += 1;
      }
    }
    return count;
  };
  const showSlow = () => show('[data-slow-motion]');
  // With nothing fast on show (reduced motion, a state without a spinner) it
  // looks again as often as the slow decoration moves, without frames.
  const showFast = () => {
    fastFrame = null;
    const found = show('[data-fast-motion]') > 0;
    fastTimer = setTimeout(() => {
      fastTimer = null;
      if (found) {
        fastFrame = requestAnimationFrame(showFast);
      } else {
        showFast();
      }
    }, found ? FAST_WAIT_MS : 1000 / SLOW_PER_SECOND);
  };
  const follow = () => {
    if (document.hidden) {
      clearInterval(slowTimer);
      clearTimeout(fastTimer);
      cancelAnimationFrame(fastFrame);
      slowTimer = null;
      fastTimer = null;
      fastFrame = null;
      since = null;
    } else if (slowTimer === null) {
      showSlow();
      slowTimer = setInterval(showSlow, 1000 / SLOW_PER_SECOND);
      if (software) fastFrame = requestAnimationFrame(showFast);
    }
  };
  document.addEventListener('visibilitychange', follow);
  follow();
})();

// The one way the embedded pages reach native commands. Deliberately thin:
// the reply and the rejection value (the command's error text) pass through
// untouched, so each page decides what the user sees.
export async function invokeCommand(command, args = {}, options) {
  return window.__TRELLIS_INTERNALS__.invoke(command, args, options);
}
