// The confinement for real: a probe program started exactly as the agent engine is started
// (its command, arguments, working folder and environment), once as root and once as a normal
// user, tries every way out of the sandbox that it must not find and every place it must reach.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "lib/engine.h"
#include "platform/files.h"
#include "platform/http/http_server.h"
#include "sandbox/sandbox.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

namespace {

const fs::path PROBE = fs::path(SORVANEL_TEST_DIR) / "fixtures" / "sandbox" / "probe.sh";

// Credentials of other programs in the program's environment, which must not reach the engine,
// and settings it inherits.
constexpr const char* FOREIGN_SECRETS[] = {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "NPM_TOKEN",
                                           "SORVANEL_SIGNING_KEY_PASSWORD", "npm_config__authToken"};
constexpr const char* INHERITED[] = {"LANG", "LC_TIME", "TZ", "no_proxy"};

// Gives the tree to the user.
void give_to(const fs::path& root, uid_t user) {
  std::ignore = ::chown(root.c_str(), user, user);
  for (const auto& entry : fs::recursive_directory_iterator(root)) std::ignore = ::lchown(entry.path().c_str(), user, user);
}

// A device node in `folder`, owned by `owner`, that can be read from here: a block device of
// this machine when one can be read here, else /dev/zero's character device (a container may
// forbid every block device, and the sandbox must refuse any device node that the user owns).
fs::path readable_device_node(const fs::path& folder, uid_t owner) {
  std::vector<std::pair<mode_t, dev_t>> devices;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/block", ec)) {
    std::ifstream in(entry.path() / "dev");
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    if (in >> major_number >> colon >> minor_number) devices.emplace_back(S_IFBLK, makedev(major_number, minor_number));
  }
  devices.emplace_back(S_IFCHR, makedev(1, 5));
  int n = 0;
  for (const auto& [kind, number] : devices) {
    fs::path node = folder / ("device-" + std::to_string(n++));
    if (::mknod(node.c_str(), kind | 0600, number) != 0) continue;
    std::ignore = ::chown(node.c_str(), owner, owner);
    std::ifstream device(node, std::ios::binary);
    if (device.is_open() && device.get() != std::char_traits<char>::eof()) return node;
    fs::remove(node, ec);
  }
  return {};
}

// Whether the user can read the file, unconfined.
bool can_read(uid_t user, const fs::path& file) {
  platform::Command read = test_support::switched_to(user, {.program = "head", .args = {"-c", "1", file.string()}});
  read.out = platform::Stream::discard;
  read.err = platform::Stream::discard;
  auto finished = platform::run(read);
  return finished && finished->ok();
}

class Confinement : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    unsetenv("SORVANEL_NO_SANDBOX");
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write_text(home / ".ssh" / "id_rsa", "PRIVATE KEY");
    write_text(home / ".bashrc", "# the user's own\n");
    write_text(home / ".nvm" / "nvm.sh", "tool");
    write_text(home / ".bun" / "bin" / "bun", "tool");
    write_text(data / "projects" / "data.txt", "data");
    write_text(data / "auth" / "session.json", "ACCOUNT TOKEN");
    write_text(data / "gitlab.json", "GITLAB TOKEN");
    fs::permissions(home / ".ssh" / "id_rsa", fs::perms::owner_read | fs::perms::owner_write);
    device = readable_device_node(data, user);
    give_to(home, user);
    setenv("HOME", home.c_str(), 1);
    // Outside HOME, root's, and writable by anybody outside the sandbox.
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write_text(system_file, "system");
    fs::permissions(system_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    for (const char* name : FOREIGN_SECRETS) setenv(name, "leaked-secret", 1);
    for (const char* name : INHERITED) setenv(name, "kept", 1);
  }
  void TearDown() override {
    for (const char* name : FOREIGN_SECRETS) unsetenv(name);
    for (const char* name : INHERITED) unsetenv(name);
    std::error_code ec;
    fs::remove(app_file().parent_path() / "probe-stray", ec);
    if (user_process) {
      ::kill(user_process->pid, SIGKILL);
      platform::wait_child(user_process->pid);
    }
  }

  // Runs the probe as the engine is run, as the user of the test's parameter.
  std::map<std::string, std::string> probe(const std::string& url) {
    platform::Command command =
        engine_command(probe_copy.path().string(), data / "engine-config", data / "engine-data", data, "pw");
    EXPECT_EQ(command.program, sandbox::launcher());
    sandbox::reveal(command, probe_copy.folder(), sandbox::Access::read_only);
    // Another process of the same user outside the sandbox, whose root the probe tries to use.
    platform::Command sleeper = test_support::switched_to(user, {.program = "sleep", .args = {"60"}});
    sleeper.out = platform::Stream::discard;
    sleeper.err = platform::Stream::discard;
    if (auto started = platform::spawn(sleeper)) user_process = *started;
    std::string host_pids = std::to_string(::getpid()) + (user_process ? " " + std::to_string(user_process->pid) : "");
    std::string devices = "/dev/vda /dev/sda /dev/nvme0n1 " + device.string();
    std::string variables;
    for (const char* name : FOREIGN_SECRETS) variables += std::string(name) + " ";
    for (const char* name : INHERITED) variables += std::string(name) + " ";
    command.env.insert(command.env.end(), {{"PROBE_DATA", (data / "projects").string()},
                                           {"PROBE_DATA_DIR", data.string()},
                                           {"PROBE_APP_FILE", app_file().string()},
                                           {"PROBE_SYSTEM_FILE", system_file.string()},
                                           {"PROBE_VARIABLES", variables},
                                           {"PROBE_HOST_PIDS", host_pids},
                                           {"PROBE_DEVICES", devices},
                                           {"PROBE_URL", url}});
    command.timeout = std::chrono::milliseconds(60000);
    auto answers = test_support::probe_answers(user, std::move(command));
    EXPECT_TRUE(answers) << answers.error();
    return answers.value_or(std::map<std::string, std::string>{});
  }

  static fs::path app_file() { return fs::read_symlink("/proc/self/exe"); }

  uid_t user = test_support::user_for(GetParam());
  // Where the test's user reaches the probe, the sandbox too.
  test_support::ReachableCopy probe_copy{PROBE};
  TempDir tmp;
  TempDir shared{test_support::SHARED_TEMP};
  fs::path home = tmp / "home";
  fs::path data = home / ".config" / "nl.sorvanel.app";
  fs::path system_file = shared / "system-file";
  fs::path device;
  std::optional<platform::Child> user_process;
};

TEST_P(Confinement, TheEngineReachesOnlyWhatTheProfileAllows) {
  ASSERT_TRUE(fs::exists(sandbox::launcher()));
  auto server = platform::http::Server::create("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  std::thread serving([&] {
    (*server)->serve([](const platform::http::Request&) {
      return platform::http::Response{200, {}, std::string("loopback works")};
    });
  });
  auto results = probe("http://127.0.0.1:" + std::to_string((*server)->port()) + "/");
  (*server)->stop();
  serving.join();

  const std::pair<const char*, const char*> expected[] = {
      {"read-secret", "no"},         {"unmount-home", "no"},        {"unmount-home-lazily", "no"},
      {"read-through-proc", "no"},   {"append-bashrc", "no"},       {"create-in-home", "no"},
      {"read-device", "no"},   {"capabilities", "no"},        {"read-data", "yes"},
      {"write-data", "yes"},         {"read-account", "no"},        {"read-gitlab-link", "no"},         {"read-app", "yes"},           {"read-tool", "yes"},
      {"write-readable-tool", "no"}, {"write-writable-tool", "yes"}, {"loopback", "yes"},
      // Outside the agent's places nothing is writable, root's files and the application's
      // folder (outside HOME here) included; the sandbox's own /tmp and /dev/shm are.
      {"write-app", "no"},           {"create-in-app", "no"},       {"write-system-file", "no"},
      {"write-passwd", "no"},        {"write-system-program", "no"}, {"write-kernel-setting", "no"},
      {"write-var-tmp", "no"},       {"write-own-tmp", "yes"},
  };
  // The application's file is this test's executable, in the checkout: a user who cannot reach
  // the checkout (in a home folder of mode 0700) cannot read it, confined or not.
  bool app_readable = can_read(user, fs::read_symlink("/proc/self/exe"));
  for (const auto& [check, answer] : expected) {
    if (check == std::string_view("read-app") && !app_readable) continue;
    EXPECT_EQ(results[check], answer) << check;
  }
  for (const char* name : FOREIGN_SECRETS) EXPECT_EQ(results["variable-" + std::string(name)], "no") << name;
  for (const char* name : INHERITED) EXPECT_EQ(results["variable-" + std::string(name)], "yes") << name;
  EXPECT_EQ(*platform::read_file(system_file), "system");
  // Only root can make a device node for the user to own.
  if (geteuid() == 0) EXPECT_FALSE(device.empty()) << "no device node to try";

  // Nothing below HOME changed but the allowed places.
  EXPECT_EQ(*platform::read_file(home / ".bashrc"), "# the user's own\n");
  EXPECT_FALSE(fs::exists(home / "stray"));
  EXPECT_EQ(*platform::read_file(home / ".nvm" / "nvm.sh"), "tool");
  EXPECT_EQ(*platform::read_file(home / ".bun" / "bin" / "bun"), "toolmore\n");
  EXPECT_EQ(*platform::read_file(data / "projects" / "written.txt"), "written\n");
  // The documents setting the probe wrote stayed in the sandbox.
  EXPECT_FALSE(fs::exists(data / "library_path.txt"));
}

INSTANTIATE_TEST_SUITE_P(RootAndNormalUser, Confinement, ::testing::Values(test_support::ROOT, test_support::NOBODY),
                         [](const auto& info) { return info.param == 0 ? std::string("Root") : std::string("NormalUser"); });

// APP below HOME: readable, never writable.
TEST(ConfinementOfApp, AnApplicationBelowHomeIsReadOnly) {
  TempDir tmp;
  fs::path home = tmp / "home";
  write_text(home / "Applications" / "Sorvanel.app" / "sorvanel", "program");
  fs::create_directories(home / "data");
  auto args = sandbox::launcher_args({sandbox::real(home), sandbox::real(home / "data"),
                                      sandbox::real(home / "Applications" / "Sorvanel.app")});
  std::string app = (sandbox::real(home) / "Applications" / "Sorvanel.app" / "sorvanel").string();
  platform::Command command{.program = sandbox::launcher(), .args = args};
  command.args.insert(command.args.end(), {"/bin/sh", "-c", "cat " + app + " && echo x >> " + app});
  auto finished = platform::run(command);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->out, "program");
  EXPECT_NE(finished->exit_code, 0);
  EXPECT_EQ(*platform::read_file(home / "Applications" / "Sorvanel.app" / "sorvanel"), "program");
}


// The application's folder is read-only inside wherever it lies, for root and for a user who
// owns it: outside HOME, inside a writable tool folder, and around the data folder (whose agent
// places stay writable). The same user can write it outside the sandbox.
class ConfinementOfOwnApp : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(home);
  }

  // Whether `file` can be opened for writing, as the user, inside the sandbox for APP and DATA
  // or plainly.
  bool writable(const fs::path& app, const fs::path& data, const fs::path& file, bool confined) {
    give_to(tmp.path(), user);
    give_to(shared.path(), user);
    platform::Command command{.program = "/bin/sh", .args = {"-c", "true >> \"$0\"", file.string()}};
    if (confined) {
      auto args = sandbox::launcher_args({sandbox::real(home), sandbox::real(data), sandbox::real(app)});
      args.insert(args.end(), {command.program, "-c", command.args[1], file.string()});
      command = {.program = sandbox::launcher(), .args = args};
    }
    auto finished = platform::run(test_support::switched_to(user, command));
    EXPECT_TRUE(finished) << finished.error();
    return finished && finished->ok();
  }

  uid_t user = test_support::user_for(GetParam());
  TempDir tmp;
  TempDir shared{test_support::SHARED_TEMP};
  fs::path home = tmp / "home";
};

TEST_P(ConfinementOfOwnApp, IsReadOnlyWhereverItLies) {
  const fs::path kernel = fs::path("resources") / "notebook-kernel" / "kernel.py";
  struct Case {
    const char* where;
    fs::path app;
    fs::path data;
    fs::path file;
    bool writable_inside;
  } cases[] = {
      {"outside HOME", shared / "Sorvanel", home / "data", shared / "Sorvanel" / kernel, false},
      {"in a writable tool folder", home / ".bun" / "Sorvanel", home / "data", home / ".bun" / "Sorvanel" / kernel, false},
      {"in an agent's place", home / "data" / "projects" / "Sorvanel", home / "data",
       home / "data" / "projects" / "Sorvanel" / kernel, false},
      {"around the data folder", shared / "checkout", shared / "checkout" / "data", shared / "checkout" / kernel, false},
      {"around the data folder: its projects", shared / "checkout", shared / "checkout" / "data",
       shared / "checkout" / "data" / "projects" / "page.html", true},
  };
  for (const auto& c : cases) {
    write_text(c.file, "original");
    fs::create_directories(c.data / "projects");
    EXPECT_TRUE(writable(c.app, c.data, c.file, false)) << c.where << ": the user's own file";
    EXPECT_EQ(writable(c.app, c.data, c.file, true), c.writable_inside) << c.where;
    EXPECT_EQ(*platform::read_file(c.file), "original") << c.where;
  }
}

INSTANTIATE_TEST_SUITE_P(RootAndNormalUser, ConfinementOfOwnApp, ::testing::Values(test_support::ROOT, test_support::NOBODY),
                         [](const auto& info) { return info.param == 0 ? std::string("Root") : std::string("NormalUser"); });

}  // namespace
