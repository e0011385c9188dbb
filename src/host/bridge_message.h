// Reading a page's command message as the page bridge receives it: the JSON text its
// isolated world sends for each call, checked field by field before anything acts on it.
// Pure and toolkit-free, so any backend (and the fuzzer) reads messages the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace host {

// The refusals, as the page sees them (its call's Promise rejects with the text).
inline constexpr const char* kMalformedCommandMessage = "malformed command message";
inline constexpr const char* kCommandArgumentsNotObject = "command arguments must be an object";
// Arguments are walked by recursion wherever the host reads, copies, describes or sends them
// on: a message nests at most this deep (its own object counting as the first level).
inline constexpr std::size_t kMaxMessageDepth = 128;
inline constexpr const char* kCommandMessageTooDeep =
    "command message nests deeper than 128 levels";

// A command message that was read successfully.
struct BridgeMessage {
  std::string command;   // the command key, as the page named it
  std::string document;  // the calling document's name given by the bridge world; never empty
  std::string url;       // the calling document's URL, as the bridge world read it
  nlohmann::json args;   // always an object: absent or null arguments are {}
};

// Reads `text`, which must be a JSON object with the strings "command", "document"
// (non-empty) and "url"; "args", when present and not null, must be an object. Other keys
// are ignored; a key given twice counts with its last value. Fails with
// kMalformedCommandMessage, kCommandMessageTooDeep (found before anything is parsed), or
// kCommandArgumentsNotObject when only the arguments are wrong.
support::Result<BridgeMessage, std::string> read_bridge_message(std::string_view text);

}  // namespace host
