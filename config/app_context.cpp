/*
 * Gathers constants and build-time values into one platform::AppContext. Two local helpers supply
 * the bundle and updater settings, and permission_set() supplies the access rules. The steps that
 * can fail run first and pass their error text on unchanged, so a caller gets either a complete
 * context or an error, not a half-filled one.
 */
#include "config/app_context.h"

#include "config/embedded.h"
#include "config/permissions.h"

namespace run_ {
namespace {

platform::BundleSettings bundle() {
  platform::BundleSettings bundle;
  bundle.active = true;
  bundle.targets = "all";
  bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  bundle.external_binaries = {"binaries/opencode"};
  bundle.macos.minimum_system_version = "10.13";
  bundle.macos.hardened_runtime = true;
  // The agent engine is a compiled script runtime whose just-in-time compiler needs the first
  // four under the hardened runtime; the message composer's microphone needs the fifth.
  bundle.macos.entitlements = {
      "com.apple.security.cs.allow-jit",
      "com.apple.security.cs.allow-unsigned-executable-memory",
      "com.apple.security.cs.disable-library-validation",
      "com.apple.security.cs.allow-dyld-environment-variables",
      "com.apple.security.device.audio-input",
  };
  return bundle;
}

// Gives an object of the form {"endpoints": [address], "pubkey": text}. The address sits in an
// array even though there is just one, so a further endpoint would be another element.
nlohmann::json updater_settings() {
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = nlohmann::json::array({UPDATE_ENDPOINT});
  settings["pubkey"] = UPDATE_PUBLIC_KEY;
  return settings;
}

}  // namespace

std::expected<platform::AppContext, std::string> inner(platform::EmbeddedAssets assets) {
  platform::AppSettings config;
  config.product_name = "Sorvanel";
  config.version = SORVANEL_VERSION;
  config.identifier = "nl.sorvanel.app";
  auto dev_url = platform::parse_url("http://localhost:1420/");
  // This check must stay ahead of the dereference below, since reading an expected that holds an
  // error is undefined.
  if (!dev_url) return std::unexpected(dev_url.error());
  config.build = {.dev_url = *dev_url, .frontend_dist = "../dist"};
  config.bundle = bundle();
  config.facilities["updater"] = updater_settings();
  config.app.global_script_interface = true;

  // The same SORVANEL_VERSION is kept as plain text in the settings and in parsed form in the
  // package details, so the two cannot disagree.
  auto version = platform::parse_semver(SORVANEL_VERSION);
  if (!version) return std::unexpected(version.error());
  platform::PackageInfo package{.name = "Sorvanel", .version = *version, .authors = "you",
                                .description = "A desktop application", .crate_name = "sorvanel-app"};

  auto authority = permission_set();
  if (!authority) return std::unexpected(authority.error());

  platform::AppContext context;
  // From here the locals are moved from, so anything that still needs config, package or authority
  // has to come earlier.
  context.config = std::move(config);
  context.package = std::move(package);
  context.default_window_icon = default_window_icon();
  context.access_authority = std::move(*authority);
  context.assets = std::move(assets);
  // The shell's core interface first; the facilities' extensions add to its global object.
  context.script_extensions = {"core", "dialog", "opener", "updater"};
  return context;
}

}  // namespace run_
