// Adds __HOST__.process: end or restart the application.
(function () {
  'use strict';
  var host = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!host || host.process) return;
  var invoke = host.core.invoke;
  host.process = {
    exit: function (code) { return invoke('plugin:process|exit', { code: code || 0 }); },
    relaunch: function () { return invoke('plugin:process|restart', {}); }
  };
})();
