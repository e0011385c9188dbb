// The page side of the command bridge. Two scripts per web view, both injected into the top
// frame only, at document start:
//  - the main-world script defines window.__HOST_IPC__ (invoke and receive);
//  - the isolated-world script owns the native message handler, which exists only in that
//    world, so neither a page's own scripts in other frames nor any cross-origin iframe can
//    reach it.
// The two worlds share the DOM, and talk through CustomEvents on `document` whose details
// are JSON strings (primitive values cross worlds unchanged). Each side announces itself
// when it starts, so the order in which the engine injects the two worlds does not matter.
#pragma once

#include <string_view>

namespace host::gtk {

// The isolated script world that holds the native message handler.
inline constexpr const char* kBridgeWorld = "vz-host-bridge";
// The message handler's name inside that world (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeHandler = "vzHostBridge";

// Runs in the main world: defines window.__HOST_IPC__.
std::string_view main_world_bridge_script();
// Runs in kBridgeWorld: relays requests to the native handler and its answers back.
// A request posted to native is the JSON text
//   {"command": <string>, "args": <any>, "document": <string>, "url": <string>}
// where `document` is the calling document's random name and `url` its URL when it made the
// call, both taken inside kBridgeWorld; the native answer is the JSON text of the result
// value, or an error message. The world also holds the document's name as kDocumentGlobal,
// for the host to ask which document a web view shows now.
std::string_view isolated_world_bridge_script();

// The global of kBridgeWorld that holds the current document's name.
inline constexpr const char* kDocumentGlobal = "__vzHostDocument";

// The event on `document` by which kBridgeWorld hands a message from the host (its JSON text
// as the detail) to the main world, which passes it to window.__HOST_IPC__.receive. The host
// sends it through kBridgeWorld only: there the message is checked to be for this document.
inline constexpr const char* kDeliverEvent = "vz-host-ipc:deliver";

}  // namespace host::gtk
