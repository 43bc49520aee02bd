// Stopping a child with its whole process group, and nothing else.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "platform/files.h"

using namespace std::chrono_literals;

namespace {

bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (kill(pid, 0) != 0) return true;
    std::string text = platform::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    if (auto close = text.rfind(')'); close != std::string::npos && text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(KillChildGroup, KillsTheGroupAndSparesOtherProcesses) {
  // A stand-in `kill` first on PATH records its arguments and passes them to the real one only
  // in the safe form, so a wrong argument list fails here instead of signalling everything.
  test_support::TempDir bin{test_support::SHARED_TEMP};  // the program does not look up programs in /tmp
  test_support::write_text(bin / "kill",
                           "#!/bin/sh\nprintf '%s ' \"$@\" >> \"$(dirname \"$0\")/args.txt\"\n"
                           "[ \"$2\" = \"--\" ] || exit 1\nexec /bin/kill \"$@\"\n");
  std::filesystem::permissions(bin / "kill", std::filesystem::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

  platform::Command leader{.program = "sh", .args = {"-c", "sleep 300 & echo $!; wait"}};
  leader.own_process_group = true;
  leader.err = platform::Stream::discard;
  auto child = platform::spawn(leader);
  ASSERT_TRUE(child.has_value());
  std::string line;
  for (char c; read(child->out, &c, 1) == 1 && c != '\n';) line += c;
  pid_t grandchild = std::stoi(line);
  platform::Command outside{.program = "sleep", .args = {"300"}};
  auto bystander = platform::spawn(outside);
  ASSERT_TRUE(bystander.has_value());

  kill_child_group(*child);
  setenv("PATH", old_path.c_str(), 1);

  std::ifstream args(bin / "args.txt");
  std::string recorded((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(recorded, "-9 -- -" + std::to_string(child->pid) + " ");
  EXPECT_TRUE(gone(child->pid));
  EXPECT_TRUE(gone(grandchild));
  EXPECT_EQ(kill(bystander->pid, 0), 0);
  kill(bystander->pid, SIGKILL);
  platform::wait_child(bystander->pid);
  close(child->out);
}
