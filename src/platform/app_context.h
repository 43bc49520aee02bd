// The record the window shell is built from: the application's identity, its settings, the
// package details, the default window icon, the embedded splash files and the script
// extensions. The application's own configuration fills it once at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/access.h"
#include "platform/semver.h"
#include "platform/url.h"

namespace platform {

// One file served by the window shell's own scheme, stored deflate-compressed.
struct EmbeddedAsset {
  std::string path;  // "/index.html"
  std::string mime;
  std::vector<unsigned char> compressed;
  std::size_t size = 0;  // bytes after decompression
};
using EmbeddedAssets = std::vector<EmbeddedAsset>;

// The bytes of an embedded file, or nothing when it is missing or damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// A picture as 8-bit RGBA rows from the top.
struct Icon {
  std::vector<unsigned char> rgba;
  unsigned width = 0;
  unsigned height = 0;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct WindowSettings {};  // a window declared in the configuration; the program declares none

struct ApplicationSettings {
  std::vector<WindowSettings> windows;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::optional<std::map<std::string, std::string>> headers;
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  bool isolated_bridge = false;
  std::vector<std::string> capabilities;
  std::optional<std::string> tray_icon;
  bool macos_private_api = false;
  bool global_script_interface = false;
  std::optional<std::map<std::string, std::string>> directory_overrides;
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
};

struct MacosBundle {
  std::string minimum_system_version;
  bool hardened_runtime = false;
  std::vector<std::string> entitlements;  // each granted with the value true
};

struct BundleSettings {
  bool active = false;
  std::string targets;  // "all": every bundle format of the platform
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::optional<std::string> publisher, homepage, copyright, license, category;
  std::optional<std::string> short_description, long_description;
  std::vector<std::string> file_associations;
  MacosBundle macos;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
  ApplicationSettings app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> facilities;  // facility name -> its settings
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  AppSettings config;
  PackageInfo package;
  std::optional<Icon> dev_icon;
  Icon default_window_icon;
  std::optional<AccessAuthority> access_authority;
  EmbeddedAssets assets;
  std::vector<std::string> script_extensions;  // in the order they are added to every page
};

}  // namespace platform
