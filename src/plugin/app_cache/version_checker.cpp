/*
 * Fetches the init configuration document, trying each endpoint URL in order. create builds the
 * HTTP client and reports a failure to build it through VZ_FATAL. check_updates calls
 * try_fetch_from_url per URL and returns the first document that parses. Each failure is logged as
 * a warning, and the last endpoint's error is returned when all fail. try_fetch_from_url caps the
 * response body at kMaxInitConfigSize. A body that fails to parse becomes an HTTP decode error
 * naming the URL.
 */
#include "plugin/app_cache/version_checker.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/check.h"
#include "support/log.h"

namespace window_manager_plugin::app_cache::version_checker {
namespace {
// Warnings logged here carry this target.
constexpr std::string_view kTarget = "window_manager_plugin::app_cache::version_checker";
}

std::shared_ptr<VersionChecker> VersionChecker::create(std::vector<std::string> endpoint_urls,
                                                       support::http::Options options) {
  auto client = support::http::Client::create(std::move(options));
  if (!client) VZ_FATAL("Failed to create HTTP client: " + client.error());
  return std::shared_ptr<VersionChecker>(
      new VersionChecker(std::move(endpoint_urls), std::move(*client)));
}

Result<VersionInfo, Error> VersionChecker::check_updates() const {
  // Holds the error of the URL tried last. It stays empty only when no URLs were given, which
  // leads to the generic DownloadFailed error below.
  std::optional<Error> last;
  for (const auto& url : endpoint_urls_) {
    auto info = try_fetch_from_url(url);
    if (info) return info;
    support::log::warn(kTarget, "Failed to fetch from {}: {}", url, info.error().text());
    last = std::move(info).error();
  }
  if (last) return support::err(std::move(*last));
  return support::err(Error::download_failed("All endpoint URLs failed"));
}

Result<VersionInfo, Error> VersionChecker::try_fetch_from_url(std::string_view url) const {
  // The size cap is passed to the request, so an oversized body fails as an HTTP error rather than
  // being parsed.
  auto response = client_.get(url, kMaxInitConfigSize);
  if (!response) return support::err(Error(response.error()));
  auto info =
      VersionInfo::from_bytes(std::span<const char>(response->body.data(), response->body.size()));
  // The parse error's text is wrapped as an HTTP decode error for this URL, so the warning above
  // names where the bad document came from.
  if (!info) return support::err(Error(support::http::Error::decode(url, info.error().text())));
  return std::move(*info);
}

}  // namespace window_manager_plugin::app_cache::version_checker
