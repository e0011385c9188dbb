// The application context: the one record the host starts the application from (the
// configuration record with its plugin settings, the embedded page files, the package info,
// the access authority, the default window icon and the global page scripts).
// generate_context() builds it once per start on a thread of its own; the result is a
// constant value, read from any thread once handed over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "context/access.h"
#include "context/config.h"
#include "context/icon.h"
#include "context/page_scripts.h"
#include "host/app_context.h"
#include "support/semver.h"

namespace vesk_zarn {

struct PackageInfo {
  std::string name;                  // the product name
  support::semver::Version version;  // parsed from the configuration record's version
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;  // the build package of the application
};

struct Context {
  ConfigRecord config;
  std::shared_ptr<const host::AssetProvider> assets;  // the embedded page files
  PackageInfo package_info;
  // 32×32 RGBA pixels of constant data, referred to, never copied.
  std::span<const std::uint8_t, kIconBytes> default_window_icon;
  std::optional<std::span<const std::uint8_t>> app_icon;  // the application carries none
  std::string_view pattern;                               // the communication pattern
  std::shared_ptr<const AccessAuthority> access;
  std::span<const std::string_view, kGlobalPageScriptCount> global_scripts;

  // The host's copy of what it reads at start.
  host::Context to_host() const;
};

// The constant texts the builder parses, and the deployment values: the build's own in
// generate_context(); other inputs only to show how a constant that does not parse fails.
struct ContextInputs {
  std::string version;  // semantic version text
  DeploymentValues deployment;
  Capability capability;
};

// This build's inputs.
ContextInputs default_context_inputs();

// Thrown on the building thread when a constant of the context does not parse; the message
// has already been written to standard error by then.
class ContextBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the context from `inputs`, in a fixed order: configuration record, embedded assets,
// package info, permission manifests, resolved access table, access authority. A constant
// that does not parse writes a fatal report on standard error (the thread, the place, the
// parser's error in its debug form) and throws ContextBuildError, releasing what was built.
Context build_context(const ContextInputs& inputs);

// The application's context: build_context(default_context_inputs()).
Context generate_context();

}  // namespace vesk_zarn
