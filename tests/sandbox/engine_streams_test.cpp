// The engine's standard streams are pipes of the program's, never the program's own: a program
// whose standard output and error are a Unix socket (as a desktop's journal gives them) starts a
// probe exactly as it starts the engine, once as root and once as a normal user. The probe finds
// no socket among its descriptors, and what it writes reaches the program's standard error.
#include <gtest/gtest.h>

#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/files.h"
#include "sandbox/sandbox.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

const fs::path PROBE = fs::path(SORVANEL_TEST_DIR) / "fixtures" / "sandbox" / "streams_probe.sh";

// This process's standard output and error replaced by one end of a socket pair for as long as
// it lives; the other end is `peer`.
class StreamsOnASocket {
 public:
  StreamsOnASocket() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(pair[0], STDOUT_FILENO);
    ::dup2(pair[0], STDERR_FILENO);
    ::close(pair[0]);
    peer = pair[1];
  }
  ~StreamsOnASocket() {
    if (peer < 0) return;
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    ::close(peer);
  }
  // What arrived on the socket until it holds `wanted` or the time is up.
  std::string received_until(const std::string& wanted, std::chrono::milliseconds limit) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{peer, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  int peer = -1;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

class EngineStreams : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    unsetenv("SORVANEL_NO_SANDBOX");
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(data / "projects");
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      std::ignore = ::lchown(entry.path().c_str(), user, user);
    }
    setenv("HOME", home.c_str(), 1);
  }

  uid_t user = test_support::user_for(GetParam());
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = home / ".config" / "nl.sorvanel.app";
  fs::path report = data / "projects" / "descriptors.txt";
};

TEST_P(EngineStreams, AreTheProgramsPipesNotItsSocket) {
  platform::Command command = engine_command(PROBE.string(), data / "engine-config", data / "engine-data", data, "pw");
  ASSERT_EQ(command.program, sandbox::launcher());
  sandbox::reveal(command, PROBE.parent_path(), sandbox::Access::read_only);
  command.env.emplace_back("PROBE_REPORT", report.string());
  command = test_support::switched_to(user, std::move(command));

  std::string relayed;
  std::expected<platform::Child, std::string> child = std::unexpected("not started");
  {
    StreamsOnASocket streams;
    ASSERT_GE(streams.peer, 0);
    child = platform::spawn(command);
    // The two streams are relayed side by side, so either line may come first.
    if (child) relayed = streams.received_until("on standard error\n", 60s);
    if (child && relayed.find("on standard output\n") == std::string::npos) {
      relayed += streams.received_until("on standard output\n", 60s);
    }
  }
  ASSERT_TRUE(child) << child.error();
  platform::wait_child(child->pid);

  auto descriptors = platform::read_file(report);
  ASSERT_TRUE(descriptors) << "the probe wrote no report; it said: " << relayed;
  std::map<std::string, std::string> target;
  std::istringstream lines(*descriptors);
  for (std::string fd, link; lines >> fd >> link;) target[fd] = link;
  EXPECT_EQ(target["0"], "/dev/null");
  EXPECT_TRUE(target["1"].starts_with("pipe:")) << target["1"];
  EXPECT_TRUE(target["2"].starts_with("pipe:")) << target["2"];
  EXPECT_EQ(descriptors->find("socket:"), std::string::npos) << *descriptors;
  // Both streams are passed on to the program's standard error.
  EXPECT_NE(relayed.find("on standard output\n"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("on standard error\n"), std::string::npos) << relayed;
}

INSTANTIATE_TEST_SUITE_P(RootAndNormalUser, EngineStreams, ::testing::Values(test_support::ROOT, test_support::NOBODY),
                         [](const auto& info) { return info.param == 0 ? std::string("Root") : std::string("NormalUser"); });

}  // namespace
