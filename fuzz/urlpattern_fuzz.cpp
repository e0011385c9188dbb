// URL patterns: a pattern (with an optional base URL) is compiled or refused without fault,
// and a compiled one tests any URL without fault. Parts: pattern, base, URL to test.
#include <string>

#include "fuzz/fuzz_input.h"
#include "support/url.h"
#include "support/urlpattern.h"

using support::urlpattern::UrlPattern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), 3);
  std::optional<std::string_view> base;
  if (!parts[1].empty()) base = parts[1];
  auto pattern = UrlPattern::create(parts[0], base);
  if (!pattern) {
    fuzz::require(!pattern.error().reason.empty(), "a refusal says why");
    return 0;
  }
  const bool matched = pattern->test(parts[2], base);
  if (auto url = support::url::Url::parse(parts[2], nullptr); url && !base) {
    fuzz::require(matched == pattern->test(*url), "a text and its parsed URL test alike",
                  url->href());
    fuzz::require(pattern->test(*url) == pattern->test(url->href()),
                  "a URL and its href test alike", url->href());
  }
  return 0;
}
