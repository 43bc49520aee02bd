#include "platform/update_facility.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "platform/bounded_fetch.h"
#include "platform/minisign.h"
#include "platform/update_archive.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The folder an archive unpacks to, holding the executable.
constexpr const char* ARCHIVE_FOLDER = "sorvanel";
constexpr const char* EXECUTABLE = "sorvanel";

// A file or folder removed with the value unless kept, so no failed pass leaves files behind.
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// A new empty folder named after `prefix` inside `parent`.
// An exclusive flock() on a folder, taken without waiting, for as long as the value lives.
// Programs hold a shared one on the folder they run from (program_folder), an update on the
// folder it unpacks into.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        held_elsewhere_(fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {}
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held_elsewhere() const { return held_elsewhere_; }

 private:
  int fd_;
  bool held_elsewhere_;
};

std::expected<fs::path, std::string> make_scratch_folder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::unexpected("cannot create a temporary folder in " + parent.string());
  return fs::path(pattern);
}

std::string text_field(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::expected<std::optional<Update>, std::string> read_manifest(const std::string& body, const UpdateSettings& settings) {
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (!manifest.is_object()) return std::unexpected("the update manifest is not a JSON object");
  auto version = parse_semver(text_field(manifest, "version"));
  if (!version) return std::unexpected("the update manifest's version is invalid: " + version.error());
  if (compare_versions(*version, settings.current_version) <= 0) return std::nullopt;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(settings.platform_key)) {
    return std::unexpected("the update manifest has no release for " + settings.platform_key);
  }
  const auto& release = (*platforms)[settings.platform_key];
  Update update{.current_version = settings.current_version.text(), .version = version->text(),
                .notes = text_field(manifest, "notes"), .pub_date = text_field(manifest, "pub_date"),
                .url = text_field(release, "url"), .signature = text_field(release, "signature")};
  if (update.url.empty() || update.signature.empty()) {
    return std::unexpected("the update manifest's release for " + settings.platform_key + " lacks its url or signature");
  }
  return update;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) return std::unexpected("cannot read " + path.string());
  return bytes.str();
}

// Writes the archive as it arrives, so no more than the limit ever reaches the disk.
std::expected<void, std::string> download(const Update& update, const UpdateSettings& settings, const fs::path& archive,
                                          const ChunkHandler& on_chunk) {
  std::ofstream out(archive, std::ios::binary);
  if (!out) return std::unexpected("cannot write " + archive.string());
  auto fetched = fetch(update.url, {settings.download_timeout, settings.max_archive_bytes},
                       [&](std::string_view piece) -> std::expected<void, std::string> {
                         if (!out.write(piece.data(), std::streamsize(piece.size()))) {
                           return std::unexpected("cannot write " + archive.string());
                         }
                         if (on_chunk) on_chunk(piece.size(), std::nullopt);
                         return {};
                       });
  if (!fetched) return std::unexpected("cannot download the update: " + fetched.error());
  if (!out.flush()) return std::unexpected("cannot write " + archive.string());
  return {};
}

// The signed trusted comment must name exactly the version the manifest offers and this
// platform: a genuine older release must not pass for a newer one.
std::expected<void, std::string> check_signed_release(const std::string& trusted, const Update& update,
                                                      const UpdateSettings& settings) {
  std::string expected = release_comment(update.version, settings.platform_key);
  if (trusted != expected) {
    return std::unexpected("the update's signature is for \"" + trusted + "\", not for \"" + expected + "\"");
  }
  return {};
}

// Only a version above the running one is ever installed.
std::expected<void, std::string> check_newer(const Update& update, const UpdateSettings& settings) {
  auto version = parse_semver(update.version);
  if (!version) return std::unexpected("the update's version is invalid: " + version.error());
  if (compare_versions(*version, settings.current_version) <= 0) {
    return std::unexpected("the update's version " + update.version + " is not newer than " +
                           settings.current_version.text());
  }
  return {};
}

// Moving the installed folder needs write access to it and to the folder that holds it.
std::expected<void, std::string> check_writable(const fs::path& install_dir) {
  for (const fs::path& folder : {install_dir.parent_path(), install_dir}) {
    if (access(folder.c_str(), W_OK) != 0) {
      return std::unexpected("cannot install the update: " + folder.string() +
                             " is not writable by this user; install it with the system's package manager");
    }
  }
  return {};
}

// Unpacks the verified archive beside the installed folder and swaps the two in one rename.
// The old folder stays beside it, hidden, for as long as this program runs from it; the next
// start removes it.
std::expected<void, std::string> install(const fs::path& archive, const UpdateSettings& settings) {
  const fs::path& install_dir = settings.install_dir;
  auto staging = make_scratch_folder(install_dir.parent_path(), retired_prefix(install_dir));
  if (!staging) return std::unexpected(staging.error());
  Scratch staged(*staging);
  // Held while the update is unpacked, so that a program starting meanwhile does not take the
  // folder for one retired.
  FolderLock unpacking(*staging);
  if (auto unpacked = unpack_update(archive, *staging, {settings.max_unpacked_bytes, settings.max_archive_entries}); !unpacked) return unpacked;
  fs::path fresh = *staging / ARCHIVE_FOLDER;
  if (access((fresh / EXECUTABLE).c_str(), X_OK) != 0) {
    return std::unexpected(std::string("the update archive holds no ") + ARCHIVE_FOLDER + "/" + EXECUTABLE);
  }
  // One atomic exchange: the installed folder is either the old one or the new one, never half.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected("cannot swap in the update at " + install_dir.string() + ": " + std::strerror(errno));
  }
  staged.keep();
  return {};
}

}  // namespace


std::expected<std::optional<Update>, std::string> Updater::check() const {
  std::string last_error = "no update endpoint";
  for (const Url& endpoint : settings_.endpoints) {
    auto answer = fetch_text(endpoint.text, {settings_.manifest_timeout, settings_.max_manifest_bytes});
    if (!answer) {
      last_error = "cannot fetch the update manifest from " + endpoint.text + ": " + answer.error();
      continue;
    }
    return read_manifest(*answer, settings_);
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::download_and_install(const Update& update, const ChunkHandler& on_chunk,
                                                               const DownloadFinishedHandler& on_finished) const {
  if (auto newer = check_newer(update, settings_); !newer) return newer;
  if (auto writable = check_writable(settings_.install_dir); !writable) return writable;
  auto folder = make_scratch_folder(fs::temp_directory_path(), "sorvanel-update-");
  if (!folder) return std::unexpected(folder.error());
  Scratch scratch(*folder);
  fs::path archive = *folder / "update.tar.gz";
  if (auto downloaded = download(update, settings_, archive, on_chunk); !downloaded) return downloaded;
  if (on_finished) on_finished();

  auto bytes = read_file(archive);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = base64_decode(settings_.pubkey);
  auto signature = base64_decode(update.signature);
  if (!key) return std::unexpected("the update public key is not base64");
  if (!signature) return std::unexpected("the update signature is not base64");
  auto verified = minisign_verify(*key, *signature, *bytes);
  if (!verified) return std::unexpected("the update's signature is invalid: " + verified.error());
  if (auto release = check_signed_release(*verified, update, settings_); !release) return release;
  return install(archive, settings_);
}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<Url> endpoints) {
  settings_.endpoints = std::move(endpoints);
  return *this;
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return std::unexpected("the updater has no endpoint");
  auto key = base64_decode(settings_.pubkey);
  if (!key || key->find('\n') == std::string::npos) return std::unexpected("the update public key is invalid");
  return Updater(settings_);
}

std::expected<UpdateSettings, std::string> update_settings(const AppContext& context) {
  auto found = context.config.facilities.find("updater");
  if (found == context.config.facilities.end()) return std::unexpected("the update facility has no settings");
  const nlohmann::json& json = found->second;
  UpdateSettings settings{.current_version = context.package.version, .platform_key = platform_key()};
  if (json.contains("endpoints") && json["endpoints"].is_array()) {
    for (const auto& endpoint : json["endpoints"]) {
      auto url = parse_url(endpoint.is_string() ? endpoint.get<std::string>() : "");
      if (!url) return std::unexpected("invalid update endpoint: " + url.error());
      settings.endpoints.push_back(*url);
    }
  }
  settings.pubkey = text_field(json, "pubkey");
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
  settings.install_dir = executable.parent_path();
  return settings;
}

std::expected<UpdaterBuilder, std::string> updater_builder(const AppHandle& app) {
  auto settings = app.state<UpdateSettings>();
  if (!settings) return std::unexpected("the update facility is not registered");
  return UpdaterBuilder(*settings);
}

std::string release_comment(const std::string& version, const std::string& platform) {
  return "sorvanel " + version + " " + platform;
}

std::string retired_prefix(const fs::path& install_dir) { return "." + install_dir.filename().string() + ".update-"; }

void remove_retired_folders(const fs::path& install_dir) {
  std::error_code ec;
  std::string prefix = retired_prefix(install_dir);
  for (const auto& entry : fs::directory_iterator(install_dir.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    // An update still being unpacked holds its folder, and a program still running from the old
    // folder inside holds that one: both stay.
    FolderLock update(entry.path());
    FolderLock old_program(entry.path() / ARCHIVE_FOLDER);
    if (update.held_elsewhere() || old_program.held_elsewhere()) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

std::string platform_key() {
  utsname names{};
  uname(&names);
  return std::string("linux-") + names.machine;
}

}  // namespace platform
