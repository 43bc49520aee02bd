// The update facility: reads the update manifest, compares its version with the running one,
// downloads the archive with curl, checks its minisign signature and the release it names, and
// only then swaps the new application folder in for the installed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/semver.h"
#include "platform/url.h"

namespace platform {

class AppHandle;

struct UpdateSettings {
  std::vector<Url> endpoints;        // manifest addresses, tried in order
  std::string pubkey;                // base64 text of the minisign public-key file
  SemVer current_version;            // what a published version must exceed
  std::filesystem::path install_dir;  // the application folder that an update replaces
  std::string platform_key;          // the manifest's key for this machine, e.g. "linux-x86_64"
  std::chrono::seconds manifest_timeout{30};
  std::chrono::seconds download_timeout{600};
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_archive_bytes = std::uint64_t(256) << 20;
  std::uint64_t max_unpacked_bytes = std::uint64_t(1) << 30;  // every entry counted in 4 KiB blocks
  // Far more than the application's folder holds; an archive of countless empty entries is
  // refused before it fills the disk's inodes.
  std::uint64_t max_archive_entries = 100000;
};

// A newer version that the manifest offers.
struct Update {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the archive
  std::string signature;  // base64 of the archive's .minisig file
};

using ChunkHandler = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using DownloadFinishedHandler = std::function<void()>;

class Updater {
 public:
  explicit Updater(UpdateSettings settings) : settings_(std::move(settings)) {}
  // The newer version, or nothing when the running one is up to date.
  std::expected<std::optional<Update>, std::string> check() const;
  // Downloads, verifies and installs; the installed folder is untouched unless all succeed.
  std::expected<void, std::string> download_and_install(const Update& update, const ChunkHandler& on_chunk,
                                                        const DownloadFinishedHandler& on_finished) const;

 private:
  UpdateSettings settings_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdateSettings settings) : settings_(std::move(settings)) {}
  UpdaterBuilder& endpoints(std::vector<Url> endpoints);
  // Fails when there is no endpoint or the public key is not a minisign key.
  std::expected<Updater, std::string> build() const;

 private:
  UpdateSettings settings_;
};

// The facility's settings for an application: its "updater" settings and package version,
// installing into the folder of the running executable.
std::expected<UpdateSettings, std::string> update_settings(const AppContext& context);

// A builder preset with the running application's settings, registered when the shell is built
// with the update facility.
std::expected<UpdaterBuilder, std::string> updater_builder(const AppHandle& app);

// The trusted comment that a release's signature carries: "sorvanel <version> <platform>".
std::string release_comment(const std::string& version, const std::string& platform);

// The name that the folders an update retires begin with, beside `install_dir`: the old
// folder is kept there, hidden, while the program that runs from it goes on.
std::string retired_prefix(const std::filesystem::path& install_dir);

// Removes what earlier updates retired beside `install_dir` (called at start, when no program
// of this installation runs from them any more).
void remove_retired_folders(const std::filesystem::path& install_dir);

// The manifest key of this machine ("linux-x86_64", "linux-aarch64", ...).
std::string platform_key();

}  // namespace platform
