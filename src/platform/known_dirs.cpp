/*
 * Turns a folder's name into a path by finding a function in a fixed table and calling it. The
 * functions look at the environment, and for the user's own folders at user-dirs.dirs, on each
 * call, so a later change there shows in the next answer. What stays for the life of the process
 * is the table and one descriptor on the program's folder, through which the resource path is
 * built. Failures come back as text in the expected value.
 */
#include "platform/known_dirs.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace platform {
namespace {

fs::path home() {
  const char* value = std::getenv("HOME");
  return value ? value : "";
}

// A folder of the user's own from user-dirs.dirs (XDG_DOWNLOAD_DIR="$HOME/Downloads"), else the
// usual folder of that name in the home folder.
fs::path user_dir(const std::string& key, const char* usual) {
  std::ifstream in(xdg_base_dir("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string prefix = "XDG_" + key + "_DIR=\"";
  for (std::string line; std::getline(in, line);) {
    // A line that stops right after its opening quote passes this test too. The length below then
    // wraps round to npos, and the empty value fits neither return, so the search goes on.
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    // XDG_DOWNLOAD_DIR="$HOME/Downloads" has 34 characters, 18 of them prefix: 34 - 18 - 1 leaves
    // the 15 between the quotes, and substr(6) then cuts "$HOME/" to give "Downloads".
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME/")) return home() / value.substr(6);
    if (fs::path(value).is_absolute()) return value;
  }
  return home() / usual;
}

using Finder = std::function<std::expected<fs::path, std::string>(const std::string& identifier)>;

// The lambda copies the pointers, not the text, so the arguments must outlive the table; string
// literals do.
Finder base(const char* variable, const char* under_home, const char* below = nullptr) {
  return [=](const std::string&) -> std::expected<fs::path, std::string> {
    fs::path dir = xdg_base_dir(variable, under_home);
    return below ? dir / below : dir;
  };
}

Finder user(const char* key, const char* usual) {
  return [=](const std::string&) -> std::expected<fs::path, std::string> { return user_dir(key, usual); };
}

Finder app(const char* variable, const char* under_home, const char* below = nullptr) {
  return [=](const std::string& identifier) -> std::expected<fs::path, std::string> {
    // For "appLog" with XDG_DATA_HOME unset and identifier "demo", this gives
    // $HOME/.local/share/demo, and `below` adds "logs".
    fs::path dir = xdg_base_dir(variable, under_home) / identifier;
    return below ? dir / below : dir;
  };
}

const std::map<std::string, Finder>& finders() {
  static const std::map<std::string, Finder> table = {
      {"home", [](const std::string&) -> std::expected<fs::path, std::string> { return home(); }},
      {"config", base("XDG_CONFIG_HOME", ".config")},
      {"data", base("XDG_DATA_HOME", ".local/share")},
      {"localData", base("XDG_DATA_HOME", ".local/share")},
      {"cache", base("XDG_CACHE_HOME", ".cache")},
      {"font", base("XDG_DATA_HOME", ".local/share", "fonts")},
      {"executable", [](const std::string&) -> std::expected<fs::path, std::string> { return home() / ".local/bin"; }},
      {"temp",
       [](const std::string&) -> std::expected<fs::path, std::string> {
         std::error_code ec;
         fs::path dir = fs::temp_directory_path(ec);
         if (ec) return std::unexpected("no folder for temporary files: " + ec.message());
         return dir;
       }},
      {"runtime",
       [](const std::string&) -> std::expected<fs::path, std::string> {
         const char* value = std::getenv("XDG_RUNTIME_DIR");
         // Unlike the base folders, this one has no fallback under the home folder: an unset,
         // empty or relative value is an error.
         if (!value || !fs::path(value).is_absolute()) return std::unexpected("this session has no runtime folder");
         return value;
       }},
      {"desktop", user("DESKTOP", "Desktop")},
      {"document", user("DOCUMENTS", "Documents")},
      {"download", user("DOWNLOAD", "Downloads")},
      {"picture", user("PICTURES", "Pictures")},
      {"video", user("VIDEOS", "Videos")},
      {"audio", user("MUSIC", "Music")},
      {"public", user("PUBLICSHARE", "Public")},
      {"template", user("TEMPLATES", "Templates")},
      {"resource",
       [](const std::string&) -> std::expected<fs::path, std::string> {
         fs::path dir = resources_beside_executable();
         if (dir.empty()) return std::unexpected("the program's own folder is not known");
         // A path through /proc/self/fd would mean something else in another process, so the
         // caller gets the resolved one.
         return real_path(dir);
       }},
      {"appConfig", app("XDG_CONFIG_HOME", ".config")},
      {"appData", app("XDG_DATA_HOME", ".local/share")},
      {"appLocalData", app("XDG_DATA_HOME", ".local/share")},
      {"appCache", app("XDG_CACHE_HOME", ".cache")},
      {"appLog", app("XDG_DATA_HOME", ".local/share", "logs")},
  };
  return table;
}

}  // namespace

fs::path xdg_base_dir(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value && *value && fs::path(value).is_absolute()) return value;
  return home() / under_home;
}

fs::path program_folder() {
  // Opened once and held for the life of the process: an update may rename the folder away
  // while this program still runs from it. The descriptor also holds a shared lock on the folder,
  // which tells a later start not to remove it as retired (that removal locks exclusively).
  static const int held = [] {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return -1;
    fs::path folder = program.parent_path();
    // Close-on-exec matters for the lock as well: a flock belongs to the open file description, so
    // a program started from here that inherited it would keep the folder locked after this
    // process ended.
    int readable = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_PATH needs no read permission on the folder, but flock does not work on such a descriptor,
    // so this way out takes no lock.
    if (readable < 0) return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    (void)flock(readable, LOCK_SH | LOCK_NB);
    return readable;
  }();
  return held < 0 ? fs::path() : fs::path("/proc/self/fd") / std::to_string(held);
}

fs::path resources_beside_executable() {
  fs::path folder = program_folder();
  return folder.empty() ? fs::path() : folder / "resources";
}

fs::path real_path(const fs::path& path) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist, such as a missing resources
  // folder.
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real;
}

std::expected<fs::path, std::string> known_directory(const std::string& name, const std::string& identifier) {
  auto finder = finders().find(name);
  if (finder == finders().end()) return std::unexpected("unknown directory " + name);
  return finder->second(identifier);
}

}  // namespace platform
