// The updater host plugin "updater": reads its settings entry (release feed endpoints and the
// public key that signs releases), checks the release feed, downloads an update package,
// verifies its minisign signature and installs it over the application bundle: the directory
// that holds bin/vesk-zarn and the bundle marker (see updater_install.h). Which bundle that is
// gets decided once, when the plugin is set up; without one, releases are still checked but
// never downloaded or installed.
//
// Use: register `init()` with the host Builder; later, from a task,
//   auto updater = TRY(Updater::create(app, comparator));
//   if (auto update = TRY(updater.check())) { auto bytes = TRY(update->download(...));
//                                             TRY(update->install(bytes)); }
// Check, download and install block the calling thread on the network and the disk: call
// them from a task, never from the main thread. Updater and Update are thread-compatible
// values owned by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/plugin.h"
#include "support/json.h"
#include "support/result.h"
#include "support/semver.h"
#include "support/url.h"

namespace host::plugins::updater {

// The log target of the updater's own lines.
inline constexpr std::string_view kLogTarget = "host::plugins::updater";

// What this build is called in requests: target "linux", its CPU architecture, and the
// platform key "<target>-<arch>" that selects its entry in a platform-keyed release feed.
std::string_view target();
std::string_view arch();
std::string platform_key();

// The largest release feed answer read, in bytes.
inline constexpr std::size_t kMaxFeedSize = 1 << 20;

// The settings entry "updater".
struct Config {
  std::vector<support::url::Url> endpoints;  // tried in order
  std::string pubkey;                        // base64 of a minisign public key file's text
  bool dangerous_insecure_transport_protocol = false;
  // The largest update package downloaded, in bytes ("maxPackageSize"); a larger one stops
  // the download as soon as it is known to be larger.
  std::uint64_t max_package_size = kDefaultMaxPackageSize;

  static constexpr std::uint64_t kDefaultMaxPackageSize = 512ull << 20;

  // Reads the entry. Endpoints must use https unless the insecure flag is set.
  static support::Result<Config, std::string> read(const nlohmann::json& entry);
};

class Error {
 public:
  enum class Kind {
    NoEndpoints,        // no release endpoint configured
    CurrentExecutable,  // the running executable's location is unknown
    NotInstallable,     // the running executable is not in an application bundle
    NotRegistered,      // the plugin was not registered with the application
    Version,            // the running version is not a semantic version
    Url,                // an endpoint that is not a URL once its placeholders are filled in
    Network,            // a request failed (connecting, TLS, reading the body)
    Json,               // a feed body that is not JSON
    Feed,               // a JSON body that is not a release feed document
    ReleaseNotFound,    // no endpoint answered a document
    TargetNotFound,     // the feed has no entry for this platform
    InsecureUrl,        // a plain download URL in a feed fetched over https
    TooLarge,           // a feed answer or package over its size limit
    DownloadStatus,     // the package request was answered with a failure status
    Signature,          // the signature or public key is unusable, or does not verify
    Archive,            // the package is not a readable tar.gz, or holds an unsafe entry
    Io,                 // the installation failed on the file system
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // The display text.
  std::string text() const;
  // The debug form for logs: the kind's name and the text, e.g. Network("...").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

 private:
  Kind kind_;
  std::string message_;
};

template <typename T>
using Result = support::Result<T, Error>;

// Where a platform downloads its package from, and the package's signature (base64 of a
// minisign signature file).
struct PlatformRelease {
  support::url::Url url;
  std::string signature;
};

// A release feed document.
struct ReleaseDocument {
  support::semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked when read
  // Platform-keyed form: platform key -> entry. Flat form: one package for every platform.
  std::variant<std::map<std::string, PlatformRelease>, PlatformRelease> data;

  // Reads a document from parsed JSON (an object, or an array of the six values in the order
  // version, notes, pub_date, platforms, url, signature).
  static support::Result<ReleaseDocument, support::json::Error> read(const support::json::Value& v);

  // The entry for `key`: the platform entry in the keyed form, the top level in the flat one.
  Result<PlatformRelease> for_platform(const std::string& key) const;

  std::string debug() const;
};

// Decides whether a release read from the feed is to be installed, given the running version.
// Called once per check, on the checking thread.
using VersionComparator =
    std::function<bool(const support::semver::Version& current, const ReleaseDocument& release)>;

// Called for each chunk of a download: its length and the answer's Content-Length, when given.
using ChunkCallback =
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;
using FinishedCallback = std::function<void()>;

// A newer release the check found.
class Update {
 public:
  std::string version;          // the release's canonical version text
  std::string current_version;  // the running version's text
  support::url::Url download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;

  // Whether the running application has a bundle that this update may replace; the error
  // (NotInstallable) says why not. The bundle is looked at again at every call, so what was
  // put into it since the start counts. Download and install fail with it, before any
  // request.
  Result<void> installable() const;

  // Downloads the package into memory and verifies its signature against the configured
  // public key; `on_finished` runs once the whole body has arrived, before verification.
  // Stops with TooLarge as soon as the package is known to exceed the configured size.
  Result<std::vector<std::uint8_t>> download(const ChunkCallback& on_chunk,
                                             const FinishedCallback& on_finished) const;

  // Replaces the bundle with the package's top-level directory. When the move is refused for
  // lack of permission it is retried through `pkexec` (started from the main thread, waited
  // for here); without it the installation fails with "Failed to move the new app into
  // place". The running process is not affected.
  Result<void> install(std::span<const std::uint8_t> package) const;

 private:
  friend class Updater;
  explicit Update(support::url::Url url) : download_url(std::move(url)) {}
  std::string pubkey_;
  std::uint64_t max_package_size_ = Config::kDefaultMaxPackageSize;
  Result<std::filesystem::path> bundle_ = std::filesystem::path();  // or why there is none
  std::optional<AppHandle> app_;
};

class Updater {
 public:
  // Builds an updater from the plugin's settings and the running version (the package info
  // version). Fails without an endpoint, without the plugin, or when the running executable
  // could not be located when the plugin was set up.
  static Result<Updater> create(const AppHandle& app, VersionComparator comparator);

  // Asks the endpoints in order (see the .cpp for the rules) and answers an update when the
  // comparator wants the release, nothing when it does not or an endpoint answered 204.
  Result<std::optional<Update>> check() const;

  // The URL requested for `endpoint`: its placeholders replaced by the running version,
  // target and architecture.
  Result<support::url::Url> endpoint_url(const support::url::Url& endpoint) const;

 private:
  Updater() = default;
  Config config_;
  support::semver::Version current_;
  VersionComparator comparator_;
  Result<std::filesystem::path> bundle_ = std::filesystem::path();
  std::optional<AppHandle> app_;
};

// A download URL that a feed read from `endpoint` may name: https when the endpoint is.
Result<void> check_download_url(const support::url::Url& endpoint,
                                const support::url::Url& download);

// The plugin. `executable` replaces the running executable's location (tests install into
// a directory of their own); by default it is read from the system. Either way it is read
// once, when the plugin is set up, and its bundle is the one every update replaces.
std::unique_ptr<host::Plugin> init(std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace host::plugins::updater
