/*
 * Keeps the page-side source of the two bridge scripts as raw string literals and hands them out
 * as string views. In the main world, each invoke gets the next numeric id and its promise is kept
 * in `pending`; requests wait in `queued` until the first ready event. In the isolated world, each
 * request is stamped with the document's random name and URL, posted to the native handler, and
 * the outcome is sent back under the same id. An answer whose id is unknown or already settled is
 * ignored.
 */
#include "host/gtk/bridge_scripts.h"

namespace host::gtk {

// A request whose args cannot be stringified, such as an object with a cycle, is rejected at once
// and never reaches the queue. The answer's value is JSON text parsed a second time, so a value
// that fails to parse rejects the promise. The deliver listener reads window.__HOST_IPC__ on each
// message, so a page that replaces that object receives messages through its own receive.
std::string_view main_world_bridge_script() {
  // A static constexpr view over a literal refers to static storage, so the returned view stays
  // valid for the whole program.
  static constexpr std::string_view script = R"JS((function () {
  'use strict';
  const doc = document;
  const pending = new Map();
  const queued = [];
  let nextId = 1;
  let relayReady = false;
  function send(detail) {
    doc.dispatchEvent(new CustomEvent('vz-host-ipc:request', { detail: detail }));
  }
  doc.addEventListener('vz-host-ipc:ready', function () {
    if (relayReady) return;
    relayReady = true;
    for (const detail of queued.splice(0)) send(detail);
  });
  doc.addEventListener('vz-host-ipc:response', function (event) {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const entry = pending.get(answer.id);
    if (!entry) return;
    pending.delete(answer.id);
    if (answer.ok) {
      let value;
      try { value = JSON.parse(answer.value); } catch (e) { entry.reject(String(e)); return; }
      entry.resolve(value);
    } else {
      entry.reject(String(answer.error));
    }
  });
  // Messages from the host, relayed by the bridge world once it has checked that they are
  // meant for this document.
  doc.addEventListener('vz-host-ipc:deliver', function (event) {
    if (typeof event.detail !== 'string') return;
    const current = window.__HOST_IPC__;
    if (!current || typeof current.receive !== 'function') return;
    let message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    current.receive(message);
  });
  const ipc = {
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        const id = nextId++;
        let detail;
        try {
          detail = JSON.stringify({ id: id, command: String(command),
                                    args: args === undefined ? {} : args });
        } catch (e) {
          reject(String(e));
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        if (relayReady) send(detail); else queued.push(detail);
      });
    },
    receive: function () {},
  };
  window.__HOST_IPC__ = ipc;
  doc.dispatchEvent(new CustomEvent('vz-host-ipc:hello'));
})();
)JS";
  return script;
}

// A request with a non-string detail, unparsable JSON or a non-numeric id is dropped without any
// answer, so its promise in the main world stays pending. A native error object gives its message;
// anything else is turned into a string.
std::string_view isolated_world_bridge_script() {
  // Each byte is padded to two hex digits, 16 bytes giving 32 characters: for example, 10 becomes
  // 266, then "10a", then "0a". defineProperty with only a value makes the global non-writable and
  // non-configurable.
  static constexpr std::string_view script = R"JS((function () {
  'use strict';
  const handler = window.webkit.messageHandlers.vzHostBridge;
  const doc = document;
  // This document's name for the host: random, and kept in this world only, where the
  // page's own scripts cannot read or replace it. The host asks this world for it again
  // before it acts on a call, so a call whose document has since gone is refused.
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const documentId = Array.from(bytes, function (b) { return (b + 256).toString(16).slice(1); })
      .join('');
  Object.defineProperty(window, '__vzHostDocument', { value: documentId });
  function answer(detail) {
    doc.dispatchEvent(new CustomEvent('vz-host-ipc:response', { detail: JSON.stringify(detail) }));
  }
  doc.addEventListener('vz-host-ipc:request', function (event) {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number') return;
    // The URL is read here, when the call is made, from this world's own view of the
    // document: the page can neither supply it nor change what this world reads.
    const message = JSON.stringify({ command: request.command, args: request.args,
                                     document: documentId, url: doc.URL });
    handler.postMessage(message).then(
      function (value) { answer({ id: request.id, ok: true, value: String(value) }); },
      function (error) {
        const text = error && typeof error === 'object' && 'message' in error
            ? error.message : String(error);
        answer({ id: request.id, ok: false, error: text });
      });
  });
  function announce() { doc.dispatchEvent(new CustomEvent('vz-host-ipc:ready')); }
  doc.addEventListener('vz-host-ipc:hello', announce);
  announce();
})();
)JS";
  return script;
}

}  // namespace host::gtk
