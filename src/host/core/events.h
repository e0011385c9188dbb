// Page events between web views, and from native code to pages. A page registers its
// listeners with the "event" plugin (listen/unlisten); emit() reaches every web view that
// listens to the event, emit_to() only those of one web view or window label. Web views
// without a listener for the event get nothing. (AppHandle::emit_to delivers to one web view
// whether it listens or not.)
//
//   host::core::emit(app, "settings-changed", {{"theme", "dark"}});
//
// Any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/app.h"

namespace host::core {

// Whether `event` is a valid event name: non-empty, of letters, digits, "-", "/", ":", "_".
bool is_event_name(const std::string& event);

// Sends the event to every web view with a listener for it. Fails only on an invalid name.
support::Result<void, std::string> emit(const AppHandle& app, const std::string& event,
                                        const nlohmann::json& payload);
// The same for the web views labelled `target` or held by the window labelled `target`.
support::Result<void, std::string> emit_to(const AppHandle& app, const std::string& target,
                                           const std::string& event, const nlohmann::json& payload);

}  // namespace host::core
