// The page bridge's reading of a command message on any text: accepted or refused with one
// of its two texts, without fault; an accepted message written out again and read back
// gives the same fields, with arguments that are always an object.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "host/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = host::read_bridge_message(fuzz::as_text(data, size));
  if (!read) {
    fuzz::require(read.error() == host::kMalformedCommandMessage ||
                      read.error() == host::kCommandArgumentsNotObject,
                  "a refusal has one of the bridge's texts", read.error());
    return 0;
  }
  fuzz::require(!read->document.empty(), "an accepted message names its document");
  fuzz::require(read->args.is_object(), "accepted arguments are an object");
  const std::string again = nlohmann::json{
      {"command", read->command},
      {"document", read->document},
      {"url", read->url},
      {"args", read->args}}.dump();
  auto reread = host::read_bridge_message(again);
  fuzz::require(reread.has_value(), "a message written out again is accepted", again);
  fuzz::require(reread->command == read->command && reread->document == read->document &&
                    reread->url == read->url && reread->args == read->args,
                "a message written out again reads the same", again);
  return 0;
}
