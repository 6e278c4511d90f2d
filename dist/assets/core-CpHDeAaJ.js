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

// Slow decoration (a drift or sway of a few pixels a second) moves by a
// fraction of a pixel per frame, yet each frame repaints all it covers, most
// of the window; where the engine paints in software that is most of a core.
// Marked elements are therefore shown a few times a second, each time where
// their own animation puts them: the same curves, periods and easing, drawn
// at positions a fraction of a pixel apart on soft or faint decoration. The
// clock stands still while the document is hidden.
(function sampleSlowMotion() {
  const SAMPLES_PER_SECOND = 4;
  const offsets = new WeakMap();
  let shown = 0; // milliseconds of motion shown so far
  let since = null;
  let timer = null;
  const sample = () => {
    const now = performance.now();
    if (since !== null) shown += now - since;
    since = now;
    for (const element of document.querySelectorAll('[data-slow-motion]')) {
      for (const animation of element.getAnimations()) {
        if (!offsets.has(animation)) {
          offsets.set(animation, (animation.currentTime ?? 0) - shown);
          animation.pause();
        }
        animation.currentTime = offsets.get(animation) + shown;
      }
    }
  };
  const follow = () => {
    if (document.hidden) {
      clearInterval(timer);
      timer = null;
      since = null;
    } else if (timer === null) {
      sample();
      timer = setInterval(sample, 1000 / SAMPLES_PER_SECOND);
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
