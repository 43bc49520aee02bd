// The real program, as root and as a normal user, with the sandbox on and off: whatever a
// notebook cell or a development server leaves running, in every usual way of leaving its
// parent, ends when the program is killed with SIGKILL; what a package install's script leaves
// running ends with the install.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unistd.h>

#include "platform/files.h"
#include "support/desktop.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/test_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

namespace {

constexpr const char* KERNEL_LISTENING = "[notebook] listening on http://127.0.0.1:8799/";

// The ways a program leaves a process running after itself, in python; each starts the program
// named by mark(way), a link to sleep.
struct Way {
  const char* name;
  const char* python;
};
constexpr Way WAYS[] = {
    {"new-session", "subprocess.Popen([mark('new-session'), '1000'], start_new_session=True, **quiet)"},
    {"double-fork-daemon", "daemon(mark('double-fork-daemon'))"},
    {"shell-background", "subprocess.run(['sh', '-c', mark('shell-background') + ' 1000 >/dev/null 2>&1 &'], **quiet)"},
    {"nohup", "subprocess.run(['sh', '-c', 'nohup ' + mark('nohup') + ' 1000 >/dev/null 2>&1 &'], **quiet)"},
    {"setsid", "subprocess.run(['setsid', '-f', mark('setsid'), '1000'], **quiet)"},
};

// Python that leaves every way's program running, each named "<way>" in `marks`/`origin`, and
// then writes the file `ran`.
std::string detaching_code(const fs::path& marks, const std::string& origin, const fs::path& ran) {
  std::string code =
      "import os, subprocess\n"
      "quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
      "def mark(way):\n"
      "    return '" + (marks / origin).string() + "/' + way\n"
      "def daemon(program):\n"
      "    first = os.fork()\n"
      "    if first == 0:\n"
      "        try:\n"
      "            os.setsid()\n"
      "            if os.fork() == 0:\n"
      "                null = os.open(os.devnull, os.O_RDWR)\n"
      "                for fd in (0, 1, 2):\n"
      "                    os.dup2(null, fd)\n"
      "                os.execv(program, [program, '1000'])\n"
      "        finally:\n"
      "            os._exit(0)\n"
      "    os.waitpid(first, 0)\n";
  for (const Way& way : WAYS) code += std::string(way.python) + "\n";
  return code + "open('" + ran.string() + "', 'w').close()\n";
}

// A project whose install script and dev script both leave the ways' programs running; the dev
// script then serves on loopback and says where. No node_modules yet: the preview installs first.
fs::path detaching_project(const fs::path& data, const fs::path& marks, unsigned user) {
  fs::path folder = data / "projects/detaching";
  write_text(folder / "package.json",
             R"({"name":"detaching","version":"1.0.0","scripts":{"postinstall":"python3 install.py","dev":"python3 dev.py && node serve.js"}})");
  write_text(folder / "install.py", detaching_code(marks, "install", data / "projects" / "install-ran"));
  write_text(folder / "dev.py", detaching_code(marks, "dev", data / "projects" / "dev-ran"));
  write_text(folder / "serve.js",
             "const server = require('http').createServer((q, r) => r.end('hi'));\n"
             "server.listen(0, '127.0.0.1', () => console.log('http://localhost:' + server.address().port + '/'));\n");
  std::ignore = ::lchown(folder.c_str(), user, user);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) std::ignore = ::lchown(entry.path().c_str(), user, user);
  return folder;
}

// The kernel's token, from the environment of the program's descendant that holds it.
std::string kernel_token(int app_pid) {
  const std::string name = "SV_NB_TOKEN=";
  for (pid_t pid : descendants_of(app_pid)) {
    std::string environment = platform::read_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
    for (size_t at = 0; at < environment.size();) {
      size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, name.size(), name) == 0) return environment.substr(at + name.size(), end - at - name.size());
      at = end + 1;
    }
  }
  return "";
}

// The ways' programs in the folder, sorted.
std::vector<std::string> programs_of_ways(const fs::path& folder) {
  std::vector<std::string> all;
  for (const Way& way : WAYS) all.push_back((folder / way.name).string());
  std::ranges::sort(all);
  return all;
}

// The programs that run from the folder, each once, sorted.
std::vector<std::string> running_programs(const fs::path& folder) {
  auto found = programs_started_from(folder);
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

struct Setting {
  const char* name;
  uid_t user;
  const char* no_sandbox;  // SORVANEL_NO_SANDBOX
};

void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }

class ProcessTrees : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    if (auto why = test_support::cannot_run_as(user)) GTEST_SKIP() << *why;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  uid_t user = test_support::user_for(GetParam().user);
  VirtualDisplay display;
  FakeEngine engine;
};

TEST_P(ProcessTrees, NothingACellAnInstallOrADevServerLeavesOutlivesAKill) {
  DesktopApp app(display, engine, {{"SORVANEL_NO_SANDBOX", GetParam().no_sandbox}}, user);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_log(SHELL_LOADED, 90)) << app.log();
  ASSERT_TRUE(app.wait_log(KERNEL_LISTENING, 60)) << app.log();
  // Everything in the projects folder, which the sandbox leaves in reach.
  fs::path data = app.home() / ".config/nl.sorvanel.app";
  fs::path marks = data / "projects" / "marks";
  for (const char* origin : {"cell", "install", "dev"}) {
    fs::create_directories(marks / origin);
    for (const auto& program : programs_of_ways(marks / origin)) fs::create_symlink("/usr/bin/sleep", program);
  }

  // A development server, installed first: what the install left running ended with it.
  detaching_project(data, marks, user);
  auto preview = http_post("/api/preview", R"({"project":"detaching"})");
  ASSERT_EQ(preview.status, 200) << preview.body << app.log();
  ASSERT_NE(preview.body.find("http://localhost:"), std::string::npos) << preview.body << app.log();
  EXPECT_TRUE(fs::exists(data / "projects" / "install-ran")) << app.log();
  EXPECT_TRUE(no_program_left_from(marks / "install", 30s)) << testing::PrintToString(running_programs(marks / "install"));

  // A notebook cell, run as the notebook window runs one.
  std::string token = kernel_token(app.pid());
  ASSERT_EQ(token.size(), 64u) << app.log();
  auto ran = http({.method = "POST",
                   .target = "/api/run",
                   .body = nlohmann::json({{"code", detaching_code(marks, "cell", data / "cell-ran")}}).dump(),
                   .headers = {{"X-Notebook-Token", token}, {"Content-Type", "application/json"}},
                   .port = 8799});
  ASSERT_EQ(ran.status, 200) << ran.body << app.log();
  EXPECT_TRUE(fs::exists(data / "cell-ran")) << ran.body;

  // What the cell and the dev script left runs on, until the program is killed.
  for (const char* origin : {"cell", "dev"}) {
    std::vector<std::string> running;
    EXPECT_TRUE(wait_until([&] { return (running = running_programs(marks / origin)) == programs_of_ways(marks / origin); }, 60s))
        << origin << ": " << testing::PrintToString(running) << app.log();
  }
  kill(app.pid(), SIGKILL);
  EXPECT_EQ(app.wait_exit(15), -1);
  EXPECT_TRUE(no_program_left_from(marks, 60s)) << testing::PrintToString(running_programs(marks));
  EXPECT_TRUE(app.everything_it_started_gone(30));
}

INSTANTIATE_TEST_SUITE_P(UsersAndSandbox, ProcessTrees,
                         ::testing::Values(Setting{"Root", 0, "1"}, Setting{"NormalUser", test_support::NOBODY, "1"},
                                           Setting{"RootConfined", 0, "0"}, Setting{"NormalUserConfined", test_support::NOBODY, "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
