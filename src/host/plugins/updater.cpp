/*
 * Reads the updater settings, records the running executable's bundle at setup as managed
 * application state, and builds Updater objects from that state. An Updater asks each configured
 * endpoint in turn for a release feed document, reads the first one that parses, and, if the
 * comparator accepts that release, returns an Update for this platform's entry. The Update
 * downloads the package within a size limit, verifies its minisign signature against the
 * configured public key, and passes it to the installer for the recorded bundle. Updater::create
 * depends on setup() having run first, because it reads the state that setup() stored.
 */
#include "host/plugins/updater.h"

#include <cstdio>
#include <utility>

#include "host/plugins/updater_install.h"
#include "support/debug_form.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/minisign.h"
#include "support/url_json.h"

namespace host::plugins::updater {
namespace {

namespace json = support::json;
using support::debug_quote;
using support::err;
using support::url::Url;

constexpr std::string_view kUserAgent = "vesk-zarn-updater";

// Config::read returns this text when an endpoint is not https and the dangerous-insecure flag is
// off.
constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// What the plugin keeps for the updaters built later: the settings it read and the bundle
// found when it was set up (or why none was). Managed state of the application, read-only.
struct PluginState {
  // A copy of the settings that read_settings() parsed; every Updater built later takes its config
  // from here.
  Config config;
  // Set only when locating the executable failed; Updater::create then returns this error instead
  // of building an updater.
  std::optional<Error> executable_error;  // the running executable could not be located
  // Holds either the bundle found at setup or the reason none was found. Only
  // Update::installable() reads this error, so a missing bundle does not block checking for
  // updates.
  Result<std::filesystem::path> bundle = std::filesystem::path();
};

// The running executable's absolute location, links resolved.
Result<std::filesystem::path> locate_executable(const std::optional<std::filesystem::path>& given) {
  // One error code is shared by both branches; any failure, including from the /proc link read on
  // Linux, becomes a CurrentExecutable error.
  std::error_code ec;
  std::filesystem::path executable =
      given ? std::filesystem::weakly_canonical(std::filesystem::absolute(*given, ec), ec)
            : std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return err(Error(Error::Kind::CurrentExecutable,
                     "could not locate the running executable: " + ec.message()));
  }
  return executable;
}

// Formats an optional string in the style of the debug output, e.g. Some("notes") or None.
std::string optional_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : "None";
}

// Gives each error kind its name for Error::debug(). A value outside the listed enumerators falls
// through to "Unknown".
std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::NoEndpoints:
      return "NoEndpoints";
    case Error::Kind::CurrentExecutable:
      return "CurrentExecutable";
    case Error::Kind::NotInstallable:
      return "NotInstallable";
    case Error::Kind::InsecureUrl:
      return "InsecureUrl";
    case Error::Kind::TooLarge:
      return "TooLarge";
    case Error::Kind::NotRegistered:
      return "NotRegistered";
    case Error::Kind::Version:
      return "Version";
    case Error::Kind::Url:
      return "Url";
    case Error::Kind::Network:
      return "Network";
    case Error::Kind::Json:
      return "Json";
    case Error::Kind::Feed:
      return "Feed";
    case Error::Kind::ReleaseNotFound:
      return "ReleaseNotFound";
    case Error::Kind::TargetNotFound:
      return "TargetNotFound";
    case Error::Kind::DownloadStatus:
      return "DownloadStatus";
    case Error::Kind::Signature:
      return "Signature";
    case Error::Kind::Archive:
      return "Archive";
    case Error::Kind::Io:
      return "Io";
  }
  return "Unknown";
}

// The empty string does not count as digits, so an empty offset field is rejected.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Assumes its input holds only decimal digits, which the callers have already checked; "07" gives
// 7.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Checks an RFC 3339 date-time ("2026-12-16T13:05:14.5+01:00"); answers why it is not one.
std::optional<std::string> rfc3339_error(std::string_view s) {
  // Fixed layout up to the seconds: YYYY-MM-DDTHH:MM:SS.
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";
  // Checks each character against the layout: 'd' needs a digit, 'T' accepts 'T', 't' or a space,
  // and any other character must match exactly. Input shorter than the layout is reported as
  // premature end rather than as an invalid character.
  for (std::size_t i = 0; i < kLayout.size(); ++i) {
    if (i >= s.size()) return "premature end of input";
    char c = s[i];
    bool ok = kLayout[i] == 'd'   ? (c >= '0' && c <= '9')
              : kLayout[i] == 'T' ? (c == 'T' || c == 't' || c == ' ')
                                  : c == kLayout[i];
    if (!ok) return "input contains invalid characters";
  }
  // The fields sit at fixed offsets, so substrings can be taken directly: year 0–3, month 5–6, day
  // 8–9, hour 11–12, minute 14–15, second 17–18.
  int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  int hour = number(s.substr(11, 2)), minute = number(s.substr(14, 2)),
      second = number(s.substr(17, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years and 2100 is not, so 2100-02-29 fails the day
  // check below.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return "input is out of range";
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Seconds up to 60 allow a leap second. Hours and minutes are read from two digits and cannot be
  // negative, so they need only an upper bound.
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60)
    return "input is out of range";
  std::string_view rest = s.substr(kLayout.size());
  // A fraction needs at least one digit after the dot: ".5Z" passes, ".Z" is an invalid character,
  // and a lone trailing "." is premature end.
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1)
      return rest.size() == 1 ? "premature end of input" : "input contains invalid characters";
    rest.remove_prefix(n);
  }
  if (rest.empty()) return "premature end of input";
  // The zone is required: either Z/z, or a "+HH:MM" / "-HH:MM" offset of exactly six characters,
  // such as "+01:00".
  if (rest[0] == 'Z' || rest[0] == 'z') {
    rest.remove_prefix(1);
  } else if (rest[0] == '+' || rest[0] == '-') {
    if (rest.size() < 6) return "premature end of input";
    if (!is_digits(rest.substr(1, 2)) || rest[3] != ':' || !is_digits(rest.substr(4, 2))) {
      return "input contains invalid characters";
    }
    if (number(rest.substr(1, 2)) > 23 || number(rest.substr(4, 2)) > 59)
      return "input is out of range";
    rest.remove_prefix(6);
  } else {
    return "input contains invalid characters";
  }
  if (!rest.empty()) return "trailing input";
  return std::nullopt;
}

// Treats a JSON null the same as an absent member, so "notes": null reads as no notes, and a null
// required field is reported as missing.
const json::Value* present(const json::Value* v) { return v && !v->is_null() ? v : nullptr; }

support::Result<std::string, json::Error> read_string(const json::Value& v) {
  return json::read<std::string>(v);
}

// Accepts a platform entry either as an object with url and signature, or as an array of exactly
// two items in that order; lengths 1 and 3 get different length errors.
support::Result<PlatformRelease, json::Error> read_platform(const json::Value& v) {
  const json::Value* url = nullptr;
  const json::Value* signature = nullptr;
  if (v.kind() == json::Value::Kind::Object) {
    url = present(v.find("url"));
    signature = present(v.find("signature"));
  } else if (v.kind() == json::Value::Kind::Array) {
    const auto& items = v.items();
    if (items.size() < 2) {
      return err(v.error("invalid length " + std::to_string(items.size()) +
                         ", expected struct PlatformRelease with 2 elements"));
    }
    if (items.size() > 2) {
      return err(v.error("invalid length " + std::to_string(items.size()) +
                         ", expected fewer elements in array"));
    }
    url = present(&items[0]);
    signature = present(&items[1]);
  } else {
    return err(v.invalid_type("struct PlatformRelease"));
  }
  // Presence is checked before any type, so a missing signature is reported even when the url is
  // malformed.
  if (!url) return err(v.error("missing field `url`"));
  if (!signature) return err(v.error("missing field `signature`"));
  auto parsed_url = TRY(json::read<Url>(*url));
  auto text = TRY(read_string(*signature));
  return PlatformRelease{std::move(parsed_url), std::move(text)};
}

// A client that sends the updater's headers for a request of `url`. Stall bounds (30 s to
// connect, 30 s without a byte) end a request whose peer stops talking; there is no bound on
// the total time. What is asked for over https stays on https through every redirect, so a
// redirect cannot undo the https rules of the endpoints and the download URL. `app`'s end
// ends the request at once.
support::Result<support::http::Client, Error> client(std::string_view accept, const Url& url,
                                                     const std::optional<AppHandle>& app) {
  support::http::Options options;
  if (app) options.stop = app->stop_token();
  // https_only is set only for https requests, so a redirect cannot downgrade such a request to
  // http. Plain http endpoints, allowed only under the dangerous flag, are not restricted.
  options.https_only = url.scheme() == "https";
  options.headers = {"Accept: " + std::string(accept), "User-Agent: " + std::string(kUserAgent)};
  auto made = support::http::Client::create(std::move(options));
  if (!made) return err(Error(Error::Kind::Network, made.error()));
  return std::move(*made);
}

// Percent-encodes control bytes, DEL and bytes above it, and '+', so that build metadata cannot
// read as a space in a query. For example, 1.0.0+build becomes 1.0.0%2Bbuild.
std::string encode_version(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '+' || c >= 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The plugin object itself: read_settings() fills config_, and setup() copies it into PluginState.
// Updaters read that shared state, not this object.
class UpdaterPlugin final : public host::Plugin {
 public:
  explicit UpdaterPlugin(std::optional<std::filesystem::path> executable)
      : executable_(std::move(executable)) {}

  std::string name() const override { return "updater"; }

  support::Result<void, std::string> read_settings(const nlohmann::json& settings) override {
    config_ = TRY(Config::read(settings));
    return {};
  }

  // manage() refuses a second PluginState of the same type, which happens when the plugin is
  // registered twice.
  support::Result<void, std::string> setup(const AppHandle& app) override {
    // Resolved now, before any update: after one, the running executable's own path leads
    // into the bundle that was moved away.
    auto state = std::make_shared<PluginState>();
    state->config = config_;
    if (auto executable = locate_executable(executable_); !executable) {
      state->executable_error = executable.error();
    } else {
      // A located executable whose bundle cannot be found still lets setup succeed; the error is
      // kept in bundle and surfaces at install time.
      state->bundle = detail::bundle_of(*executable);
    }
    if (!app.manage(std::move(state)))
      return err(std::string("the updater plugin was registered twice"));
    return {};
  }

 private:
  std::optional<std::filesystem::path> executable_;
  Config config_;
};

}  // namespace

std::string_view target() { return "linux"; }

// The architecture is chosen at compile time; a build for a CPU not listed reports "unknown",
// which matches no platform key a feed is likely to list.
std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// The key used to pick a release's platforms entry, e.g. "linux-x86_64" or "linux-aarch64".
std::string platform_key() { return std::string(target()) + "-" + std::string(arch()); }

// ---- Settings ------------------------------------------------------------------------------

support::Result<Config, std::string> Config::read(const nlohmann::json& entry) {
  // Settings are converted to the library's value type so that its read errors, with their texts,
  // can be reused.
  const json::Value v = json::Value::from_nlohmann(entry);
  auto text = [](const json::Error& e) { return e.text(); };
  if (v.kind() != json::Value::Kind::Object) return err(v.invalid_type("struct Config").text());

  Config config;
  // The camelCase key wins. The kebab-case alias is read only when the camelCase key is absent or
  // null.
  if (const json::Value* flag = present(v.find("dangerousInsecureTransportProtocol"))) {
    config.dangerous_insecure_transport_protocol = TRY(json::read<bool>(*flag).map_err(text));
  } else if (const json::Value* alias = present(v.find("dangerous-insecure-transport-protocol"))) {
    config.dangerous_insecure_transport_protocol = TRY(json::read<bool>(*alias).map_err(text));
  }
  if (const json::Value* max = present(v.find("maxPackageSize"))) {
    config.max_package_size = TRY(json::read<std::uint64_t>(*max).map_err(text));
  }
  if (const json::Value* endpoints = present(v.find("endpoints"))) {
    config.endpoints = TRY(json::read<std::vector<Url>>(*endpoints).map_err(text));
  }
  // pubkey is the only required field; endpoints default to empty, and that is rejected later by
  // Updater::create, not here.
  const json::Value* pubkey = present(v.find("pubkey"));
  if (!pubkey) return err(std::string("missing field `pubkey`"));
  config.pubkey = TRY(read_string(*pubkey).map_err(text));

  // The https rule is checked after every field has been read, so a type error in a later field is
  // reported before an insecure endpoint.
  if (!config.dangerous_insecure_transport_protocol) {
    for (const Url& endpoint : config.endpoints) {
      if (endpoint.scheme() != "https") return err(std::string(kInsecureEndpoint));
    }
  }
  return config;
}

// ---- Errors --------------------------------------------------------------------------------

std::string Error::text() const { return message_; }

// Debug form, e.g. Network("timed out"), used where the error kind must be visible.
std::string Error::debug() const {
  return std::string(kind_name(kind_)) + "(" + debug_quote(message_) + ")";
}

// ---- Release feed document -------------------------------------------------------------------

support::Result<ReleaseDocument, json::Error> ReleaseDocument::read(const json::Value& v) {
  const json::Value* version = nullptr;
  const json::Value* notes = nullptr;
  const json::Value* pub_date = nullptr;
  const json::Value* platforms = nullptr;
  const json::Value* url = nullptr;
  const json::Value* signature = nullptr;
  // In object form, "name" is an alias for "version". Having both non-null is an error rather than
  // silently picking one.
  if (v.kind() == json::Value::Kind::Object) {
    version = present(v.find("version"));
    if (const json::Value* name = present(v.find("name"))) {
      if (version) return err(v.error("duplicate field `version`"));
      version = name;
    }
    notes = present(v.find("notes"));
    pub_date = present(v.find("pub_date"));
    platforms = present(v.find("platforms"));
    url = present(v.find("url"));
    signature = present(v.find("signature"));
  } else if (v.kind() == json::Value::Kind::Array) {
    const auto& items = v.items();
    // The array form lists the six fields positionally: version, notes, pub_date, platforms, url,
    // signature.
    if (items.size() < 6) {
      return err(v.error("invalid length " + std::to_string(items.size()) +
                         ", expected struct ReleaseDocument with 6 elements"));
    }
    if (items.size() > 6) {
      return err(v.error("invalid length " + std::to_string(items.size()) +
                         ", expected fewer elements in array"));
    }
    version = present(&items[0]);
    notes = present(&items[1]);
    pub_date = present(&items[2]);
    platforms = present(&items[3]);
    url = present(&items[4]);
    signature = present(&items[5]);
  } else {
    return err(v.invalid_type("struct ReleaseDocument"));
  }

  ReleaseDocument release;
  if (!version) return err(v.error("missing field `version`"));
  std::string version_text = TRY(read_string(*version));
  // Any number of leading 'v' characters are stripped before semver parsing, so "v1.2.3" and
  // "vv1.2.3" both read as 1.2.3.
  std::string_view bare = version_text;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  auto parsed = support::semver::parse(bare);
  // The parse error is attached to the version value itself, not to the enclosing document.
  if (!parsed) return err(version->error(parsed.error().reason));
  release.version = std::move(*parsed);

  if (notes) release.notes = TRY(read_string(*notes));
  if (pub_date) {
    std::string date = TRY(read_string(*pub_date));
    // pub_date is kept as the original text once it passes the RFC 3339 check; it is never
    // converted to a time.
    if (auto why = rfc3339_error(date))
      return err(pub_date->error("invalid value for `pub_date`: " + *why));
    release.pub_date = std::move(date);
  }

  // A platforms map takes precedence over the flat url/signature form; both may appear in one
  // document.
  if (platforms) {
    if (platforms->kind() != json::Value::Kind::Object)
      return err(platforms->invalid_type("a map"));
    std::map<std::string, PlatformRelease> entries;
    for (const json::Member& m : platforms->members()) {
      // insert_or_assign means a key listed twice keeps the later entry. Any bad entry fails the
      // whole document.
      entries.insert_or_assign(m.key, TRY(read_platform(m.value)));
    }
    // Top-level "url" and "signature" are not used in this form, but must still be of the
    // listed types.
    if (url) TRY(json::read<Url>(*url));
    if (signature) TRY(read_string(*signature));
    release.data = std::move(entries);
    return release;
  }
  // The flat form needs both url and signature. These two errors use fixed texts, not positions in
  // the document.
  if (!url) return err(json::Error("the `url` field was not set on the updater response"));
  auto flat_url = TRY(json::read<Url>(*url));
  if (!signature)
    return err(json::Error("the `signature` field was not set on the updater response"));
  auto flat_signature = TRY(read_string(*signature));
  release.data = PlatformRelease{std::move(flat_url), std::move(flat_signature)};
  return release;
}

Result<PlatformRelease> ReleaseDocument::for_platform(const std::string& key) const {
  // A flat document serves every platform key with its single entry, so it can never produce
  // TargetNotFound.
  if (const auto* flat = std::get_if<PlatformRelease>(&data)) return *flat;
  const auto& entries = std::get<std::map<std::string, PlatformRelease>>(data);
  auto it = entries.find(key);
  if (it == entries.end()) {
    return err(
        Error(Error::Kind::TargetNotFound,
              "the platform `" + key + "` was not found in the release's `platforms` object"));
  }
  return it->second;
}

// One-line debug form, logged after a successful read, that shows either the flat entry or every
// platform entry in key order.
std::string ReleaseDocument::debug() const {
  auto entry = [](const PlatformRelease& p) {
    return "{ url: " + debug_quote(p.url.href()) + ", signature: " + debug_quote(p.signature) +
           " }";
  };
  std::string out = "Release { version: " + debug_quote(version.to_string()) +
                    ", notes: " + optional_debug(notes) +
                    ", pub_date: " + optional_debug(pub_date) + ", ";
  if (const auto* flat = std::get_if<PlatformRelease>(&data))
    return out + "flat: " + entry(*flat) + " }";
  out += "platforms: {";
  bool first = true;
  for (const auto& [key, p] : std::get<std::map<std::string, PlatformRelease>>(data)) {
    out += (first ? " " : ", ") + debug_quote(key) + ": " + entry(p);
    first = false;
  }
  return out + " } }";
}

// ---- Updater ---------------------------------------------------------------------------------

Result<Updater> Updater::create(const AppHandle& app, VersionComparator comparator) {
  // The checks run in a fixed order: plugin registered, at least one endpoint, a semver app
  // version, then a locatable executable. The first failure is returned.
  auto state = app.try_state<PluginState>();
  if (!state) return err(Error(Error::Kind::NotRegistered, "the updater plugin is not registered"));
  if (state->config.endpoints.empty()) {
    return err(Error(Error::Kind::NoEndpoints, "no release endpoint is configured"));
  }
  auto current = support::semver::parse(app.package_info().version);
  if (!current) {
    return err(
        Error(Error::Kind::Version, "the running version `" + app.package_info().version +
                                        "` is not a semantic version: " + current.error().reason));
  }

  if (state->executable_error) return err(*state->executable_error);

  Updater updater;
  updater.config_ = state->config;
  updater.current_ = std::move(*current);
  updater.comparator_ = std::move(comparator);
  // The bundle is copied together with its possible error. Its validity is decided only when an
  // Update is installed.
  updater.bundle_ = state->bundle;
  updater.app_ = app;
  return updater;
}

Result<Url> Updater::endpoint_url(const Url& endpoint) const {
  // The current version comes from the parsed semver, so its text is normalised before encoding.
  const std::string version = encode_version(current_.to_string());
  std::string text = endpoint.href();
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target());
  replace_all(text, "%7B%7Barch%7D%7D", arch());
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target());
  replace_all(text, "{{arch}}", arch());
  auto url = Url::parse(text);
  if (!url)
    return err(Error(Error::Kind::Url, "invalid URL `" + text + "`: " + url.error().reason));
  return std::move(*url);
}

Result<std::optional<Update>> Updater::check() const {
  std::optional<Error> last_error;
  std::optional<ReleaseDocument> release;
  std::optional<Url> answered;  // the endpoint URL whose document was read
  // Endpoints are tried in configuration order; the first one that yields a readable release
  // document ends the loop.
  for (const Url& endpoint : config_.endpoints) {
    const Url url = TRY(endpoint_url(endpoint));
    support::log::debug(kLogTarget, "checking for updates " + url.href());
    const support::http::Client http = TRY(client("application/json", url, app_));

    std::string body;
    bool too_large = false;
    support::http::BodyReceiver receiver{.start = nullptr,
                                         .chunk =
                                             [&](std::string_view chunk) {
                                               // Subtracting rather than adding cannot overflow,
                                               // since body never grows past kMaxFeedSize. With 10
                                               // bytes left under the limit, an 11-byte chunk is
                                               // refused and the transfer stops.
                                               too_large =
                                                   chunk.size() > kMaxFeedSize - body.size();
                                               if (!too_large) body.append(chunk);
                                               return !too_large;
                                             },
                                         .content_length =
                                             [&](std::optional<std::uint64_t> n) {
                                               // A declared Content-Length over the limit marks the
                                               // answer too large; start then refuses the body
                                               // before any byte is read.
                                               too_large = too_large || (n && *n > kMaxFeedSize);
                                             }};
    receiver.start = [&] { return !too_large; };
    auto answer = http.get(url.href(), receiver);
    // An oversized feed fails the whole check at once; the remaining endpoints are not tried.
    if (too_large) {
      return err(Error(Error::Kind::TooLarge, "the answer of " + url.href() +
                                                  " is larger than the limit of " +
                                                  std::to_string(kMaxFeedSize) + " bytes"));
    }
    if (!answer) {
      using Kind = support::http::Error::Kind;
      const auto& failure = answer.error();
      // A non-success status moves on without setting last_error. If every endpoint answers this
      // way, the result is ReleaseNotFound, not a network error.
      if (failure.kind() == Kind::Status) {
        support::log::error(kLogTarget,
                            "update endpoint did not respond with a successful status code");
        continue;
      }
      // A body cut off after a successful status ends the check; a request that got no
      // answer leaves the next endpoint to try.
      if (failure.kind() == Kind::Body) return err(Error(Error::Kind::Network, failure.text()));
      support::log::error(kLogTarget, "failed to check for updates: " + failure.text());
      last_error = Error(Error::Kind::Network, failure.text());
      continue;
    }
    // 204 from an endpoint means no update, and no other endpoint is asked.
    if (*answer == 204) {
      support::log::debug(kLogTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>();
    }

    // Malformed JSON fails the check outright, while a well-formed document that is not a release
    // feed lets the next endpoint try.
    auto document = json::parse(body);
    if (!document) return err(Error(Error::Kind::Json, document.error().text()));
    support::log::debug(kLogTarget, "update response: " + document->to_nlohmann().dump());
    auto read = ReleaseDocument::read(*document);
    if (!read) {
      support::log::error(kLogTarget,
                          "failed to deserialize update response: " + read.error().text());
      last_error = Error(Error::Kind::Feed, read.error().text());
      continue;
    }
    support::log::debug(kLogTarget, "parsed release response " + read->debug());
    // Errors from earlier endpoints are cleared, so one good answer outweighs every earlier
    // failure.
    last_error.reset();
    release = std::move(*read);
    answered = url;
    break;
  }
  // Reached when the loop ran out of endpoints: the last network or feed error recorded, if any,
  // is returned.
  if (last_error) return err(std::move(*last_error));
  if (!release) {
    return err(Error(Error::Kind::ReleaseNotFound,
                     "no release endpoint answered with a release feed document"));
  }

  // The comparator receives the current version and the whole release; false means no update, even
  // if this platform has no entry.
  if (!comparator_(current_, *release)) return std::optional<Update>();
  PlatformRelease entry = TRY(release->for_platform(platform_key()));
  // The download URL is judged against the endpoint URL that actually answered, after placeholders
  // were filled in, not against the configured template.
  TRY(check_download_url(*answered, entry.url));
  Update update(std::move(entry.url));
  update.version = release->version.to_string();
  update.current_version = current_.to_string();
  update.signature = std::move(entry.signature);
  update.notes = release->notes;
  update.pub_date = release->pub_date;
  update.pubkey_ = config_.pubkey;
  update.max_package_size_ = config_.max_package_size;
  update.bundle_ = bundle_;
  update.app_ = app_;
  return std::optional<Update>(std::move(update));
}

// ---- Update ----------------------------------------------------------------------------------

Result<void> Update::installable() const {
  // The bundle located at setup is checked first, and its error is returned if it had one.
  if (!bundle_) return err(bundle_.error());
  // Looked at again: what the bundle holds may have changed since the start.
  return detail::check_bundle(*bundle_);
}

Result<std::vector<std::uint8_t>> Update::download(const ChunkCallback& on_chunk,
                                                   const FinishedCallback& on_finished) const {
  // Installability is checked before any byte is fetched, so an update that cannot be installed is
  // never downloaded.
  TRY(installable());
  const support::http::Client http = TRY(client("application/octet-stream", download_url, app_));
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> length;
  bool too_large = false;
  support::http::BodyReceiver receiver{.start = [&] { return !too_large; },
                                       .chunk =
                                           [&](std::string_view chunk) {
                                             // The same overflow-free test as the feed limit.
                                             // on_chunk receives the chunk size and the declared
                                             // length, which stays empty when the server sent
                                             // none.
                                             too_large =
                                                 chunk.size() > max_package_size_ - bytes.size();
                                             if (too_large) return false;
                                             bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                                             if (on_chunk) on_chunk(chunk.size(), length);
                                             return true;
                                           },
                                       .content_length =
                                           [&](std::optional<std::uint64_t> n) {
                                             length = n;
                                             // Assigning rather than OR-ing means this test sees
                                             // only the declared length; chunks that would pass
                                             // the limit are refused separately.
                                             too_large = n && *n > max_package_size_;
                                           }};
  auto answer = http.get(download_url.href(), receiver);
  if (too_large) {
    return err(Error(Error::Kind::TooLarge, "the update package is larger than the limit of " +
                                                std::to_string(max_package_size_) + " bytes"));
  }
  if (!answer) {
    const auto& failure = answer.error();
    // A status failure that carries a code gets its own error kind. A status failure without a
    // code falls through to Network.
    if (failure.kind() == support::http::Error::Kind::Status && failure.status()) {
      return err(Error(
          Error::Kind::DownloadStatus,
          "Download request failed with status: " + support::http::status_text(*failure.status())));
    }
    return err(Error(Error::Kind::Network, failure.text()));
  }
  // on_finished fires once the transfer is complete, before the signature check, so the download
  // can still fail afterwards.
  if (on_finished) on_finished();

  auto signature_error = [](std::string_view what, const support::minisign::Error& e) {
    return Error(Error::Kind::Signature, std::string(what) + e.text());
  };
  // The key and the signature are decoded only after the download. An unusable key or signature is
  // reported as a Signature error with its own prefix.
  auto key = support::minisign::decode_public_key(pubkey_);
  if (!key) return err(signature_error("the configured public key is unusable: ", key.error()));
  auto sig = support::minisign::decode_signature(signature);
  if (!sig) return err(signature_error("the release signature is unusable: ", sig.error()));
  if (auto verified = support::minisign::verify(*key, *sig, bytes); !verified) {
    return err(signature_error("the package signature does not verify: ", verified.error()));
  }
  return bytes;
}

Result<void> Update::install(std::span<const std::uint8_t> package) const {
  TRY(installable());
  // installable() has just succeeded, which implies bundle_ holds a path, so dereferencing it is
  // valid here.
  return detail::install_package(package, *bundle_, app_);
}

Result<void> check_download_url(const Url& endpoint, const Url& download) {
  // Only a downgrade is refused: an http feed may point anywhere, and an https feed must point to
  // an https download.
  if (endpoint.scheme() != "https" || download.scheme() == "https") return {};
  return err(Error(Error::Kind::InsecureUrl, "the release feed " + endpoint.href() +
                                                 " was read over https, but its download URL " +
                                                 download.href() + " is not https"));
}

// An explicit executable path, when given, replaces the /proc lookup in setup().
std::unique_ptr<host::Plugin> init(std::optional<std::filesystem::path> executable) {
  return std::make_unique<UpdaterPlugin>(std::move(executable));
}

}  // namespace host::plugins::updater
