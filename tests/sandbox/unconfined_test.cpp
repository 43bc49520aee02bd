// Programs that run without confinement still get process ids of their own: a real shell run
// through the launcher, as root and as a normal user, keeps everything else it would have
// outside (files, devices, network, user, its streams and exit status), and nothing it leaves
// running survives the stop of the launcher. Without a usable launcher the program runs as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/files.h"
#include "sandbox/sandbox.h"
#include "support/desktop.h"
#include "support/processes.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_text;

namespace {

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

std::string device_and_inode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

class Unconfined : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(work);
    fs::create_directories(marks);
    // Links to sleep whose names mark what the shell leaves running.
    for (const char* name : {"background", "detached"}) fs::create_symlink("/usr/bin/sleep", marks / name);
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      std::ignore = ::lchown(entry.path().c_str(), user, user);
    }
  }

  // The shell script run through unconfined(), as the user of the test's parameter.
  platform::Command shell(const std::string& script) const {
    platform::Command command = sandbox::unconfined({.program = "/bin/sh", .args = {"-c", script}, .cwd = work});
    EXPECT_EQ(command.program, sandbox::launcher());
    return test_support::switched_to(user, std::move(command));
  }

  uid_t user = test_support::user_for(GetParam());
  TempDir tmp;
  fs::path work = tmp / "work";
  fs::path marks = tmp / "marks";
};

TEST_P(Unconfined, EverythingButTheProcessIdsStaysAsItIs) {
  platform::Command command = shell(
      "echo \"pid-namespace $(readlink /proc/self/ns/pid)\"; echo \"net-namespace $(readlink /proc/self/ns/net)\"; "
      "echo \"folder $(pwd)\"; echo \"user $(id -u)\"; echo \"variable $SV_CHECK\"; read line; echo \"input $line\"; "
      "echo \"null $(stat -L -c %d:%i /dev/null)\"; echo written > made.txt; echo \"to the error stream\" >&2; exit 7");
  command.env = {{"SV_CHECK", "passed on"}};
  command.inputs = {{0, "fed-in\n"}};
  auto finished = platform::run(command);
  ASSERT_TRUE(finished) << finished.error();

  std::map<std::string, std::string> said;
  std::istringstream lines(finished->out);
  for (std::string line; std::getline(lines, line);) said[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  EXPECT_NE(said["pid-namespace"], link_of("/proc/self/ns/pid")) << finished->out;
  EXPECT_EQ(said["net-namespace"], link_of("/proc/self/ns/net"));
  EXPECT_EQ(said["folder"], work.string());
  EXPECT_EQ(said["user"], std::to_string(user));
  EXPECT_EQ(said["variable"], "passed on");
  EXPECT_EQ(said["input"], "fed-in");
  EXPECT_EQ(said["null"], device_and_inode("/dev/null"));
  EXPECT_EQ(platform::read_file(work / "made.txt").value_or(""), "written\n");
  EXPECT_EQ(finished->err, "to the error stream\n");
  EXPECT_EQ(finished->exit_code, 7);
}

TEST_P(Unconfined, WhatTheProgramLeavesRunningEndsWithItsGroup) {
  // The shell leaves one program in the background and one in a session of its own, then
  // waits; stopping its group, as the program stops its children, ends both.
  std::string quiet = " 1000 </dev/null >/dev/null 2>&1";
  platform::Command command = shell((marks / "background").string() + quiet + " & setsid -f " +
                                    (marks / "detached").string() + quiet + "; exec sleep 1000");
  command.own_process_group = true;
  command.out = platform::Stream::discard;
  command.err = platform::Stream::discard;
  auto child = platform::spawn(command);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::programs_started_from(marks).size() == 2; }, 30s));

  kill_child_group(*child);
  EXPECT_TRUE(test_support::no_program_left_from(marks, 30s));
}

INSTANTIATE_TEST_SUITE_P(RootAndNormalUser, Unconfined, ::testing::Values(test_support::ROOT, test_support::NOBODY),
                         [](const auto& info) { return info.param == 0 ? std::string("Root") : std::string("NormalUser"); });

TEST(UnconfinedFallback, WithoutAUsableLauncherTheProgramRunsAsItIsAndTheLogSaysWhy) {
  TempDir tmp;
  // A launcher that may not make namespaces here refuses before it starts anything.
  write_text(tmp / "refusing", "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
  fs::permissions(tmp / "refusing", fs::perms::owner_all);
  struct Case {
    fs::path launcher;
    std::string log;
  } cases[] = {
      {tmp / "missing", "[sorvanel] starting /bin/echo without process ids of its own (no " + (tmp / "missing").string() +
                            "): what it starts may outlive the program\n"},
      {tmp / "refusing",
       "[sorvanel] starting /bin/echo without process ids of its own (bwrap: No permissions to create a new "
       "namespace): what it starts may outlive the program\n"},
  };
  for (const auto& c : cases) {
    platform::Command command;
    std::string log = test_support::captured_stderr([&] {
      command = sandbox::unconfined_with(c.launcher, {.program = "/bin/echo", .args = {"ran"}, .cwd = tmp.path()});
    });
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(command.program, "/bin/echo");
    EXPECT_EQ(command.args, std::vector<std::string>{"ran"});
    EXPECT_EQ(command.cwd, tmp.path());
    auto finished = platform::run(command);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->out, "ran\n");
  }
}

TEST(UnconfinedFallback, ProgramsThatMayLeaveProcessesGetTheirOwnIdsWhenTheSandboxIsOff) {
  TempDir tmp;
  fs::path data = tmp / "data";
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("SORVANEL_NO_SANDBOX", "1", 1);
  platform::Command lasting, plain;
  std::string log = test_support::captured_stderr([&] {
    lasting = sandbox::lasting_command("npm", data);
    plain = sandbox::command("git", data);
  });
  // The sandbox's message for each; the launcher worked, so nothing else.
  EXPECT_EQ(log, "[sorvanel] running the agent WITHOUT the OS sandbox\n[sorvanel] running the agent WITHOUT the OS sandbox\n");
  EXPECT_EQ(lasting.program, sandbox::launcher());
  ASSERT_GE(lasting.args.size(), 2u);
  EXPECT_EQ(lasting.args[lasting.args.size() - 2], "--");
  EXPECT_EQ(lasting.args.back(), "npm");
  EXPECT_NE(std::ranges::find(lasting.args, "--unshare-pid"), lasting.args.end());
  EXPECT_EQ(lasting.env, plain.env);
  EXPECT_EQ(plain.program, "git");  // short runs the program waits for stay as they are

  // With the sandbox on, the confined command as it always is.
  unsetenv("SORVANEL_NO_SANDBOX");
  EXPECT_EQ(sandbox::lasting_command("npm", data).args, sandbox::command("npm", data).args);
}

}  // namespace
