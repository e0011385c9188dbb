/*
 * Builds the application's configuration record from fixed values plus this build's deployment
 * values. deployment_values copies the compiled-in deployment constants into owned strings.
 * make_config_record sets identity, build, bundle and app fields, and leaves every other field at
 * its default. It also fills plugin_settings with exactly two JSON objects, whose keys and values
 * the tests pin down.
 */
#include "context/config.h"

#include "context/deployment.h"

namespace vesk_zarn {

DeploymentValues deployment_values() {
  // Each constant is copied into a std::string, so the returned value holds no reference to the
  // constants.
  return {std::string(deployment::kInitConfigUrl), std::string(deployment::kReleaseEndpoint),
          std::string(deployment::kUpdaterPubkey)};
}

ConfigRecord make_config_record(const DeploymentValues& deployment) {
  ConfigRecord c;
  c.product_name = "VESK Zarn";
  c.version = "0.84.0";
  c.identifier = "com.tessmark.fenlo.vesk.zarn";

  c.build.frontend_dist = "../dist";

  c.bundle.targets = "all";
  c.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};

  c.app.security.pattern = "brownfield";
  c.app.with_global_api = true;

  // Plugin settings: "window-manager" first, then "updater". Nothing else has an entry.
  nlohmann::json window_manager = nlohmann::json::object();
  window_manager["default_url"] = "http://localhost/vesk-lantor-site/";
  window_manager["bezel_url"] = "http://localhost/vesk-zarn-bezel/";
  window_manager["menu_url"] = "http://localhost/vesk-zarn-menu/";
  // A one-element array, built from the deployment value rather than a literal.
  window_manager["init_config_urls"] = nlohmann::json::array({deployment.init_config_url});
  // The uint64_t makes the JSON value an unsigned whole number rather than a signed or floating
  // one, which the tests check with is_number_unsigned.
  window_manager["check_update_interval"] = std::uint64_t{100};
  window_manager["ignore_local_server"] = false;
  c.plugin_settings["window-manager"] = std::move(window_manager);

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({deployment.release_endpoint});
  updater["pubkey"] = deployment.updater_pubkey;
  // The "updater" object gets exactly two keys, each taken from the deployment values.
  c.plugin_settings["updater"] = std::move(updater);
  return c;
}

}  // namespace vesk_zarn
