// The JSON parser against nlohmann's: both accept or both refuse the same text (beyond the
// nesting limit only ours refuses), and accepted text gives the same value. Errors carry a
// position inside the text.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "support/json.h"

namespace json = support::json;

namespace {

// Deepest array/object nesting of a text nlohmann accepted (brackets in strings skipped).
size_t nesting(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto ours = json::parse(text);
  nlohmann::json theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);

  // nlohmann takes a NUL byte for the end of the input; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) {
    fuzz::require(!ours, "text with a NUL byte is refused");
    return 0;
  }
  if (!ours) {
    const auto& pos = ours.error().position();
    fuzz::require(pos.has_value(), "a parse error has a position", ours.error().text());
    fuzz::require(pos->line >= 1, "lines are 1-based", ours.error().text());
    if (theirs.is_discarded()) return 0;
    fuzz::require(ours.error().message() == "recursion limit exceeded" && nesting(text) > 128,
                  "text nlohmann accepts is accepted", ours.error().text());
    return 0;
  }
  fuzz::require(!theirs.is_discarded(), "text nlohmann refuses is refused");
  fuzz::require(nesting(text) <= 128, "nesting beyond the limit is refused");
  const nlohmann::json converted = ours->to_nlohmann();
  fuzz::require(converted == theirs, "the same value as nlohmann",
                converted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " vs " +
                    theirs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  // What we write reads back as the same value.
  auto written = json::to_string(converted);
  fuzz::require(written.has_value(), "an accepted value can be written");
  auto again = json::parse(*written);
  fuzz::require(again.has_value() && again->to_nlohmann() == converted, "written text reads back",
                *written);
  return 0;
}
