// Globs: a pattern is compiled or refused without fault; a compiled one matches any text
// without fault, and a pattern without special characters matches exactly itself.
#include "fuzz/fuzz_input.h"
#include "support/glob.h"

using support::glob::Glob;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  auto glob = Glob::create(parts[0]);
  if (!glob) return 0;
  const bool matches = glob->matches(parts[1]);
  if (parts[0].find_first_of("*?[]{}\\") == std::string_view::npos) {
    fuzz::require(glob->matches(parts[0]), "a literal pattern matches itself", parts[0]);
    fuzz::require(matches == (parts[0] == parts[1]), "a literal pattern matches only itself");
  }
  return 0;
}
