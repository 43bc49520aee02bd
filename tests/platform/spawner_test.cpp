// How long children live: as long as they should, whichever thread started them, and never
// longer than the program unless they ask to.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* HELPER_MODE = "SORVANEL_SPAWNER_HELPER";
constexpr const char* HELPER_OUT = "SORVANEL_SPAWNER_HELPER_OUT";

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string text = platform::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; alive(pid);) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// `sleep 300` started from a thread that ends at once, as the engine-start thread does.
pid_t sleeper_from_short_thread(bool outlives_program) {
  std::optional<platform::Child> child;
  std::thread([&] {
    platform::Command sleeper{.program = "sleep", .args = {"300"}};
    sleeper.out = platform::Stream::discard;
    sleeper.err = platform::Stream::discard;
    sleeper.outlives_program = outlives_program;
    if (auto started = platform::spawn(sleeper)) child = *started;
  }).join();
  return child ? child->pid : -1;
}

// Not a test of its own: the program that the tests below start and kill. It starts a sleeper
// the way the mode says, writes its pid to a file and waits to be killed.
TEST(SpawnerHelper, StartsASleeperAndWaits) {
  const char* mode = std::getenv(HELPER_MODE);
  const char* out = std::getenv(HELPER_OUT);
  if (!mode || !out) GTEST_SKIP() << "started by the tests of the children's lifetimes";
  pid_t pid = sleeper_from_short_thread(std::string_view(mode) == "outlive");
  (void)platform::write_file_atomic(out, std::to_string(pid));
  while (true) ::pause();
}

// Starts this test program as the helper, waits for its sleeper, kills the helper with SIGKILL
// and gives the sleeper's pid.
pid_t sleeper_of_killed_helper(const std::string& mode) {
  test_support::TempDir dir;
  fs::path out = dir / "pid";
  platform::Command helper{.program = fs::read_symlink("/proc/self/exe").string(),
                           .args = {"--gtest_filter=SpawnerHelper.StartsASleeperAndWaits"},
                           .env = {{HELPER_MODE, mode}, {HELPER_OUT, out.string()}}};
  helper.out = platform::Stream::discard;
  helper.err = platform::Stream::discard;
  auto started = platform::spawn(helper);
  if (!started) return -1;
  std::optional<std::string> pid;
  for (int i = 0; i < 500 && !pid; ++i) {
    if (auto text = platform::read_file(out)) pid = *text;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(started->pid, SIGKILL);
  platform::wait_child(started->pid);
  return pid ? std::stoi(*pid) : -1;
}

TEST(Spawner, AChildOutlivesTheThreadThatStartedIt) {
  pid_t pid = sleeper_from_short_thread(false);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
  platform::wait_child(pid);
}

TEST(Spawner, AChildEndsWhenTheProgramIsKilled) {
  pid_t pid = sleeper_of_killed_helper("die");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_within(pid, 5000ms));
  if (alive(pid)) ::kill(pid, SIGKILL);
}

TEST(Spawner, AChildThatAsksToOutliveTheProgramDoes) {
  pid_t pid = sleeper_of_killed_helper("outlive");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ends_within(pid, 1000ms));
  ::kill(pid, SIGKILL);
}

TEST(Spawner, ChildGetsExactlyTheDescriptorsItAskedFor) {
  // Inputs on high and low numbers at once, standard input from a pipe, errors discarded:
  // every placement lands, and no other descriptor of ours reaches the child.
  platform::Command command{.program = "sh",
                            .args = {"-c", "cat; cat /dev/fd/7; cat /dev/fd/3; ls /proc/self/fd | sort -n | tr '\\n' ' '"},
                            .inputs = {{7, "seven "}, {0, "zero "}, {3, "three "}}};
  command.err = platform::Stream::discard;
  auto finished = platform::run(command);
  ASSERT_TRUE(finished) << finished.error();
  // ls itself opens 4 for the folder it lists.
  EXPECT_EQ(finished->out, "zero seven three 0 1 2 3 4 7 ");
}

// A program with the web view loaded holds hundreds of megabytes; a child must not copy their page
// tables, nor leave every page of them to fault again on its next write, as fork does.
TEST(Spawner, StartingAChildLeavesTheProgramsMemoryAlone) {
  constexpr std::size_t PAGE = 4096, PAGES = 16384;
  void* mapped = ::mmap(nullptr, PAGE * PAGES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  (void)::madvise(mapped, PAGE * PAGES, MADV_NOHUGEPAGE);  // one fault per page, whatever THP says
  auto* bytes = static_cast<volatile char*>(mapped);
  auto write_all = [&] {
    for (std::size_t page = 0; page < PAGES; ++page) bytes[page * PAGE] = static_cast<char>(page);
  };
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  write_all();
  auto finished = platform::run(platform::Command{.program = "true"});
  ASSERT_TRUE(finished && finished->ok());
  long before = faults();
  write_all();
  EXPECT_LT(faults() - before, static_cast<long>(PAGES / 4));
  ::munmap(mapped, PAGE * PAGES);
}

}  // namespace
