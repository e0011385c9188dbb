// Fetches the init configuration document (which web-app versions should run and where
// their archives are) from the configured endpoints, tried in order.
//
// Threads: any thread; the checks of one application never overlap, but nothing here
// depends on that. Shared (std::shared_ptr) by the version manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/app_cache/error.h"
#include "plugin/app_cache/models.h"
#include "support/http_client.h"
#include "support/result.h"

namespace window_manager_plugin::app_cache::version_checker {

using error::Error;
using models::VersionInfo;
using support::Result;

// The largest init configuration body read; a larger one fails that endpoint while it
// streams (an HTTP body error), so an endless answer never grows the process.
inline constexpr std::uint64_t kMaxInitConfigSize = 1u << 20;

class VersionChecker {
 public:
  // `endpoint_urls` are kept as texts and parsed only when fetched. A client that cannot be
  // built ends the program: "Failed to create HTTP client".
  static std::shared_ptr<VersionChecker> create(std::vector<std::string> endpoint_urls,
                                                support::http::Options options = {});

  // The first document an endpoint answers with. Each failing endpoint is logged at warn
  // ("Failed to fetch from <url>: <error>") and the next is tried; when all fail, the last
  // error; with no endpoints, DownloadFailed "All endpoint URLs failed".
  Result<VersionInfo, Error> check_updates() const;

  // GET `url` and read its body as a document. Fails with Http: a bad URL, no answer, a
  // status outside 200-299, a body cut off, or a body that is not a valid document (the
  // decoding error, with the JSON reader's text), or a body over kMaxInitConfigSize.
  Result<VersionInfo, Error> try_fetch_from_url(std::string_view url) const;

  const std::vector<std::string>& endpoint_urls() const { return endpoint_urls_; }

 private:
  VersionChecker(std::vector<std::string> endpoint_urls, support::http::Client client)
      : endpoint_urls_(std::move(endpoint_urls)), client_(std::move(client)) {}

  std::vector<std::string> endpoint_urls_;
  support::http::Client client_;
};

}  // namespace window_manager_plugin::app_cache::version_checker
