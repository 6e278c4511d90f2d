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

// The one way the embedded pages reach native commands. Deliberately thin:
// the reply and the rejection value (the command's error text) pass through
// untouched, so each page decides what the user sees.
export async function invokeCommand(command, args = {}, options) {
  return window.__TRELLIS_INTERNALS__.invoke(command, args, options);
}
