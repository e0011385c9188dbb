// A minimal page API over window.__HOST_IPC__, for pages that need to call the host before
// the full page API exists (tests, demos). Pass it in BackendConfig::global_scripts.
// It defines window.__HOST__ with:
//   core.invoke(command, args) -> Promise
//   core.Channel: new Channel(); channel.onmessage = fn; passed inside args it becomes
//       "__CHANNEL__:<id>", and {"kind":"channel","id":<id>} messages reach its onmessage
//   event.listen(name, callback) -> Promise of an unlisten function; callback receives
//       {event, payload} for {"kind":"event"} messages
#pragma once

#include <string_view>

namespace host::gtk {

std::string_view minimal_page_api_script();

}  // namespace host::gtk
