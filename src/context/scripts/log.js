// Adds __HOST__.log: writes a page's messages into the application log.
(function () {
  'use strict';
  var host = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!host || host.log) return;
  var invoke = host.core.invoke;
  // Levels as the application log numbers them.
  var levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  function logger(name) {
    return function (message, options) {
      options = options || {};
      return invoke('plugin:log|log', {
        level: levels[name],
        message: String(message),
        location: options.location,
        file: options.file,
        line: options.line,
        keyValues: options.keyValues
      });
    };
  }
  host.log = {
    trace: logger('trace'),
    debug: logger('debug'),
    info: logger('info'),
    warn: logger('warn'),
    error: logger('error')
  };
})();
