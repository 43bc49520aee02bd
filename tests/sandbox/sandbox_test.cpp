/*
 * Checks the sandbox from two sides: the exact text, paths and command lines it produces, and what
 * a real shell or curl can do once started through the launcher. The fixture gives each test a
 * fresh HOME with the data folder's path below it. HOME and SORVANEL_NO_SANDBOX are process-wide
 * settings that change what the sandbox calls return, so a test sets them before it asks for a
 * command. The tests that run programs append arguments to the returned command, pass it to
 * platform::run and compare the child's output with the files left on the host.
 */
#include "sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/files.h"
#include "platform/http/http_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

namespace {

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value of 1 inherited from the caller's shell would switch the sandbox off and make the
    // confinement tests run plainly.
    unsetenv("SORVANEL_NO_SANDBOX");
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
  }
  // Declaration order matters: home is built from tmp, and data from home. Only home is created by
  // SetUp, so a test that needs data beforehand makes it itself.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = home / ".config" / "nl.sorvanel.app";
};

TEST_F(Sandbox, ProfileTextIsExact) {
  const std::string& profile = sandbox::profile();
  // Checked apart from the text, so a lost or extra character also shows as a plain number.
  EXPECT_EQ(profile.size(), 632u);
  EXPECT_EQ(profile,
            "(version 1)\n(allow default)\n(deny file-read-data file-write* (subpath (param \"HOME\")))\n"
            "(allow file-read-data file-write* (subpath (param \"DATA\")))\n(allow file-read-data (subpath (param \"APP\")))\n"
            "(allow file-read-data\n  (subpath (string-append (param \"HOME\") \"/.nvm\"))\n"
            "  (subpath (string-append (param \"HOME\") \"/.volta\"))\n  (subpath (string-append (param \"HOME\") \"/.fnm\"))\n"
            "  (subpath (string-append (param \"HOME\") \"/.local/share/fnm\"))\n"
            "  (subpath (string-append (param \"HOME\") \"/.asdf\")))\n(allow file-read-data file-write*\n"
            "  (subpath (string-append (param \"HOME\") \"/.bun\"))\n"
            "  (subpath (string-append (param \"HOME\") \"/Library/pnpm\")))\n");
}

TEST_F(Sandbox, AppIsTheNearestBundleElseTheExecutablesFolder) {
  // The innermost bundle wins (Inner.app, not Outer.app), the path itself may be the bundle
  // (tool.app), the suffix is case-sensitive (Thing.APP does not count) and needs a name before it
  // (.app does not count). A path without a folder gives /var/empty.
  struct Case {
    const char* executable;
    const char* app;
  } cases[] = {
      {"/Applications/Sorvanel.app/Contents/MacOS/sorvanel", "/Applications/Sorvanel.app"},
      {"/work/build/sorvanel", "/work/build"},
      {"/x/Thing.APP/Contents/MacOS/s", "/x/Thing.APP/Contents/MacOS"},
      {"/x/Outer.app/Inner.app/bin/s", "/x/Outer.app/Inner.app"},
      {"/x/tool.app", "/x/tool.app"},
      {"/x/.app/bin/s", "/x/.app/bin"},
      {"sorvanel", "/var/empty"},
      {"", "/var/empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox::app_folder(c.executable), fs::path(c.app)) << c.executable;
}

TEST_F(Sandbox, SwitchedOffOnlyByExactlyOneOrAMissingLauncher) {
  struct Case {
    const char* no_sandbox;  // null: unset
    const char* launcher;
    bool confined;
    bool message;
  } cases[] = {
      {nullptr, sandbox::launcher(), true, false},
      {"true", sandbox::launcher(), true, false},
      {"0", sandbox::launcher(), true, false},
      {"1", sandbox::launcher(), false, true},
      {nullptr, "/nonexistent/launcher", false, true},
  };
  for (const auto& c : cases) {
    if (c.no_sandbox) {
      setenv("SORVANEL_NO_SANDBOX", c.no_sandbox, 1);
    } else {
      unsetenv("SORVANEL_NO_SANDBOX");
    }
    testing::internal::CaptureStderr();
    auto command = sandbox::seatbelt_with(c.launcher, data);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(command.has_value(), c.confined) << c.no_sandbox << " " << c.launcher;
    EXPECT_EQ(err, c.message ? "[sorvanel] running the agent WITHOUT the OS sandbox\n" : "") << c.launcher;
  }
  unsetenv("SORVANEL_NO_SANDBOX");
  // With the switch unset, the missing HOME alone must account for the absent command, and this
  // refusal prints no message. SetUp sets HOME again for the next test.
  unsetenv("HOME");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sandbox::seatbelt(data).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Sandbox, CommandPreparesTheSandboxFolderAndKeepsWhatIsThere) {
  write_text(data / "sandbox" / "npmrc", "registry=http://127.0.0.1:9/\n");
  auto command = sandbox::command("/bin/true", data);
  EXPECT_EQ(*platform::read_file(data / "sandbox" / "npmrc"), "registry=http://127.0.0.1:9/\n");
  EXPECT_EQ(*platform::read_file(data / "sandbox" / "gitconfig"), "");
  EXPECT_TRUE(fs::is_directory(data / "sandbox" / "cache"));
  // Compared as a whole vector, so an additional variable or another order fails too.
  std::vector<std::pair<std::string, std::string>> env{
      {"npm_config_userconfig", (data / "sandbox/npmrc").string()},
      {"npm_config_cache", (data / "sandbox/cache/npm").string()},
      {"XDG_CACHE_HOME", (data / "sandbox/cache").string()},
      {"GIT_CONFIG_GLOBAL", (data / "sandbox/gitconfig").string()},
  };
  EXPECT_EQ(command.env, env);
  EXPECT_EQ(command.program, sandbox::launcher());
  // Fatal, because the index size() - 2 below would wrap round on a shorter list.
  ASSERT_GE(command.args.size(), 2u);
  EXPECT_EQ(command.args.back(), "/bin/true");
  EXPECT_EQ(command.args[command.args.size() - 2], "--");

  // Switched off, the program runs directly with no launcher arguments but keeps the same
  // environment. Capturing standard error keeps the expected warning out of the test's output.
  setenv("SORVANEL_NO_SANDBOX", "1", 1);
  testing::internal::CaptureStderr();
  auto plain = sandbox::command("/bin/true", data);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain.program, "/bin/true");
  EXPECT_TRUE(plain.args.empty());
  EXPECT_EQ(plain.env, env);
}

TEST_F(Sandbox, DataReachedThroughALinkIsMountedAsItsTarget) {
  fs::create_directories(home / "real-data");
  fs::create_directory_symlink(home / "real-data", home / "linked");
  auto command = sandbox::seatbelt(home / "linked");
  ASSERT_TRUE(command);
  // The search matches whole arguments: the resolved path must be one by itself, and the link's
  // path must not be.
  auto at = std::ranges::find(command->args, (home / "real-data").string());
  EXPECT_NE(at, command->args.end());
  EXPECT_EQ(std::ranges::find(command->args, (home / "linked").string()), command->args.end());
}

// The confinement for real: a shell run through the launcher.
platform::Finished confined_shell(const fs::path& data, const std::string& script) {
  // The command ends in "-- /bin/sh", so what is appended goes to the shell and not to the
  // launcher.
  auto command = sandbox::command("/bin/sh", data);
  command.args.insert(command.args.end(), {"-c", script});
  auto finished = platform::run(command);
  EXPECT_TRUE(finished) << finished.error();
  return finished.value_or(platform::Finished{});
}

TEST_F(Sandbox, HomeIsHiddenButDataAndToolFoldersAreReachable) {
  fs::create_directories(data);
  write_text(home / "secret.txt", "private");
  write_text(home / "Documents" / "notes.txt", "private too");
  write_text(home / ".nvm" / "nvm.sh", "tool");
  write_text(home / ".bun" / "bin" / "bun", "tool");
  std::string h = home.string(), d = (data / "projects").string();

  // The exit code is that of the second cat only; the first file is covered by the search for
  // "private", which both texts contain.
  auto run = confined_shell(data, "cat " + h + "/secret.txt; cat " + h + "/Documents/notes.txt");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.out.find("private"), std::string::npos) << run.out;

  // nvm.sh has no line feed, so its "tool" runs straight into "done". That last echo follows a
  // semicolon and prints whether or not the stray write succeeds inside; only its absence on the
  // host counts.
  run = confined_shell(data, "echo written > " + d + "/made-inside.txt && cat " + h + "/.nvm/nvm.sh && echo more >> " + h +
                                 "/.bun/bin/bun && echo stray > " + h + "/stray.txt; echo done");
  EXPECT_EQ(run.out, "tooldone\n") << run.err;
  EXPECT_EQ(*platform::read_file(data / "projects" / "made-inside.txt"), "written\n");
  EXPECT_EQ(*platform::read_file(home / ".bun" / "bin" / "bun"), "toolmore\n");
  EXPECT_FALSE(fs::exists(home / "stray.txt"));  // a write elsewhere in HOME never reaches it

  // Read-only tool folders stay read-only.
  run = confined_shell(data, "echo x >> " + h + "/.nvm/nvm.sh");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(*platform::read_file(home / ".nvm" / "nvm.sh"), "tool");
}

// A TMPDIR of the user's own in /tmp (as pam_tmpdir sets it) exists, empty and writable, in the
// sandbox's own /tmp; what is written there stays in the sandbox.
TEST_F(Sandbox, TheUsersTemporaryFolderInTmpExistsInsideToo) {
  fs::create_directories(data);
  fs::path own = tmp / "user" / "1000";
  write_text(own / "outside.txt", "host");
  const char* before = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = before ? before : "";
  for (std::string value : {own.string(), own.string() + "/"}) {
    setenv("TMPDIR", value.c_str(), 1);
    // ls prints nothing for an empty folder, so a visible outside.txt would appear before "inside"
    // and fail the comparison.
    auto run = confined_shell(data, "ls -A \"$TMPDIR\"; echo inside > \"$TMPDIR/made.txt\" && cat \"$TMPDIR/made.txt\"");
    if (before) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(run.out, "inside\n") << value << ": " << run.err;
    EXPECT_FALSE(fs::exists(own / "made.txt")) << value;
    EXPECT_EQ(*platform::read_file(own / "outside.txt"), "host");
  }
}

TEST_F(Sandbox, ConfinedProgramsReachLoopback) {
  // Port 0 lets the system pick a free port, which the URL below reads back through port().
  auto server = platform::http::Server::create("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  std::thread serving([&] {
    (*server)->serve([](const platform::http::Request&) {
      return platform::http::Response{200, {}, std::string("loopback works")};
    });
  });
  auto command = sandbox::command("curl", data);
  command.args.insert(command.args.end(), {"-s", "http://127.0.0.1:" + std::to_string((*server)->port()) + "/"});
  auto finished = platform::run(command);
  (*server)->stop();
  // Joined before an assertion can leave the test: destroying a joinable std::thread terminates
  // the process.
  serving.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->out, "loopback works");
}

}  // namespace
