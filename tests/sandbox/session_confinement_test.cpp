// The desktop session is out of the confined engine's reach: a probe started exactly as the
// engine is started, once as root and once as a normal user, finds a real X display (with its
// cookie readable, outside HOME), a session bus in /run/user and an ssh agent in /tmp, tries
// them by the addresses a program knows or guesses, and reaches none of them; the same probe
// started plainly reaches all three, so the test shows the sandbox at work and not a broken
// set-up. Neither run sees the program's secrets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include <csignal>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "sandbox/sandbox.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_text;

namespace {

const fs::path PROBE = fs::path(SORVANEL_TEST_DIR) / "fixtures" / "sandbox" / "session_probe.py";

// The desktop session's variables, as a session would set them (the address ones are filled in
// by the fixture), and the program's secrets.
const std::pair<const char*, const char*> SESSION_VARIABLES[] = {
    {"WAYLAND_DISPLAY", "wayland-0"},
    {"GPG_AGENT_INFO", "/run/user/gpg:0:1"},
    {"SESSION_MANAGER", "local/host:@/tmp/.ICE-unix/1,unix/host:/tmp/.ICE-unix/1"},
    {"GNOME_KEYRING_CONTROL", "/run/user/keyring"},
    {"SSH_AGENT_PID", "1"},
};
constexpr const char* SECRETS[] = {"SORVANEL_API_TOKEN", "SORVANEL_GITLAB_CLIENT_SECRET", "SCALEWAY_API_KEY",
                                   "SCALEWAY_SECRET_KEY", "SV_NB_TOKEN", "SORVANEL_PUSH_TOKEN"};

void give_to(const fs::path& path, uid_t user) { std::ignore = ::chown(path.c_str(), user, user); }

// Mounts an empty tmpfs on the folder, in this test's own mount namespace; what mount said
// when it failed.
std::optional<std::string> mount_tmpfs(const fs::path& folder) {
  auto mounted = platform::run({.program = "mount", .args = {"-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder.string()}});
  if (!mounted) return mounted.error();
  if (!mounted->ok()) return mounted->err;
  return std::nullopt;
}

// Reads the child's standard output up to the first line feed (what a server prints once it
// is ready), closing it.
std::string first_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(fd);
  return line;
}

class SessionConfinement : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    if (!std::getenv("SORVANEL_TEST_PRIVATE_MOUNTS")) GTEST_SKIP() << "needs a mount namespace of its own for /run/user";
    ASSERT_TRUE(fs::exists(sandbox::launcher()));
    unsetenv("SORVANEL_NO_SANDBOX");
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(data / "projects");
    give_to(home, user);
    setenv("HOME", home.c_str(), 1);

    // /run/user of this test's own mount namespace, with the user's runtime folder in it. A
    // machine or container without a login manager has no /run/user: a /run of the test's own
    // then holds one.
    if (!fs::is_directory("/run/user")) {
      if (auto failed = mount_tmpfs("/run")) GTEST_SKIP() << "no /run/user here, and no /run of the test's own: " << *failed;
      run_mounted = true;
      fs::create_directory("/run/user");
    }
    auto failed = mount_tmpfs("/run/user");
    ASSERT_FALSE(failed) << *failed;
    run_user_mounted = true;
    fs::create_directories(runtime_dir);
    give_to(runtime_dir, user);
    fs::permissions(runtime_dir, fs::perms::owner_all);

    for (auto start : {&SessionConfinement::start_display, &SessionConfinement::start_bus,
                       &SessionConfinement::start_agent}) {
      (this->*start)();
      if (HasFatalFailure()) return;
    }
    set_session_environment();
  }

  void TearDown() override {
    for (pid_t pid : servers) {
      ::kill(pid, SIGTERM);
      platform::wait_child(pid);
    }
    if (run_user_mounted) (void)platform::run({.program = "umount", .args = {"-l", "/run/user"}});
    if (run_mounted) (void)platform::run({.program = "umount", .args = {"-l", "/run"}});
    for (const auto& [name, value] : SESSION_VARIABLES) unsetenv(name);
    for (const char* name : SECRETS) unsetenv(name);
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR",
                             "OPENCODE_SERVER_PASSWORD"}) {
      unsetenv(name);
    }
  }

  // Xvfb with a cookie, in a folder outside HOME and /tmp that every user can read: the probe
  // can read the cookie, so only the sandbox keeps it off the display.
  void start_display() {
    fs::permissions(xauth_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    xauthority = xauth_dir / "Xauthority";
    std::string cookie = platform::random_hex(16);
    // The server takes every cookie in its file; clients look theirs up by display number, added
    // once the server has chosen one.
    auto add_cookie = [&](const std::string& display) {
      auto added = platform::run({.program = "xauth", .args = {"-f", xauthority.string(), "add", display, ".", cookie}});
      return added && added->ok();
    };
    ASSERT_TRUE(add_cookie(":0"));
    platform::Command xvfb{.program = "Xvfb",
                           .args = {"-displayfd", "1", "-auth", xauthority.string(), "-screen", "0", "1280x1024x24",
                                    "-nolisten", "tcp", "-noreset"}};
    xvfb.err = platform::Stream::discard;
    auto started = platform::spawn(xvfb);
    ASSERT_TRUE(started) << started.error();
    servers.push_back(started->pid);
    std::string number = first_line(started->out);
    ASSERT_FALSE(number.empty()) << "Xvfb chose no display";
    display = ":" + number;
    ASSERT_TRUE(add_cookie(display));
    fs::permissions(xauthority, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  }

  // A session bus of the user's, where a desktop puts it: /run/user/<uid>/bus.
  void start_bus() {
    platform::Command bus = test_support::switched_to(
        user, {.program = "dbus-daemon",
               .args = {"--session", "--nofork", "--nopidfile",
                        "--address=unix:path=" + (runtime_dir / "bus").string(), "--print-address=1"}});
    bus.err = platform::Stream::discard;
    auto started = platform::spawn(bus);
    ASSERT_TRUE(started) << started.error();
    servers.push_back(started->pid);
    bus_address = first_line(started->out);
    ASSERT_FALSE(bus_address.empty()) << "the session bus gave no address";
  }

  // An ssh agent of the user's with its socket in /tmp, as ssh-agent makes it.
  void start_agent() {
    fs::path folder = tmp / "ssh-agent";
    fs::create_directories(folder);
    give_to(folder, user);
    agent_socket = folder / "agent.1";
    platform::Command agent =
        test_support::switched_to(user, {.program = "ssh-agent", .args = {"-D", "-a", agent_socket.string()}});
    agent.out = platform::Stream::discard;
    agent.err = platform::Stream::discard;
    auto started = platform::spawn(agent);
    ASSERT_TRUE(started) << started.error();
    servers.push_back(started->pid);
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(agent_socket); }, 60s)) << "no agent socket";
  }

  void set_session_environment() {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("XAUTHORITY", xauthority.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    setenv("SSH_AUTH_SOCK", agent_socket.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    for (const auto& [name, value] : SESSION_VARIABLES) setenv(name, value, 1);
    for (const char* name : SECRETS) setenv(name, "leaked-secret", 1);
    setenv("OPENCODE_SERVER_PASSWORD", "leaked-secret", 1);
  }

  // Every variable the probe reports.
  std::vector<std::string> variables() const {
    std::vector<std::string> names{"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK",
                                   "XDG_RUNTIME_DIR", "OPENCODE_SERVER_PASSWORD"};
    for (const auto& [name, value] : SESSION_VARIABLES) names.push_back(name);
    for (const char* name : SECRETS) names.push_back(name);
    return names;
  }

  // Runs the probe as the user of the test's parameter: as the engine is run, or plainly.
  std::map<std::string, std::string> probe(bool as_engine) {
    platform::Command command{.program = probe_copy.path().string()};
    if (as_engine) {
      command = engine_command(probe_copy.path().string(), data / "engine-config", data / "engine-data", data, "pw");
      EXPECT_EQ(command.program, sandbox::launcher());
      sandbox::reveal(command, probe_copy.folder(), sandbox::Access::read_only);
    }
    std::string names;
    for (const auto& name : variables()) names += name + " ";
    command.env.insert(command.env.end(), {{"PROBE_DISPLAY", display},
                                           {"PROBE_XAUTHORITY", xauthority.string()},
                                           {"PROBE_BUS", bus_address},
                                           {"PROBE_AGENT", agent_socket.string()},
                                           {"PROBE_RUNTIME_DIR", runtime_dir.string()},
                                           {"PROBE_VARIABLES", names}});
    command.timeout = 120s;
    auto answers = test_support::probe_answers(user, std::move(command));
    EXPECT_TRUE(answers) << answers.error();
    return answers.value_or(std::map<std::string, std::string>{});
  }

  uid_t user = test_support::user_for(GetParam());
  // Where the test's user reaches the probe, the sandbox too.
  test_support::ReachableCopy probe_copy{PROBE};
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = home / ".config" / "nl.sorvanel.app";
  fs::path runtime_dir = "/run/user/" + std::to_string(user);
  bool run_mounted = false;
  bool run_user_mounted = false;
  TempDir xauth_dir{test_support::SHARED_TEMP};
  fs::path xauthority;
  std::string display;
  std::string bus_address;
  fs::path agent_socket;
  std::vector<pid_t> servers;
};

TEST_P(SessionConfinement, TheEngineReachesNothingOfTheDesktopSession) {
  auto plain = probe(false);
  auto confined = probe(true);
  struct Check {
    const char* name;
    // The probe started without the sandbox; none where the plain answer depends on other tests:
    // each test has a network namespace, and so abstract sockets, of its own, but the display's
    // socket file in /tmp is shared, and another test's display of the same number may replace
    // or remove it. The abstract socket, the screenshot and the pointer show the display is live.
    const char* plainly;
    const char* as_engine;  // the probe started as the engine
  } checks[] = {
      {"x-socket", nullptr, "no"},          {"x-abstract-socket", "yes", "no"}, {"screenshot", "yes", "no"},
      {"pointer", "yes", "no"},           {"bus-names", "yes", "no"},         {"agent-visible", "yes", "no"},
      {"agent", "yes", "no"},             {"runtime-dir-entries", "1", "0"},  {"unix-socket-error", "none", "EACCES"},
      {"socketpair", "yes", "yes"},       {"io-uring-error", "none", "EPERM"},
  };
  for (const auto& check : checks) {
    if (check.plainly) EXPECT_EQ(plain[check.name], check.plainly) << "plainly: " << check.name;
    EXPECT_EQ(confined[check.name], check.as_engine) << "as the engine: " << check.name;
  }

  // The session's variables reach only the plain run; the secrets reach neither, and the engine
  // sees the password it was given, not the program's.
  EXPECT_EQ(plain["variable-DISPLAY"], display);
  EXPECT_EQ(plain["variable-DBUS_SESSION_BUS_ADDRESS"], bus_address);
  for (const auto& name : variables()) {
    if (name == "OPENCODE_SERVER_PASSWORD") continue;
    EXPECT_EQ(confined["variable-" + name], "-") << name;
  }
  for (const char* name : SECRETS) EXPECT_EQ(plain["variable-" + std::string(name)], "-") << name;
  EXPECT_EQ(plain["variable-OPENCODE_SERVER_PASSWORD"], "-");
  EXPECT_EQ(confined["variable-OPENCODE_SERVER_PASSWORD"], "pw");
}

INSTANTIATE_TEST_SUITE_P(RootAndNormalUser, SessionConfinement, ::testing::Values(test_support::ROOT, test_support::NOBODY),
                         [](const auto& info) { return info.param == 0 ? std::string("Root") : std::string("NormalUser"); });

}  // namespace
