// Adds __HOST__.os: facts about the operating system the application runs on.
(function () {
  'use strict';
  var host = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!host || host.os) return;
  var invoke = host.core.invoke;
  function query(name) { return function () { return invoke('plugin:os|' + name, {}); }; }
  host.os = {
    platform: query('platform'),
    family: query('family'),
    type: query('os_type'),
    version: query('version'),
    arch: query('arch'),
    exeExtension: query('exe_extension'),
    locale: query('locale')
  };
})();
