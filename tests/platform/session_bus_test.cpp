// Whether the program names an address no library can connect to, so that GLib and libdbus do
// not fork it to run dbus-launch: only when no session bus can be found or started.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/session_bus.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Sets a variable for the life of the value and puts back what was there.
class EnvSetting {
 public:
  EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvSetting() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(SessionBus, IsUnreachableOnlyWhenNothingCanGiveOne) {
  // libdbus runs dbus-launch from /usr/bin whatever PATH says; where it is installed, the bus
  // can always be started.
  const bool installed_launcher = !platform::unstartable("/usr/bin/dbus-launch");
  TempDir dir;
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "home");
  write_text(dir / "runtime with bus" / "bus", "");
  write_text(dir / "cache with bus" / "bus", "");
  write_text(dir / "launcher" / "dbus-launch", "#!/bin/sh\n");
  fs::permissions(dir / "launcher" / "dbus-launch", fs::perms::owner_all);
  write_text(dir / "not a launcher" / "dbus-launch", "#!/bin/sh\n");  // not executable

  struct Case {
    const char* name;
    std::optional<std::string> address, runtime, cache;
    std::string path;
    bool unreachable;
  };
  const std::string empty_path = (dir / "runtime").string();
  const Case cases[] = {
      {"nothing", std::nullopt, (dir / "runtime").string(), std::nullopt, empty_path, true},
      {"an address, even one that fails", "unix:path=/nowhere", (dir / "runtime").string(), std::nullopt, empty_path,
       false},
      {"a bus socket in the runtime folder", std::nullopt, (dir / "runtime with bus").string(), std::nullopt,
       empty_path, false},
      {"no runtime folder, a bus in the cache folder", std::nullopt, std::nullopt, (dir / "cache with bus").string(),
       empty_path, false},
      {"a runtime folder: the cache folder's bus is not looked for", std::nullopt, (dir / "runtime").string(),
       (dir / "cache with bus").string(), empty_path, true},
      {"dbus-launch in PATH", std::nullopt, (dir / "runtime").string(), std::nullopt,
       empty_path + ":" + (dir / "launcher").string(), false},
      {"a dbus-launch that cannot run", std::nullopt, (dir / "runtime").string(), std::nullopt,
       (dir / "not a launcher").string(), true},
  };
  EnvSetting home("HOME", (dir / "home").string());
  for (const Case& c : cases) {
    EnvSetting address("DBUS_SESSION_BUS_ADDRESS", c.address);
    EnvSetting runtime("XDG_RUNTIME_DIR", c.runtime);
    EnvSetting cache("XDG_CACHE_HOME", c.cache);
    EnvSetting path("PATH", c.path);
    EXPECT_EQ(platform::session_bus_unreachable(), c.unreachable && !installed_launcher) << c.name;
  }
}
