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

// The one way the embedded pages reach native commands. Deliberately thin:
// the reply and the rejection value (the command's error text) pass through
// untouched, so each page decides what the user sees.
export async function invokeCommand(command, args = {}, options) {
  return window.__TRELLIS_INTERNALS__.invoke(command, args, options);
}
