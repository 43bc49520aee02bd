// The user's known folders by name: the XDG variables when absolute, the folders of
// user-dirs.dirs, the usual folders of the home folder otherwise.
#include "platform/known_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class KnownDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  }
  std::string at(const std::string& name) {
    auto dir = platform::known_directory(name, "nl.sorvanel.app");
    return dir ? dir->string() : "!" + dir.error();
  }
  test_support::TempDir home;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(KnownDirs, FoldersByName) {
  std::string h = home.path().string();
  setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: ignored
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  test_support::write_text(home.path() / ".config" / "user-dirs.dirs",
                           "# written by xdg-user-dirs-update\n"
                           "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
                           "XDG_MUSIC_DIR=\"/media/music\"\n"
                           "XDG_PICTURES_DIR=\"relative\"\n");
  const std::pair<const char*, std::string> cases[] = {
      {"home", h},
      {"config", h + "/.config"},
      {"appConfig", h + "/.config/nl.sorvanel.app"},
      {"cache", h + "/.cache"},
      {"appCache", h + "/.cache/nl.sorvanel.app"},
      {"data", "/srv/data"},
      {"appData", "/srv/data/nl.sorvanel.app"},
      {"appLog", "/srv/data/nl.sorvanel.app/logs"},
      {"font", "/srv/data/fonts"},
      {"download", h + "/Fetched"},
      {"audio", "/media/music"},
      {"picture", h + "/Pictures"},
      {"document", h + "/Documents"},
      {"runtime", "!this session has no runtime folder"},
      {"Home", "!unknown directory Home"},
      {"", "!unknown directory "},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(at(name), expected) << name;
  EXPECT_TRUE(fs::path(at("temp")).is_absolute());
}

}  // namespace

namespace {

// Whether `folder` can be locked exclusively right now, tried by another program.
bool lockable_elsewhere(const fs::path& folder) {
  auto tried = platform::run({.program = "flock", .args = {"-n", "-x", folder.string(), "true"}});
  return tried && tried->ok();
}

// The program holds a shared lock on the folder it runs from, which tells a later start that the
// folder is still in use; another folder stays free.
TEST(ProgramFolder, IsHeldByTheRunningProgram) {
  fs::path folder = platform::real_path(platform::program_folder());
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(lockable_elsewhere(folder)) << folder;
  test_support::TempDir other;
  EXPECT_TRUE(lockable_elsewhere(other.path()));
}

}  // namespace
