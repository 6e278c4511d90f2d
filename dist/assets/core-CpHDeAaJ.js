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
// The clock stands still while the document is hidden, and while the
// client's offline notice covers the whole page (it marks the root element
// and holds the page's own animations beneath it still).
(function sampleMotion() {
  const coveredMark = 'data-kt-offline-overlay';
  const motionHidden = () => document.hidden || document.documentElement.hasAttribute(coveredMark);
  const SLOW_PER_SECOND = 4;
  const FAST_PER_SECOND = 30;
  // After a fast sample the next frame is asked for only once the display's
  // next frame has gone by, so that it lands on the one after: every other
  // frame at 60 Hz, and no frame asked for that has nothing new to show.
  // Where frames come late or are dropped, the frame after each sample is
  // watched for instead and the sample lands on the one after that, until a
  // run of samples finds the frames steady again.
  const FRAME_MS = 1000 / (2 * FAST_PER_SECOND);
  const FAST_WAIT_MS = 1.2 * FRAME_MS;
  const STEADY_SAMPLES = 8;
  const software = document.documentElement.dataset.ktPainting === 'software';
  const offsets = new WeakMap();
  let shown = 0; // milliseconds of motion shown so far
  let since = null;
  let slowTimer = null;
  let fastTimer = null;
  let fastFrame = null;
  // The times of the frame that showed the last fast sample and of the frame
  // after it, once that came.
  let fastShownAt = null;
  let fastPassedAt = null;
  let fastWatching = false;
  let fastSteady = 0;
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
  // Frames are steady when each came one frame after the one before: the one
  // after the sample, if it was watched for, and the one showing the next.
  const followFramePace = (frameTime) => {
    const steady = fastWatching
      ? fastPassedAt - fastShownAt < 1.5 * FRAME_MS && frameTime - fastPassedAt < 1.5 * FRAME_MS
      : fastPassedAt === null && frameTime - fastShownAt < 2.5 * FRAME_MS;
    if (!steady) {
      fastWatching = true;
      fastSteady = 0;
    } else if (fastWatching && ++fastSteady >= STEADY_SAMPLES) {
      fastWatching = false;
      fastSteady = 0;
    }
  };
  // With nothing fast on show (reduced motion, a state without a spinner) it
  // looks again as often as the slow decoration moves, without frames.
  const showFast = (frameTime) => {
    fastFrame = null;
    const afterSample = frameTime !== undefined && fastShownAt !== null;
    if (afterSample && fastPassedAt === null && (fastWatching || frameTime - fastShownAt < 1.5 * FRAME_MS)) {
      // The frame right after the sample, watched for or late.
      fastPassedAt = frameTime;
      fastFrame = requestAnimationFrame(showFast);
      return;
    }
    if (afterSample) followFramePace(frameTime);
    const found = show('[data-fast-motion]') > 0;
    fastShownAt = found && frameTime !== undefined ? frameTime : null;
    fastPassedAt = null;
    if (fastShownAt !== null && fastWatching) {
      fastFrame = requestAnimationFrame(showFast);
      return;
    }
    let wait = 1000 / SLOW_PER_SECOND;
    if (found) wait = fastShownAt === null ? FAST_WAIT_MS : Math.max(0, fastShownAt + FAST_WAIT_MS - performance.now());
    fastTimer = setTimeout(() => {
      fastTimer = null;
      if (found) {
        fastFrame = requestAnimationFrame(showFast);
      } else {
        showFast();
      }
    }, wait);
  };
  const follow = () => {
    if (motionHidden()) {
      clearInterval(slowTimer);
      clearTimeout(fastTimer);
      cancelAnimationFrame(fastFrame);
      slowTimer = null;
      fastTimer = null;
      fastFrame = null;
      fastShownAt = null;
      fastPassedAt = null;
      since = null;
    } else if (slowTimer === null) {
      showSlow();
      slowTimer = setInterval(showSlow, 1000 / SLOW_PER_SECOND);
      if (software) fastFrame = requestAnimationFrame(showFast);
    }
  };
  document.addEventListener('visibilitychange', follow);
  new MutationObserver(follow).observe(document.documentElement, { attributes: true, attributeFilter: [coveredMark] });
  follow();
})();

// The one way the embedded pages reach native commands. Deliberately thin:
// the reply and the rejection value (the command's error text) pass through
// untouched, so each page decides what the user sees.
export async function invokeCommand(command, args = {}, options) {
  return window.__TRELLIS_INTERNALS__.invoke(command, args, options);
}
