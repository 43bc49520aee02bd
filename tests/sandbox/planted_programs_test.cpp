// The program never runs a program from a place the agent (or any other local user) may write:
// stand-ins of the tools it runs itself, placed first on PATH in ~/.bun/bin (which the sandbox
// leaves writable), in /tmp, in the folder that holds the data folder and in relative entries,
// are never run; the system's own tools are, and the program's children get a PATH without those
// places. The notebook kernel's python3, run unconfined, is tried as root and as a normal user.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sandbox/sandbox.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_text;

namespace {

constexpr const char* PLANTED[] = {"curl", "git", "kill", "python3", "env", "xdg-open"};

class PlantedPrograms : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Anybody may leave the mark, so a stand-in run as the normal user shows too.
    fs::permissions(marks.path(), fs::perms::all);
    std::string path;
    for (const auto& dir : planted_dirs()) {
      for (const char* name : PLANTED) {
        write_text(dir / name, "#!/bin/sh\necho \"" + (dir / name).string() + "\" >> " + mark().string() + "\n");
        fs::permissions(dir / name, fs::perms::all);
      }
      path += dir.string() + ":";
    }
    // The same stand-ins named by relative entries: the empty one and ".", from the child's folder.
    setenv("PATH", (path + ":.:" + saved[0].second.value_or("/usr/bin:/bin")).c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  std::vector<fs::path> planted_dirs() const {
    return {home / ".bun" / "bin", home / "Library" / "pnpm", home / ".config" / "nl.sorvanel.app" / "sandbox" / "bin",
            tmp / "bin"};
  }
  fs::path mark() const { return marks / "planted-ran"; }
  // What the stand-ins ran, one path a line; empty when none did.
  std::string planted_runs() const { return platform::read_file(mark()).value_or(""); }

  // `command` run from the folder of a stand-in set, so that relative PATH entries name it.
  platform::Finished run_from_planted(platform::Command command) const {
    command.cwd = home / ".bun" / "bin";
    auto finished = platform::run(command);
    EXPECT_TRUE(finished) << command.program << ": " << finished.error();
    return finished.value_or(platform::Finished{});
  }

  uid_t user = test_support::user_for(GetParam());
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  TempDir tmp;
  TempDir marks{test_support::SHARED_TEMP};
  fs::path home = tmp / "home";
};

TEST_P(PlantedPrograms, TheSearchPathLeavesOutEveryPlaceOthersMayWrite) {
  auto dirs = platform::trusted_search_path();
  EXPECT_NE(std::ranges::find(dirs, "/usr/bin"), dirs.end());
  for (const auto& dir : dirs) {
    EXPECT_TRUE(fs::path(dir).is_absolute()) << dir;
    EXPECT_FALSE(dir.starts_with(tmp.path().string())) << dir;
  }
}

TEST_P(PlantedPrograms, TheProgramsOwnToolsAreTheSystemsOwn) {
  struct Case {
    platform::Command command;
    const char* says;  // what the real program writes on standard output
  } cases[] = {
      {{.program = "curl", .args = {"--version"}}, "curl "},
      {{.program = "git", .args = {"--version"}}, "git version"},
      {{.program = "python3", .args = {"-c", "print('the real python')"}}, "the real python"},
      {{.program = "env"}, "PATH="},
      {{.program = "kill", .args = {"-0", "--", std::to_string(::getpid())}}, ""},
  };
  for (auto& c : cases) {
    auto finished = run_from_planted(c.command);
    EXPECT_EQ(finished.exit_code, 0) << c.command.program << ": " << finished.err;
    EXPECT_NE(finished.out.find(c.says), std::string::npos) << c.command.program << ": " << finished.out;
    if (c.command.program == "env") {
      // Its own children look up programs only where the program does.
      auto at = finished.out.find("\nPATH=");
      std::string path = finished.out.substr(at + 1, finished.out.find('\n', at + 1) - at - 1);
      EXPECT_EQ(path.find(home.string()), std::string::npos) << path;
      EXPECT_EQ(path.find(tmp.path().string()), std::string::npos) << path;
      EXPECT_EQ(path.find("::"), std::string::npos) << path;
      EXPECT_EQ(path.find(":.:"), std::string::npos) << path;
    }
  }

  // The engine's stop: kill on the engine's process group.
  platform::Command leader{.program = "sleep", .args = {"300"}, .own_process_group = true};
  leader.out = platform::Stream::discard;
  auto child = platform::spawn(leader);
  ASSERT_TRUE(child) << child.error();
  kill_child_group(*child);
  EXPECT_TRUE(test_support::wait_until([&] { return ::kill(child->pid, 0) != 0; }, 30s));
  EXPECT_EQ(planted_runs(), "");
}

// The notebook kernel's python3 runs unconfined, with process ids of its own: the launcher, which
// looks the program up, gets the program's trusted search path.
TEST_P(PlantedPrograms, AnUnconfinedChildIsTheSystemsOwnForEveryUser) {
  auto command = sandbox::unconfined({.program = "python3", .args = {"-c", "print('the real python')"}});
  command = test_support::switched_to(user, std::move(command));
  auto finished = run_from_planted(command);
  EXPECT_EQ(finished.out, "the real python\n") << finished.err;
  EXPECT_EQ(planted_runs(), "");
}

INSTANTIATE_TEST_SUITE_P(RootAndNormalUser, PlantedPrograms, ::testing::Values(test_support::ROOT, test_support::NOBODY),
                         [](const auto& info) { return info.param == 0 ? std::string("Root") : std::string("NormalUser"); });

}  // namespace
