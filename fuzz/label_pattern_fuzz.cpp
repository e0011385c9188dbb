// Label patterns of the access table: a pattern is parsed or refused without fault; a parsed
// one matches any label without fault, "*" before a pattern widens it, and a pattern without
// special characters matches exactly itself.
#include <string>

#include "context/label_pattern.h"
#include "fuzz/fuzz_input.h"

using vesk_zarn::LabelPattern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  auto pattern = LabelPattern::parse(parts[0]);
  if (!pattern) {
    fuzz::require(!pattern.error().reason.empty(), "a refusal says why");
    return 0;
  }
  const bool matches = pattern->matches(parts[1]);
  auto wider = LabelPattern::parse("*" + std::string(parts[0]));
  fuzz::require(wider.has_value(), "a leading * keeps a pattern valid", parts[0]);
  if (matches) fuzz::require(wider->matches(parts[1]), "a leading * widens a pattern", parts[0]);
  if (parts[0].find_first_of("*?[]\\") == std::string_view::npos) {
    fuzz::require(matches == (parts[0] == parts[1]), "a literal pattern matches only itself",
                  parts[0]);
  }
  return 0;
}
