// Adds __HOST__.clipboardManager: plain-text clipboard access.
(function () {
  'use strict';
  var host = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!host || host.clipboardManager) return;
  var invoke = host.core.invoke;
  host.clipboardManager = {
    writeText: function (text, options) {
      return invoke('plugin:clipboard-manager|write_text', {
        label: options && options.label,
        text: text
      });
    },
    readText: function () { return invoke('plugin:clipboard-manager|read_text', {}); }
  };
})();
