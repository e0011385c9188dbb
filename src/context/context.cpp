#include "context/context.h"

#include <pthread.h>

#include <cstdio>
#include <source_location>
#include <utility>

#include "context/asset_provider.h"
#include "context/assets.h"
#include "context/deployment.h"

namespace vesk_zarn {
namespace {

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
    return "<unnamed>";
  return name;
}

// A constant of the context failed to parse: report it on standard error and unwind the
// building thread. Everything built so far is released on the way out.
[[noreturn]] void constant_failed(const std::source_location& where, const std::string& debug) {
  std::fprintf(stderr,
               "thread '%s' failed while building the application context at %s:%u\n"
               "a required result held an error: %s\n",
               current_thread_name().c_str(), where.file_name(),
               static_cast<unsigned>(where.line()), debug.c_str());
  std::fflush(stderr);
  throw ContextBuildError("the application context failed to build: " + debug);
}

support::semver::Version required_version(
    std::string_view text, std::source_location where = std::source_location::current()) {
  auto version = support::semver::parse(text);
  if (!version) constant_failed(where, version.error().debug());
  return std::move(*version);
}

}  // namespace

ContextInputs default_context_inputs() {
  return {"0.84.0", deployment_values(),
          app_capability({"http://localhost:*", std::string(deployment::kRemoteOriginMain),
                          std::string(deployment::kRemoteOriginTest)})};
}

Context build_context(const ContextInputs& inputs) {
  // 1. The configuration record, plugin settings last.
  ConfigRecord config = make_config_record(inputs.deployment);
  config.version = inputs.version;

  // 2. The embedded page files behind the host's asset interface.
  auto assets = std::make_shared<const EmbeddedAssetProvider>(embedded_assets());

  // 3. The package info; its version must parse.
  PackageInfo package_info{config.product_name, required_version(config.version), "you",
                           "VESK zarn app", "vesk-zarn"};

  // 4. The permission manifests.
  PermissionManifests manifests = permission_manifests();

  // 5.-6. The resolved access table: allowed commands in key order, then the global scopes.
  auto table = resolve(inputs.capability, manifests);
  if (!table) constant_failed(std::source_location::current(), table.error().debug);

  // 7. The access authority.
  auto access = std::make_shared<const AccessAuthority>(std::move(manifests), std::move(*table));

  // 8. The context.
  return Context{
      .config = std::move(config),
      .assets = std::move(assets),
      .package_info = std::move(package_info),
      .default_window_icon = default_window_icon_rgba(),
      .app_icon = std::nullopt,
      .pattern = "brownfield",
      .access = std::move(access),
      .global_scripts = global_page_scripts(),
  };
}

Context generate_context() { return build_context(default_context_inputs()); }

host::Context Context::to_host() const {
  host::Context out;
  out.identifier = config.identifier;
  out.product_name = config.product_name;
  out.package_info = {package_info.name, package_info.version.to_string()};
  out.plugin_settings = config.plugin_settings;
  out.assets = assets;
  out.access = access;
  out.default_window_icon =
      host::Icon{kIconSide, kIconSide, {default_window_icon.begin(), default_window_icon.end()}};
  out.global_scripts.assign(global_scripts.begin(), global_scripts.end());
  return out;
}

}  // namespace vesk_zarn
