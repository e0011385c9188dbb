// Adds __HOST__.opener: open URLs and show files with the system's handlers.
(function () {
  'use strict';
  var host = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!host || host.opener) return;
  var invoke = host.core.invoke;
  host.opener = {
    openUrl: function (url, openWith) {
      return invoke('plugin:opener|open_url', { url: url, with: openWith });
    },
    openPath: function (path, openWith) {
      return invoke('plugin:opener|open_path', { path: path, with: openWith });
    },
    revealItemInDir: function (path) {
      return invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(path) });
    }
  };
})();
