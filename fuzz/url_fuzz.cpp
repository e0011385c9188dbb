// The URL parser: any input (alone, or against a base parsed from the first part) is parsed
// or refused without fault, and a parsed URL's href parses again to the same href, with the
// same components.
#include "fuzz/fuzz_input.h"
#include "support/url.h"

using support::url::Url;

namespace {

void check_stable(const Url& url) {
  auto again = Url::parse(url.href());
  fuzz::require(again.has_value(), "a parsed URL's href parses", url.href());
  fuzz::require(again->href() == url.href(), "re-parsing href gives the same href",
                url.href() + " -> " + again->href());
  fuzz::require(again->origin() == url.origin() && again->host() == url.host() &&
                    again->pathname() == url.pathname() && again->search() == url.search() &&
                    again->hash() == url.hash(),
                "re-parsing href gives the same components", url.href());
  fuzz::require(url.href().starts_with(url.protocol()), "href starts with the protocol",
                url.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::as_text(data, size);
  if (auto url = Url::parse(input)) check_stable(*url);

  const auto parts = fuzz::split(input, 2);
  auto base = Url::parse(parts[0]);
  if (!base) return 0;
  if (auto url = Url::parse(parts[1], &*base)) check_stable(*url);
  return 0;
}
