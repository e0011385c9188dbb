// Semantic versions: any text is parsed or refused without fault; a parsed version prints as
// text that parses to the same version, and compares equal to itself.
#include "fuzz/fuzz_input.h"
#include "support/semver.h"

namespace semver = support::semver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  auto a = semver::parse(parts[0]);
  if (!a) {
    fuzz::require(!a.error().reason.empty(), "a refusal says why");
    return 0;
  }
  const std::string text = a->to_string();
  auto again = semver::parse(text);
  fuzz::require(again.has_value() && again->to_string() == text, "a version prints as itself",
                text);
  fuzz::require(*again == *a, "a printed version parses to the same version", text);
  if (auto b = semver::parse(parts[1])) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    fuzz::require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is antisymmetric",
                  text + " vs " + b->to_string());
  }
  return 0;
}
