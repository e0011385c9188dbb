// Adds __HOST__.updater: look for a newer release of the application and install it.
(function () {
  'use strict';
  var host = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!host || host.updater) return;
  var invoke = host.core.invoke;
  var Channel = host.core.Channel;

  // A release found by check(); `rid` names the host's record of it.
  function Update(metadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
  }
  function withProgress(command, rid, onEvent, options) {
    var channel = new Channel();
    if (onEvent) channel.onmessage = onEvent;
    return invoke(command, { onEvent: channel, rid: rid, headers: options && options.headers,
                             timeout: options && options.timeout });
  }
  Update.prototype.download = function (onEvent, options) {
    return withProgress('plugin:updater|download', this.rid, onEvent, options);
  };
  Update.prototype.install = function () {
    return invoke('plugin:updater|install', { rid: this.rid });
  };
  Update.prototype.downloadAndInstall = function (onEvent, options) {
    return withProgress('plugin:updater|download_and_install', this.rid, onEvent, options);
  };

  host.updater = {
    Update: Update,
    check: function (options) {
      return invoke('plugin:updater|check', options || {}).then(function (metadata) {
        return metadata ? new Update(metadata) : null;
      });
    }
  };
})();
