/*
 * Returns a script that installs window.__HOST__ on top of window.__HOST_IPC__; it does nothing if
 * the bridge is absent or __HOST__ already exists. It hands incoming channel messages, by id, to
 * that Channel's onmessage, and event messages to the listeners of that event. Dispatch runs over
 * a copy of the list, so a callback may unlisten while it runs.
 */
#include "host/gtk/page_api.h"

namespace host::gtk {

std::string_view minimal_page_api_script() {
  static constexpr std::string_view script = R"JS((function () {
  'use strict';
  const ipc = window.__HOST_IPC__;
  if (!ipc || window.__HOST__) return;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  ipc.receive = function (message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'channel') {
      const channel = channels.get(message.id);
      if (channel && typeof channel.onmessage === 'function') channel.onmessage(message.message);
    } else if (message.kind === 'event') {
      for (const callback of (listeners.get(message.event) || []).slice()) {
        callback({ event: message.event, payload: message.payload });
      }
    }
  };
  function listen(name, callback) {
    const list = listeners.get(name) || [];
    list.push(callback);
    listeners.set(name, list);
    return Promise.resolve(function () {
      const current = listeners.get(name) || [];
      const at = current.indexOf(callback);
      if (at >= 0) current.splice(at, 1);
    });
  }
  window.__HOST__ = {
    core: {
      invoke: function (command, args) { return ipc.invoke(command, args); },
      Channel: Channel,
    },
    event: { listen: listen },
  };
})();
)JS";
  // The view refers to a static constant, so it stays valid for the program's whole life.
  return script;
}

}  // namespace host::gtk
