#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/threads.h"
#include "support/limited_user.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

using platform::Command;
using platform::run;

TEST(Process, RunsWithArgumentsCwdAndEnvironmentWithoutAShell) {
  test_support::TempDir dir;
  Command command{.program = "sh",
                  .args = {"-c", "pwd; printf '%s|' \"$1\" \"$GREETING\" \"${HOME-unset}\"", "sh", "a b; echo no"},
                  .cwd = dir.path(),
                  .env = {{"GREETING", "hi"}},
                  .env_unset = {"HOME"}};
  auto finished = run(command);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->exit_code, 0);
  EXPECT_EQ(finished->out, dir.path().string() + "\na b; echo no|hi|unset|");
}

TEST(Process, FeedsStandardInputAndExtraDescriptors) {
  std::string big(400 * 1024, 'x');  // larger than any argument or pipe buffer
  Command command{.program = "sh", .args = {"-c", "wc -c; cat /dev/fd/3"}, .inputs = {{0, big}, {3, "secret"}}};
  auto finished = run(command);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->out, "409600\nsecret");
}

TEST(Process, HandsTheChildADescriptorOfOurs) {
  test_support::TempDir dir;
  test_support::write_text(dir / "document", "the file itself\n");
  int fd = ::open((dir / "document").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto finished = run({.program = "cat", .descriptors = {{fd, 0}}});
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still ours
  ::close(fd);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->out, "the file itself\n");
}

TEST(Process, SetsResourceLimitsBeforeTheProgramStarts) {
  auto finished = run({.program = "sh",
                       .args = {"-c", "ulimit -v; ulimit -t; ulimit -H -t"},
                       .limits = {{RLIMIT_AS, {rlim_t{512} << 20, rlim_t{512} << 20}}, {RLIMIT_CPU, {7, 9}}}});
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->out, "524288\n7\n9\n");

  // A child that spins is ended by its CPU limit.
  auto spinning = run({.program = "sh", .args = {"-c", "while :; do :; done"}, .limits = {{RLIMIT_CPU, {1, 2}}},
                       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(spinning) << spinning.error();
  EXPECT_FALSE(spinning->timed_out);
  EXPECT_EQ(spinning->signal, SIGXCPU);
}

TEST(Process, OutputPastTheLimitEndsTheChild) {
  auto finished = run({.program = "yes", .err = platform::Stream::discard, .max_output = 100000});
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(finished->output_cut);
  EXPECT_EQ(finished->signal, SIGKILL);
  EXPECT_EQ(finished->out.size(), 100000u);

  auto small = run({.program = "echo", .args = {"fits"}, .max_output = 5});
  ASSERT_TRUE(small) << small.error();
  EXPECT_FALSE(small->output_cut);
  EXPECT_EQ(small->out, "fits\n");
}

TEST(Process, FeedsInputsWhateverTheChildDoesWithThem) {
  test_support::TempDir dir;
  std::string big(300 * 1024, 'y');
  // Outputs discarded: the input is fed all the same.
  Command counted{.program = "sh", .args = {"-c", "wc -c > " + (dir / "count").string()}, .inputs = {{0, big}}};
  counted.out = platform::Stream::discard;
  counted.err = platform::Stream::discard;
  auto finished = run(counted);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(platform::read_file(dir / "count").value_or(""), "307200\n");
  // A child that ends without reading its input does not hold the run up.
  auto unread = run(Command{.program = "true", .inputs = {{0, big}}});
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ(unread->exit_code, 0);
  // A spawned child gets an input larger than a pipe holds.
  auto spawned = platform::spawn(Command{.program = "wc", .args = {"-c"}, .inputs = {{0, big}}});
  ASSERT_TRUE(spawned) << spawned.error();
  ::close(spawned->err);
  EXPECT_EQ(platform::read_all_and_close(spawned->out), "307200\n");
  EXPECT_EQ(platform::wait_child(spawned->pid), 0);
}

// Under a per-user process limit, what needs a thread it cannot have fails with an error and the
// program goes on; a run, which needs none, still works.
TEST(Process, UnderAProcessLimitStartsThatNeedAThreadFailWithAnError) {
  // Three tasks: the program's thread, the spawner's and one child.
  test_support::LimitedUser child(3, [] {
    std::string big(300 * 1024, 'z');  // more than a pipe holds: feeding it takes a writer
    auto ran = run(Command{.program = "cat", .inputs = {{0, big}}});
    if (!ran || ran->out != big) ::_exit(10);
    Command unread{.program = "sleep", .args = {"30"}, .inputs = {{0, big}}};
    unread.out = platform::Stream::discard;
    unread.err = platform::Stream::discard;
    if (platform::spawn(unread)) ::_exit(11);
    if (platform::spawn_detached(Command{.program = "sleep", .args = {"30"}})) ::_exit(12);
    Command sleeper{.program = "sleep", .args = {"30"}, .out = platform::Stream::discard, .err = platform::Stream::discard};
    auto running = platform::spawn(sleeper);
    if (!running) ::_exit(13);
    auto thread = platform::spawn_thread([] {});
    ::kill(running->pid, SIGKILL);
    platform::wait_child(running->pid);
    if (thread || !thread.error().starts_with("failed to spawn thread")) ::_exit(14);
  });
  if (child.unavailable()) GTEST_SKIP() << *child.unavailable();
  auto status = child.wait(60);
  ASSERT_TRUE(status) << "the child did not finish";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "step that went wrong: " << WEXITSTATUS(*status);
}

TEST(Process, ReportsExitCodesSignalsAndStartFailures) {
  auto failed = run(Command{.program = "sh", .args = {"-c", "echo oops >&2; exit 3"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->err, "oops\n");
  EXPECT_FALSE(failed->ok());

  auto killed = run(Command{.program = "sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->signal, SIGKILL);

  auto missing = run(Command{.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/tool"), std::string::npos);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  test_support::TempDir dir;
  auto marker = dir / "late";
  Command command{.program = "sh",
                  .args = {"-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"},
                  .own_process_group = true,
                  .timeout = std::chrono::milliseconds(200)};
  command.out = platform::Stream::discard;
  auto finished = run(command);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->timed_out);
  sleep(3);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, SpawnGivesReadableOutputAndAGroupOfItsOwn) {
  Command command{.program = "sh", .args = {"-c", "echo $$; ps -o pgid= -p $$"}, .own_process_group = true};
  auto child = platform::spawn(command);
  ASSERT_TRUE(child) << child.error();
  std::string out = platform::read_all_and_close(child->out);
  EXPECT_EQ(platform::wait_child(child->pid), 0);
  ::close(child->err);
  auto newline = out.find('\n');
  std::string pid = out.substr(0, newline);
  std::string group = out.substr(newline + 1);
  group.erase(0, group.find_first_not_of(' '));
  group.erase(group.find_last_not_of("\n ") + 1);
  EXPECT_EQ(pid, std::to_string(child->pid));
  EXPECT_EQ(group, pid);
}

TEST(Process, ChildrenInheritNoDescriptorsOfOurs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  auto finished = run(Command{.program = "sh", .args = {"-c", "ls /proc/self/fd | wc -l"}});
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(finished);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(std::stoi(finished->out), 4);
}

// The program's secrets reach no child through the environment; the one child a secret is
// meant for gets it by name, and every other variable is inherited as before.
TEST(Process, ChildrenInheritNoSecretOfTheProgram) {
  struct Case {
    const char* name;
    bool inherited;
  } cases[] = {
      {"SORVANEL_API_TOKEN", false},  {"SORVANEL_GITLAB_CLIENT_SECRET", false}, {"SCALEWAY_API_KEY", false},
      {"SCALEWAY_SECRET_KEY", false}, {"SV_NB_TOKEN", false},                   {"OPENCODE_SERVER_PASSWORD", false},
      {"SORVANEL_PUSH_TOKEN", false}, {"SORVANEL_GITLAB_CLIENT_ID", true},      {"SORVANEL_GATEWAY_URL", true},
  };
  for (const auto& c : cases) {
    setenv(c.name, "from-the-program", 1);
    std::string show = "printf %s \"${" + std::string(c.name) + "-unset}\"";
    auto inherited = run(Command{.program = "sh", .args = {"-c", show}});
    auto given = run(Command{.program = "sh", .args = {"-c", show}, .env = {{c.name, "for-this-child"}}});
    unsetenv(c.name);
    ASSERT_TRUE(inherited && given);
    EXPECT_EQ(inherited->out, c.inherited ? "from-the-program" : "unset") << c.name;
    EXPECT_EQ(given->out, "for-this-child") << c.name;
  }
}

// A child that inherits only what an allow-list admits (a confined one) keeps PATH as it is;
// the others get PATH without the places others may write.
TEST(Process, AnAllowListKeepsOnlyTheVariablesItAdmits) {
  setenv("SV_ALLOWED", "kept", 1);
  setenv("GITHUB_TOKEN", "leaked", 1);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", ("/tmp/planted:" + old_path).c_str(), 1);
  Command command{.program = "sh", .args = {"-c", "printf '%s|%s|%s' \"${SV_ALLOWED-unset}\" \"${GITHUB_TOKEN-unset}\" \"$PATH\""}};
  command.inherits = [](std::string_view name) { return name == "SV_ALLOWED" || name == "PATH"; };
  auto confined = run(command);
  command.inherits = nullptr;
  auto plain = run(command);
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("SV_ALLOWED");
  unsetenv("GITHUB_TOKEN");
  ASSERT_TRUE(confined && plain);
  EXPECT_EQ(confined->out, "kept|unset|/tmp/planted:" + old_path);
  std::string trusted;
  for (const auto& dir : platform::trusted_search_path()) trusted += (trusted.empty() ? "" : ":") + dir;
  EXPECT_EQ(plain->out, "kept|leaked|" + trusted);
  EXPECT_EQ(plain->out.find("/tmp/planted"), std::string::npos);
}

// A relayed stream is a pipe the program reads and writes on to its own standard error; the
// child never holds the program's own stream (a spawned one: the engine's streams test).
TEST(Process, RelayedStreamsReachTheProgramsStandardErrorThroughAPipe) {
  Command command{.program = "sh", .args = {"-c", "readlink /proc/self/fd/1; echo on-error >&2"}};
  command.out = platform::Stream::relay;
  command.err = platform::Stream::relay;
  std::optional<platform::Finished> finished;
  std::string said = test_support::captured_stderr([&] {
    auto ran = run(command);
    if (ran) finished = *ran;
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->out, "");
  EXPECT_TRUE(said.starts_with("pipe:[")) << said;
  EXPECT_NE(said.find("on-error\n"), std::string::npos) << said;
}

}  // namespace
