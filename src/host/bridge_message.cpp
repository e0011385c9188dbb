#include "host/bridge_message.h"

#include <algorithm>
#include <optional>

namespace host {

using support::err;

namespace {

// How deep the JSON text nests, looking no further than one level past `limit`; brackets
// inside strings do not count. Malformed text is the parser's to refuse.
std::size_t nesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

support::Result<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  if (nesting(text, kMaxMessageDepth) > kMaxMessageDepth)
    return err(std::string(kCommandMessageTooDeep));
  auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object())
    return err(std::string(kMalformedCommandMessage));
  // Values are moved out of the parsed message, never copied: copying a JSON value walks
  // it recursively, moving does not, whatever the page nested in its arguments.
  const auto take_string = [&message](const char* key) -> std::optional<std::string> {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
  };
  std::optional<std::string> command = take_string("command");
  std::optional<std::string> document = take_string("document");
  std::optional<std::string> url = take_string("url");
  if (!command || !document || !url || document->empty()) {
    return err(std::string(kMalformedCommandMessage));
  }
  BridgeMessage read{.command = std::move(*command),
                     .document = std::move(*document),
                     .url = std::move(*url),
                     .args = nlohmann::json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return err(std::string(kCommandArgumentsNotObject));
    read.args = std::move(*args);
  }
  return read;
}

}  // namespace host
