#include "host/bridge_message.h"

#include <optional>

namespace host {

using support::err;

support::Result<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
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
