// Marks the document with the operating system the client runs on. This is a
// template: the client fills in the platform name once per start.
(function () {
  try {
    document.documentElement.setAttribute("data-kt-desktop-platform", "__KT_PLATFORM__");
    window.__ktDesktopPlatform = "__KT_PLATFORM__";
  } catch (_ignored) {
    // A document without a root element simply stays unmarked.
  }
})();
